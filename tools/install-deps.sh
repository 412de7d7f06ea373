#!/usr/bin/env bash
# Installs what colorrank needs beyond a C++ toolchain, CMake, Ninja and GoogleTest, when it is missing:
# zlib's static library and libspng's Debian source package (libspng is one C file, built into the
# programs; fetched with apt-get source into build/third_party/libspng, after adding a deb-src entry for
# the Debian sources in use). With --windows, also what the Windows build and the tests need: Debian's
# mingw-w64 cross-compiler and zlib, Wine, GNU parallel (the README's recipe for many machines), and
# Debian's libspng-dev with pkg-config (the build against the system's libspng).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(zlib1g-dev dpkg-dev)
windows=false
if [ "${1:-}" = "--windows" ]; then
    windows=true
    packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 parallel libspng-dev pkg-config)
fi

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
updated=false
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    updated=true
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -f build/third_party/libspng/spng/spng.c ]; then
    if ! apt-get source --print-uris libspng >/dev/null 2>&1; then
        # apt-get source needs a deb-src entry: the same sources as the machine's deb entries.
        stanza=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^Types: deb$/ { found = 1 } found')
        sources=$(echo "$stanza" | awk '/^URIs: / { print $2; exit }')
        suites=$(echo "$stanza" | awk '/^Suites: / { sub(/^Suites: /, ""); print; exit }')
        if [ -z "$sources" ]; then
            line=$(awk '/^deb / { print; exit }' /etc/apt/sources.list)
            echo "deb-src ${line#deb }" | as_root tee /etc/apt/sources.list.d/colorrank-deb-src.list >/dev/null
        else
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
                "$sources" "$suites" | as_root tee /etc/apt/sources.list.d/colorrank-deb-src.sources >/dev/null
        fi
        updated=false
    fi
    $updated || as_root apt-get update -qq
    work=$(mktemp -d)
    (cd "$work" && apt-get source -qq libspng >/dev/null 2>&1)
    mkdir -p build/third_party
    rm -rf build/third_party/libspng
    mv "$work"/libspng-*/ build/third_party/libspng
    rm -rf "$work"
    echo "libspng's source is in build/third_party/libspng"
fi
