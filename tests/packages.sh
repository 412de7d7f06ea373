#!/usr/bin/env bash
# Makes the packages and tries them as a user would: the .deb of the Linux build checked by lintian and
# unpacked into a scratch root, its programs run on an example and its man page found by `man -w`, and in
# CI (as root) installed
# on the machine, run and removed again; the .zip of the Windows build unpacked and its programs run under
# Wine. The outputs must be the build's own.
#   usage: tests/packages.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/tests/checks.sh"
same_output() {  # same_output PROGRAM: PROGRAM -png on the example mask gives the Linux build's bytes
    "$@" -png "$root/examples/mask.png" > "$work/out.png" && cmp -s "$work/expected.png" "$work/out.png"
}
paints_back() {  # paints_back PROGRAM: PROGRAM paints the example mask's levels back into the mask
    "$@" "$root/examples/classes.tsv" "$work/levels.pgm" > "$work/painted.ppm" &&
        cmp -s "$root/examples/mask.ppm" "$work/painted.ppm"
}
"$linux/colorrank" -png "$root/examples/mask.png" > "$work/expected.png"
"$linux/colorrank" -map "$root/examples/classes.tsv" "$root/examples/mask.ppm" > "$work/levels.pgm"
version="colorrank $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")"

(cd "$linux" && rm -f colorrank_*.deb && cpack -G DEB > /dev/null)
deb=$(ls "$linux"/colorrank_*.deb)
echo "packages: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -x "$deb" "$work/root"
check ".deb: --version" test "$("$work/root/usr/bin/colorrank" --version)" = "$version"
check ".deb: a conversion" same_output "$work/root/usr/bin/colorrank"
check ".deb: the legend" "$work/root/usr/bin/colorrank-legend" "$root/examples/mask.png"
check ".deb: man -w colorrank" env MANPATH="$work/root/usr/share/man" man -w colorrank
check ".deb: man -w colorrank-legend" env MANPATH="$work/root/usr/share/man" man -w colorrank-legend
check ".deb: painting" paints_back "$work/root/usr/bin/colorrank-paint"
check ".deb: man -w colorrank-paint" env MANPATH="$work/root/usr/share/man" man -w colorrank-paint
check ".deb: the README" test -f "$work/root/usr/share/doc/colorrank/README.md"
check ".deb: the documents the README links to" test -f "$work/root/usr/share/doc/colorrank/docs/python.md"
check ".deb: the copyright file" grep -q "^License: MIT" "$work/root/usr/share/doc/colorrank/copyright"
check ".deb: the changelog, compressed" gzip -t "$work/root/usr/share/doc/colorrank/changelog.gz"
# lintian, as root too (CI runs as root); the tags left on purpose are overridden in the package, each
# with its reason (packaging/lintian-overrides).
check ".deb: lintian" lintian --allow-root --fail-on error,warning "$deb"
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && ! dpkg-query -W colorrank > /dev/null 2>&1; then
    check ".deb: dpkg -i" dpkg -i "$deb"
    check "installed: --version" test "$(colorrank --version)" = "$version"
    check "installed: a conversion" same_output colorrank
    check "installed: man -w colorrank" man -w colorrank
    check ".deb: dpkg -r" dpkg -r colorrank
fi

(cd "$windows" && rm -f colorrank-*.zip && cpack -G ZIP > /dev/null)
zip=$(ls "$windows"/colorrank-*.zip)
echo "packages: $(basename "$zip")"
python3 -m zipfile -e "$zip" "$work/zip"
folder=$(ls -d "$work"/zip/colorrank-*/)
export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/colorrank/wine}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
check ".zip: the README as text" test -f "$folder/README.txt"
check ".zip: the documents the README links to" test -f "$folder/docs/formats.md"
check ".zip: the licence" test -f "$folder/LICENSE.txt"
check ".zip: a conversion under Wine" same_output "$wine" "$folder/colorrank.exe"
check ".zip: the legend under Wine" "$wine" "$folder/colorrank-legend.exe" "$root/examples/mask.png"
check ".zip: painting under Wine" paints_back "$wine" "$folder/colorrank-paint.exe"

checks_done packages
