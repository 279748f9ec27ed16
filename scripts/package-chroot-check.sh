#!/usr/bin/env bash
# Installs the package on a clean Debian 12 (a debootstrap folder, made once and kept)
# with apt, as an operator would, and runs both programs there.
#   bash scripts/package-chroot-check.sh DEB [ROOT]     (ROOT default: build/bookworm-root)
# Needs root, debootstrap and Debian's package mirror; the machine's system is untouched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "${1:?the .deb}")
root=$(realpath -m "${2:-$top/build/bookworm-root}")
mirror=${ZT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [ ! -x "$root/usr/bin/apt-get" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log" >&2; exit 1; }
fi
# A fresh copy for every check: the kept folder stays clean.
work=$(mktemp -d "${TMPDIR:-/tmp}/ztchroot.XXXXXX")
cleanup() {
  umount "$work/root/proc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$root" "$work/root"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
mount -t proc proc "$work/root/proc"
cp "$deb" "$work/root/tmp/"
# Services never start inside the folder.
printf '#!/bin/sh\nexit 101\n' > "$work/root/usr/sbin/policy-rc.d"
chmod +x "$work/root/usr/sbin/policy-rc.d"
in_root() { chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
in_root apt-get update -q >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
  > "$work/install.log" 2>&1 || { tail -30 "$work/install.log" >&2; exit 1; }
echo "installed: $(in_root dpkg-query -W -f='${Package} ${Version} ${Status}' ztreplication)"
in_root ztrephub --version
in_root ztreplication --version
# The client headless, as the systemd unit runs it: starts, finds no database server, logs it, ends on TERM.
in_root sh -c 'QT_QPA_PLATFORM=offscreen timeout -s TERM 5 ztreplication; true' 2>&1 | head -5
in_root sh -c 'ls "$HOME/.local/share/ztreplication" && test -s "$HOME/.local/state/ztreplication/ztreplication.log"' &&
  echo "client folders and log made under HOME"
echo "package works on a clean Debian 12"
