#!/usr/bin/env bash
# Runs the README's dataset recipes as they stand there (the blocks between "<!-- recipe: NAME -->" and
# "<!-- end recipe -->"), in a scratch folder holding a copy of examples/ and this build, with hosts.txt
# naming this machine: first on the example masks, then with a damaged mask added. Checks the outputs
# against one-at-a-time runs, the class counts against the pixels, and that a failure reaches the caller.
#   usage: tests/recipes.sh BUILD_DIR     (the folder that holds colorrank and colorrank-legend)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/tests/checks.sh"

recipe() {  # the commands of the README's recipe $1
    awk -v name="$1" '
        $0 == "<!-- recipe: " name " -->" { on = 1; next }
        on && /^<!-- end recipe -->/ { on = 0 }
        on && !/^```/ { print }' "$root/README.md"
}

# A scratch tree: examples/ copied, build/release the build under test (the recipes put it on PATH).
fresh() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/build"
    cp -r "$root/examples" "$work/tree/examples"
    ln -s "$build" "$work/tree/build/release"
    echo : > "$work/tree/hosts.txt"
}
run_recipe() {  # run_recipe NAME: the recipe's status, its output in $work/log; colorrank on PATH, as on every machine
    (cd "$work/tree" && PATH="$work/tree/build/release:/usr/bin:/bin" bash -e <(recipe "$1") > "$work/log" 2>&1)
}

for name in "one machine" "many machines"; do
    test -n "$(recipe "$name")" || { echo "FAILED: no recipe \"$name\" in the README"; exit 1; }
done

masks=6
for name in "one machine" "many machines"; do
    fresh
    check "$name: runs" run_recipe "$name"
    cd "$work/tree"
    # Every mask converted, as one run of colorrank on it alone gives it.
    check "$name: one index image a mask" test "$(ls index | wc -l)" -eq $masks
    for mask in examples/masks/*.png; do
        base=$(basename "$mask")
        "$build/colorrank" -png -map examples/classes.tsv -unknown 255 "$mask" > expected.png
        check "$name: $base as alone" cmp -s expected.png "index/$base"
    done
    # The class counts add up to the pixels of the masks less the stray ones (255 in the index images).
    counted=$(awk -F'\t' 'NR > 1 { n += $6 } END { print n }' class-counts.tsv)
    stray=$("$build/colorrank-legend" index/*.png | awk -F'\t' '$2 == 255 { print $5 }')
    check "$name: class counts" test "$counted" -eq $((masks * 160 * 120 - stray))
    cp class-counts.tsv "$work/counts-$name.tsv"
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
