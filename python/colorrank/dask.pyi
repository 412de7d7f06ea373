# Types of colorrank.dask, for editors and type checkers.
from typing import Optional, Sequence

import dask.bag

from . import Distance, Order, Path, TableLike

def legend(paths: Sequence[Path], table: Optional[TableLike] = ..., unknown: Optional[int] = ...,
           order: Order = ..., npartitions: Optional[int] = ..., *,
           nearest: Optional[Distance] = ...) -> dask.bag.Item: ...
def convert(paths: Sequence[Path], out_dir: Path, table: Optional[TableLike] = ..., unknown: Optional[int] = ...,
            order: Order = ..., png: bool = ..., palette: bool = ...,
            npartitions: Optional[int] = ..., *, nearest: Optional[Distance] = ...) -> dask.bag.Bag: ...
