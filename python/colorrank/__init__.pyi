# Types of the colorrank package, for editors and type checkers.
import os
from decimal import Decimal
from typing import IO, Callable, Iterable, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import pandas

__version__: str

Color = Tuple[int, int, int]
Path = Union[str, os.PathLike[str]]
BinaryFile = IO[bytes]
Source = Union[Path, bytes, bytearray, memoryview, BinaryFile, npt.ArrayLike]
Order = Literal["intensity", "frequency"]
TableLike = Union["Table", Path, IO[str], IO[bytes], Mapping[Color, int], npt.ArrayLike]
Levels = npt.NDArray[np.uint8]
Distance = Union[int, float, Decimal, str]  # 0 or more, as 40 or "12.5"

class Error(ValueError):
    color: Optional[Color]
    row: Optional[int]
    column: Optional[int]

class LegendRow(NamedTuple):
    level: int
    color: Optional[Color]
    pixels: int
    intensity: Optional[int]
    name: Optional[str] = ...

class Failure(NamedTuple):
    path: str
    message: str

class Table:
    name: str
    def __init__(self, source: Union[Path, IO[str], IO[bytes], Mapping[Color, int]], *,
                 name: Optional[str] = ...) -> None: ...
    @classmethod
    def from_tsv(cls, text: Union[str, bytes, IO[str], IO[bytes]], name: str = ...) -> "Table": ...
    @classmethod
    def from_dict(cls, levels: Mapping[Color, int], name: str = ...) -> "Table": ...
    @classmethod
    def from_array(cls, rows: npt.ArrayLike, name: str = ...) -> "Table": ...
    def maxval(self, unknown: Optional[int] = ...) -> int: ...
    def to_dict(self) -> dict[Color, int]: ...
    def to_tsv(self) -> str: ...
    def class_names(self) -> dict[Color, str]: ...
    def __len__(self) -> int: ...

class Legend:
    @classmethod
    def from_tsv(cls, text: Union[str, bytes, IO[str], IO[bytes]], table: Optional[TableLike] = ...,
                 unknown: Optional[int] = ..., order: Order = ..., *,
                 nearest: Optional[Distance] = ...) -> "Legend": ...
    @property
    def rows(self) -> list[LegendRow]: ...
    def to_tsv(self) -> str: ...
    def to_pandas(self) -> pandas.DataFrame: ...
    def merge(self, other: "Legend") -> "Legend": ...
    def table(self) -> Table: ...

def rank(image: npt.ArrayLike, order: Order = ..., *, name: Optional[str] = ...) -> Tuple[Levels, Legend]: ...
def map(image: npt.ArrayLike, table: TableLike, unknown: Optional[int] = ..., *,
        nearest: Optional[Distance] = ..., name: Optional[str] = ...) -> Levels: ...
def load(source: Union[Path, bytes, bytearray, memoryview, BinaryFile], table: Optional[TableLike] = ...,
         unknown: Optional[int] = ..., order: Order = ..., *, nearest: Optional[Distance] = ...) -> Levels: ...
def legend(images: Union[Source, Iterable[Source]], table: Optional[TableLike] = ..., unknown: Optional[int] = ...,
           order: Order = ..., *, nearest: Optional[Distance] = ..., jobs: Optional[int] = ...) -> Legend: ...
def paint(levels: npt.ArrayLike, table: TableLike, unknown: Optional[Color] = ..., *,
          name: Optional[str] = ...) -> npt.NDArray[Union[np.uint8, np.uint16]]: ...
def save(path: Path, levels: npt.ArrayLike, table: Optional[TableLike] = ..., *, palette: bool = ...,
         maxval: Optional[int] = ...) -> None: ...
def convert(paths: Sequence[Path], out_dir: Path, table: Optional[TableLike] = ..., unknown: Optional[int] = ...,
            order: Order = ..., png: bool = ..., palette: bool = ...,
            progress: Union[None, bool, Callable[[str, Optional[str]], object]] = ..., *,
            nearest: Optional[Distance] = ..., jobs: Optional[int] = ...) -> list[Failure]: ...
