#!/usr/bin/env bash
# Tries the README's two commands as a newcomer on a fresh machine would: makes a Debian 12 root with
# debootstrap (minbase, one-line apt sources, nothing else), installs in it only the packages the README
# says must be there, clones this tree's committed state into it, and runs the README's first command, and
# with --all the second one too, verbatim, timing each. The commands are read from the README's first
# section, so what is tried is what a newcomer reads.
#   usage (as root): tools/try-fresh.sh [--all] [DIR]     DIR: where the root goes (default build/fresh-root,
#                                                          kept for another try; remove it to start afresh)
set -euo pipefail
cd "$(dirname "$0")/.."
say() { printf 'try-fresh: %s\n' "$*"; }
trap 'status=$?; say "failed (status $status): $BASH_COMMAND" >&2; exit $status' ERR

all=false
if [ "${1:-}" = --all ]; then
    all=true
    shift
fi
dir=$(realpath -m "${1:-build/fresh-root}")
[ "$(id -u)" -eq 0 ] || { say "debootstrap and chroot need root" >&2; exit 1; }

# The README's first section: the packages it names, and its two commands.
section=$(awk '/^## What it does/ { exit } { print }' README.md)
packages=$(printf '%s\n' "$section" | grep -o 'packages `[^`]*`' | head -1 | sed 's/packages `\(.*\)`/\1/')
mapfile -t commands < <(printf '%s\n' "$section" | awk '/^```sh/ { on = 1; next } /^```/ { on = 0 } on')
[ -n "$packages" ] && [ ${#commands[@]} -eq 2 ] || { say "the README's first section names no packages or not two commands" >&2; exit 1; }
say "the README presumes: $packages"

command -v debootstrap > /dev/null || { say "installing debootstrap"; apt-get install -y -qq debootstrap > /dev/null; }
if [ ! -x "$dir/usr/bin/apt-get" ]; then
    say "making a Debian 12 root in $dir"
    start=$(date +%s)
    debootstrap --variant=minbase bookworm "$dir" http://deb.debian.org/debian > "$dir.debootstrap.log" 2>&1 ||
        { say "debootstrap failed: see $dir.debootstrap.log" >&2; exit 1; }
    say "made in $(($(date +%s) - start)) s; its apt sources: $(cat "$dir/etc/apt/sources.list")"
fi

mounts=()
unmount() { for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2> /dev/null || true; done; }
trap unmount EXIT
for m in proc sys dev dev/pts; do
    mount --bind "/$m" "$dir/$m"
    mounts+=("$dir/$m")
done
cp /etc/resolv.conf "$dir/etc/resolv.conf" 2> /dev/null || true

in_root() { chroot "$dir" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI="${CI:-}" bash -c "$1"; }

say "installing what the README presumes"
in_root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $packages > /dev/null"

say "cloning this tree's committed state"
rm -rf "$dir/root/colorrank"
git clone -q "$PWD" "$dir/root/colorrank"

run() {
    say "running: $1"
    local start=$(date +%s)
    if in_root "cd /root/colorrank && $1" > "$dir.log.$2" 2>&1; then
        say "passed in $(($(date +%s) - start)) s (output in $dir.log.$2)"
    else
        say "FAILED after $(($(date +%s) - start)) s: see $dir.log.$2" >&2
        tail -20 "$dir.log.$2" >&2
        return 1
    fi
}
run "${commands[0]}" first
in_root "test -s /root/colorrank/build/chart-levels.png" && say "it wrote build/chart-levels.png"
if $all; then run "${commands[1]}" second; fi
