#!/usr/bin/env bash
# Installs what colorrank needs beyond a C++ compiler, CMake and Ninja, when it is missing, and
# fetches the Debian source packages of libspng and libtiff into build/third_party for the builds that have
# them built in (the presets: release, debug, the sanitizers, fuzz, windows and arm64; plain CMake uses the
# system's libraries when the sources are not there). JPEG and GIF are read through the system's
# libjpeg-turbo and giflib; the cross builds (windows, arm64) build them from their sources, fetched too. Each step says what it does; a failure names the command that failed.
# Packages are installed only when missing, so nothing needs root or sudo when nothing is missing. The
# source is fetched through an apt configuration of its own in a scratch folder, made from the machine's
# Debian sources (deb822 .sources files or one-line lists), without changing the machine's.
#   tools/install-deps.sh            zlib's static library, the libraries of libtiff's other lossless codecs
#                                    (ZSTD, LZMA, WebP, LERC), libjpeg-turbo and giflib, and dpkg-dev
#                                    to unpack the source
#   tools/install-deps.sh --windows  also what the tests need: GoogleTest, clang with libFuzzer and the
#                                    sanitizers' runtimes, python3 with Pillow and ImageMagick (read
#                                    -palette's output in the README's example), Debian's mingw-w64 cross-compiler and zlib, Wine,
#                                    GNU parallel (the README's recipe for many machines), libspng-dev
#                                    and libtiff-dev with pkg-config (the build against the system's
#                                    libraries), man-db
#                                    (the package test looks the man pages up), file (cpack reads what
#                                    the programs are linked to), lintian (checks the .deb), and for the
#                                    64-bit ARM build Debian's g++-aarch64-linux-gnu, qemu-user and
#                                    the sources of zlib, libjpeg-turbo and giflib; and for the Python package python3-dev, python3-venv,
#                                    setuptools, wheel, pybind11 and numpy (pip install .), pytest, Dask with
#                                    distributed (the cluster test), pandas (Legend.to_pandas), tqdm and torch (the examples);
#                                    gdal-bin and python3-rasterio (GeoTIFFs written and checked by GDAL, and
#                                    the benchmark's peer); python3-scipy (bench/nearest.py's peer, a KD-tree)
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'install-deps: %s\n' "$*"; }
trap 'status=$?; say "failed (status $status): $BASH_COMMAND" >&2; exit $status' ERR

packages=(zlib1g-dev dpkg-dev libzstd-dev liblzma-dev libwebp-dev liblerc-dev libjpeg62-turbo-dev libgif-dev)
sources=(libspng tiff)
case "${1:-}" in
    "") ;;
    --windows)
        packages+=(libgtest-dev clang libclang-rt-14-dev python3 python3-pil imagemagick g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 parallel
                   libspng-dev libtiff-dev pkg-config man-db file lintian g++-aarch64-linux-gnu qemu-user
                   python3-dev python3-venv python3-setuptools python3-wheel python3-pybind11 python3-numpy python3-pytest
                   python3-dask python3-distributed python3-pandas python3-tqdm python3-torch gdal-bin python3-rasterio
                   python3-scipy)
        sources+=(zlib libjpeg-turbo giflib)
        ;;
    *)
        say "unknown option \"$1\" (usage: tools/install-deps.sh [--windows])" >&2
        exit 1
        ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    say "the packages needed are installed: ${packages[*]}"
else
    if [ "$(id -u)" -eq 0 ]; then
        as_root=()
    elif command -v sudo >/dev/null; then
        as_root=(sudo)
    else
        say "missing: ${missing[*]}; this user is not root and there is no sudo: install them as root, then run this again" >&2
        exit 1
    fi
    say "installing with apt-get, with what they depend on (apt's progress follows): ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each source package asked for, fetched into build/third_party unless it is there already.
wanted=()
for name in "${sources[@]}"; do
    if [ -d "build/third_party/$name" ]; then
        say "$name's source is in build/third_party/$name already"
    else
        wanted+=("$name")
    fi
done
[ ${#wanted[@]} -gt 0 ] || exit 0
say "fetching Debian source packages into build/third_party: ${wanted[*]}"

# A deb-src line for each Debian source of deb packages the machine uses.
shopt -s nullglob
{
    for f in /etc/apt/sources.list.d/*.sources; do
        awk '
            function flush(   n, m, i, j, u, s, options) {
                if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
                    n = split(uris, u, " ")
                    m = split(suites, s, " ")
                    options = signed != "" ? "[signed-by=" signed "] " : ""
                    for (i = 1; i <= n; i++)
                        for (j = 1; j <= m; j++) print "deb-src " options u[i] " " s[j] " " (components != "" ? components : "main")
                }
                types = uris = suites = components = signed = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0; next }
            /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0; next }
            /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0; next }
            /^Components:/ { sub(/^Components:[ \t]*/, ""); components = $0; next }
            /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0; next }
            END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        if [ -f "$f" ]; then awk '$1 == "deb" { $1 = "deb-src"; print }' "$f"; fi
    done
} > "$work/sources.list"
if [ ! -s "$work/sources.list" ]; then
    say "no Debian package sources in /etc/apt (sources.list or sources.list.d) to fetch ${wanted[*]} from" >&2
    exit 1
fi
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts"
# As root, apt would hand the downloads to its own user, who cannot write into this private folder.
private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/parts"
         -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Debug::NoLocking=1
         -o APT::Sandbox::User="$(id -un)")
say "reading the index of source packages ($(wc -l < "$work/sources.list") sources)"
apt-get "${private[@]}" update -qq
mkdir -p build/third_party
# The newest version of each; where its files cannot be had (a mirror without the security updates' pool),
# the version of the first suite listed.
first_suite=$(awk '{ for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $(i + 1); exit } }' "$work/sources.list")
for name in "${wanted[@]}"; do
    mkdir "$work/$name"
    if ! (cd "$work/$name" && apt-get "${private[@]}" source -qq "$name" > /dev/null 2>&1); then
        say "$name: the newest source cannot be fetched; taking the one of $first_suite"
        (cd "$work/$name" && apt-get "${private[@]}" source -qq "$name/$first_suite" > /dev/null)
    fi
    mv "$work/$name"/"$name"-*/ "build/third_party/$name"
    say "$name's source is in build/third_party/$name"
done
