#!/usr/bin/env bash
# Runs the examples and dataset recipes of the README and of docs/ as they stand there (the blocks between
# "<!-- example: NAME -->" and "<!-- end example -->", "<!-- recipe: NAME -->" and "<!-- end recipe -->"),
# each in a new shell whose PATH holds only the system's folders (a block sets its own), at the top of a
# scratch tree holding a copy of examples/ and this build: the examples, then the recipes on the example
# masks, then with a damaged mask added. Checks the outputs against one-at-a-time runs, the class counts
# against the pixels, and that a failure reaches the caller.
#   usage: tests/recipes.sh BUILD_DIR     (the folder that holds colorrank, colorrank-legend and colorrank-paint)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/tests/checks.sh"

block() {  # the commands of the block of kind $1 (example or recipe) named $2, wherever it stands
    awk -v kind="$1" -v name="$2" '
        $0 == "<!-- " kind ": " name " -->" { on = 1; next }
        on && $0 == "<!-- end " kind " -->" { on = 0 }
        on && !/^```/ { print }' "$root/README.md" "$root"/docs/*.md
}
recipe() { block recipe "$1"; }

# A scratch tree: examples/ copied, build/release the build under test (each block puts it on PATH).
fresh() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/build"
    cp -r "$root/examples" "$work/tree/examples"
    ln -s "$build" "$work/tree/build/release"
}
run_block() {  # run_block KIND NAME: the block's status, its output in $work/log; a new shell, as a reader's
    (cd "$work/tree" && env -i HOME="$work" PATH=/usr/bin:/bin LANG=C.UTF-8 \
        bash -e -o pipefail <(block "$1" "$2") > "$work/log" 2>&1)
}
run_recipe() { run_block recipe "$1"; }

for name in "recipe:one machine" "recipe:many machines" "recipe:damaged masks" "example:pipelines" "example:legend" "example:palette" "example:paint" "example:tiff" "example:jpeg"; do
    test -n "$(block "${name%%:*}" "${name#*:}")" || { echo "FAILED: no $name in the README or docs/"; exit 1; }
    test "$(cat "$root/README.md" "$root"/docs/*.md | grep -cFx "<!-- ${name%%:*}: ${name#*:} -->")" -eq 1 ||
        { echo "FAILED: $name stands in more than one place"; exit 1; }
done

# The examples, as a user would type them, each checked against the programs run by this script.
fresh
check "example: pipelines runs" run_block example pipelines
cd "$work/tree"
"$build/colorrank" -png examples/mask.png > expected.png
check "example: pipelines: index.png" cmp -s expected.png out/index.png
"$build/colorrank" -frequency examples/chart.png > expected.pgm
check "example: pipelines: levels.pgm" cmp -s expected.pgm out/levels.pgm
cd "$root"
fresh
check "example: legend runs" run_block example legend
check "example: legend: the legend as a table gives the same levels" \
    cmp -s "$work/tree/out/mask-index.png" "$work/tree/out/same-index.png"
check "example: legend: six colours" test "$(wc -l < "$work/tree/out/legend.tsv")" -eq 7
fresh
check "example: palette runs" run_block example palette
cd "$work/tree"
"$build/colorrank" -map examples/classes.tsv -unknown 255 examples/mask.png > expected.pgm
check "example: palette: read back through the table, the same levels" cmp -s expected.pgm out/levels-again.pgm
# Pillow (Debian's python3-pil) reads the levels as the indexes, and each level's colour from the table.
pillow_reads() {
    /usr/bin/python3 - <<'END'
from PIL import Image
levels = open("expected.pgm", "rb").read()[-160 * 120:]
image = Image.open("out/mask-classes.png")
assert image.mode == "P", image.mode
assert bytes(image.getdata()) == levels
palette = image.getpalette()
for line in open("examples/classes.tsv").read().splitlines()[1:]:
    name, level, r, g, b = line.split("\t")
    if int(level).to_bytes(1, "big") in levels:
        assert palette[3 * int(level):3 * int(level) + 3] == [int(r), int(g), int(b)], name
END
}
check "example: palette: Pillow reads the levels and shows the colours" pillow_reads
# ImageMagick (Debian's, by its path: a machine may have a stand-in of its name on PATH) reads it as a
# palette image, in the colours colorrank-paint gives the same levels.
"$build/colorrank-paint" -unknown 0,0,0 examples/classes.tsv expected.pgm | tail -c $((160 * 120 * 3)) > painted.rgb
check "example: palette: ImageMagick reads a palette image" test "$(/usr/bin/identify -format '%[type]' out/mask-classes.png)" = Palette
check "example: palette: ImageMagick shows the colours colorrank-paint gives" \
    sh -c '/usr/bin/convert out/mask-classes.png rgb:- | cmp -s - painted.rgb'
cd "$root"
fresh
check "example: tiff runs" run_block example tiff
cd "$work/tree"
"$build/colorrank" -map examples/classes.tsv -unknown 255 examples/mask.png | tail -c $((160 * 120)) > expected.levels
geo() { gdalinfo -json "$1" | /usr/bin/python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["size"], d["geoTransform"], d["coordinateSystem"]["wkt"], [(b["type"], b.get("noDataValue")) for b in d["bands"]])'; }
for tile in 1 2; do
    gdal_translate -q -of PNM "out/geo-levels/tile-$tile.tif" "levels-$tile.pgm"
    check "example: tiff: GeoTIFF $tile's index raster holds the PNG's levels" sh -c "tail -c $((160 * 120)) levels-$tile.pgm | cmp -s - expected.levels"
done
check "example: tiff: the index raster lies where the labels lie, one Byte band, nodata 255" \
    test "$(geo out/geo-levels/tile-1.tif)" = "$(geo examples/mask-geo.tif | sed "s/\[('Byte', None), ('Byte', None), ('Byte', None)\]/[('Byte', 255.0)]/")"
check "example: tiff: gdalinfo's lines shown" grep -q "NoData Value=255" "$work/log"
gdal_translate -q -of PNM out/tile-1-painted.tif painted.ppm
"$build/colorrank-paint" -unknown 0,0,0 examples/classes.tsv out/geo-levels/tile-1.tif > painted-expected.ppm
check "example: tiff: painted back in place" sh -c 'cmp -s painted.ppm painted-expected.ppm && test "$(gdalinfo -json out/tile-1-painted.tif | grep -c geoTransform)" = 1'
cd "$root"
fresh
check "example: jpeg runs" run_block example jpeg
cd "$work/tree"
# All but a few edge pixels (under 1 %) keep the levels the PNG the JPEG was saved from has.
"$build/colorrank" -map examples/classes.tsv -unknown 255 examples/mask.png | tail -c $((160 * 120)) > expected.levels
check "example: jpeg: under 1 % of the pixels change level" /usr/bin/python3 -c "
from PIL import Image; import sys
got = Image.open('out/mask-jpg-index.png').tobytes(); want = open('expected.levels', 'rb').read()
sys.exit(len(got) != len(want) or sum(a != b for a, b in zip(got, want)) >= 192)"
cd "$root"
fresh
check "example: paint runs" run_block example paint
check "example: paint: the mask painted back" cmp -s "$work/tree/examples/mask.ppm" "$work/tree/out/mask-again.ppm"
check "example: paint: the PNG holds the mask's colours" \
    /usr/bin/python3 -c "from PIL import Image; import sys; sys.exit(Image.open('$work/tree/out/mask-painted.png').tobytes() != open('$work/tree/examples/mask.ppm', 'rb').read()[-160 * 120 * 3:])"

# Damaged masks: each index image as one run gives it, the class counts those of the index images, and
# fewer pixels unknown than without -nearest.
fresh
check "damaged masks: runs" run_recipe "damaged masks"
cd "$work/tree"
for mask in examples/masks/*.png; do
    base=$(basename "$mask")
    "$build/colorrank" -png -map examples/classes.tsv -nearest 40 -unknown 255 "$mask" > expected.png
    check "damaged masks: $base as alone" cmp -s expected.png "out/snapped/$base"
done
snapped_unknown=$(awk -F'\t' 'NR > 1 && $3 == "" { print $6 }' out/snapped-counts.tsv)
indexed_unknown=$("$build/colorrank-legend" out/snapped/*.png | awk -F'\t' '$2 == 255 { print $5 }')
plain_unknown=$("$build/colorrank-legend" -map examples/classes.tsv -unknown 255 examples/masks/*.png |
    awk -F'\t' 'NR > 1 && $3 == "" { print $6 }')
check "damaged masks: the unknown row counts the index images' 255s" test "$snapped_unknown" -eq "$indexed_unknown"
check "damaged masks: fewer unknown than without -nearest" test "$snapped_unknown" -lt "$plain_unknown"
cd "$root"

masks=6
for name in "one machine" "many machines"; do
    fresh
    check "$name: runs" run_recipe "$name"
    cd "$work/tree"
    # Every mask converted, as one run of colorrank on it alone gives it.
    check "$name: one index image a mask" test "$(ls out/index | wc -l)" -eq $masks
    for mask in examples/masks/*.png; do
        base=$(basename "$mask")
        "$build/colorrank" -png -map examples/classes.tsv -unknown 255 "$mask" > expected.png
        check "$name: $base as alone" cmp -s expected.png "out/index/$base"
    done
    # The class counts add up to the pixels of the masks less the stray ones (255 in the index images),
    # which are counted on a row of their own.
    counted=$(awk -F'\t' 'NR > 1 && $3 != "" { n += $6 } END { print n }' out/class-counts.tsv)
    unknown=$(awk -F'\t' 'NR > 1 && $3 == "" && $2 == 255 { print $6 }' out/class-counts.tsv)
    stray=$("$build/colorrank-legend" out/index/*.png | awk -F'\t' '$2 == 255 { print $5 }')
    check "$name: class counts" test "$counted" -eq $((masks * 160 * 120 - stray))
    check "$name: stray pixels counted" test "$unknown" -eq "$stray"
    cp out/class-counts.tsv "$work/counts-$name.tsv"
    cd "$root"
done
check "the two recipes count alike" cmp -s "$work/counts-one machine.tsv" "$work/counts-many machines.tsv"

# A damaged mask among them: the recipes fail, and the other masks are still converted.
for name in "one machine" "many machines"; do
    fresh
    head -c 200 "$root/examples/masks/street 1.png" > "$work/tree/examples/masks/street 7, damaged.png"
    check_fails "$name: a damaged mask fails the recipe" run_recipe "$name"
    check "$name: the damage is named" grep -q "street 7, damaged.png: PNG: ends early" "$work/log"
done
fresh
head -c 200 "$root/examples/masks/street 1.png" > "$work/tree/examples/masks/street 7, damaged.png"
(cd "$work/tree" && "$build/colorrank" -png -map examples/classes.tsv -unknown 255 -o index examples/masks/*.png \
    2> "$work/log") && status=0 || status=$?
check "-o: status 1 for a damaged mask" test "$status" -eq 1
check "-o: the others written, not the damaged one" test "$(ls "$work/tree/index" | wc -l)" -eq $masks
check "-o: a count of failures last" test "$(tail -1 "$work/log")" = "colorrank: 1 of 7 files failed"

checks_done recipes
