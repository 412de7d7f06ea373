#!/usr/bin/env bash
# Builds and runs every test: the optimised build, the README's examples and dataset recipes, a plain
# CMake build against the system's libspng and libtiff with its tests, the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer and again under ThreadSanitizer, the fuzz target over
# its corpus, the Windows build under Wine and the 64-bit ARM build under qemu-user against the Linux
# x86-64 one, the packages (a .deb and a Windows .zip) tried as a user would, and the Python package
# installed with pip and tested. Installs what the
# builds need when it is missing (tools/install-deps.sh --windows).
#   COLORRANK_WERROR=ON   treat compiler warnings as errors
#   FUZZ_SECONDS=N        after replaying the corpus, fuzz for N seconds more (default 0)
set -euo pipefail
cd "$(dirname "$0")/.."
werror=-DCOLORRANK_WERROR=${COLORRANK_WERROR:-OFF}

# Each step says what it is, and how long the one before it took.
started=$(date +%s)
step() {
    local now=$(date +%s)
    [ -z "${last:-}" ] || printf '== (%s s)\n' $((now - last))
    last=$now
    printf '\n== %s\n' "$*"
}
trap 'printf "== (%s s)\n== all steps: %s s\n" $(($(date +%s) - ${last:-started})) $(($(date +%s) - started))' EXIT

step "what the builds need"
tools/install-deps.sh --windows

step "optimised build and tests"
cmake --preset release -DCOLORRANK_TESTS=ON "$werror" >/dev/null
cmake --build --preset release
ctest --preset release

step "the README's dataset recipes"
tests/recipes.sh build/release

step "the Python package: pip install in a virtual environment, and its tests"
tests/python.sh build/release

step "plain CMake against the system's libspng and libtiff (no fetched sources), and its tests"
cmake -S . -B build/system -G Ninja -DCOLORRANK_SPNG_SOURCE="$PWD/build/system/no-libspng-source" -DCOLORRANK_TESTS=ON "$werror" >/dev/null
cmake --build build/system
ctest --test-dir build/system

step "sanitizer build and tests"
cmake --preset sanitize "$werror" >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize

step "thread sanitizer build and tests"
cmake --preset threads "$werror" >/dev/null
cmake --build --preset threads
ctest --preset threads

step "fuzz target: corpus replay"
cmake --preset fuzz "$werror" >/dev/null
cmake --build --preset fuzz
fuzzer=build/fuzz/fuzz_colorrank
"$fuzzer" -runs=0 fuzz/corpus fuzz/regressions

step "Windows build, run under Wine against the Linux build"
cmake --preset windows "$werror" >/dev/null
cmake --build --preset windows
python3 tests/wine_compare.py build/release build/windows

step "64-bit ARM build under qemu-user: the end-to-end tests, and the comparison with the x86-64 build"
cmake --preset arm64 "$werror" >/dev/null
cmake --build --preset arm64
mkdir -p build/arm64/under-qemu
for program in colorrank colorrank-legend colorrank-paint; do
    printf '#!/bin/sh\nexec qemu-aarch64 "%s/build/arm64/%s" "$@"\n' "$PWD" "$program" > "build/arm64/under-qemu/$program"
    chmod +x "build/arm64/under-qemu/$program"
done
COLORRANK_PROGRAMS="$PWD/build/arm64/under-qemu" build/release/end_to_end_tests --gtest_brief=1
python3 tests/wine_compare.py --qemu-aarch64 build/release build/arm64

step "packages: the .deb unpacked (in CI also installed) and run, the Windows .zip run under Wine"
tests/packages.sh build/release build/windows

seconds=${FUZZ_SECONDS:-0}
if [ "$seconds" -gt 0 ]; then
    step "fuzzing for $seconds seconds"
    work=$(mktemp -d)
    # New inputs go to a scratch folder; a crash leaves its input in build/fuzz for the log and for
    # fuzz/regressions.
    "$fuzzer" -max_total_time="$seconds" -dict=fuzz/anymap.dict -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix=build/fuzz/ -print_final_stats=1 "$work" fuzz/corpus fuzz/regressions
fi
rm -rf "${work:-}"
