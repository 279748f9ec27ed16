#!/usr/bin/env bash
# Builds the Debian package ztreplication_<version>_amd64.deb with both programs, the
# systemd units, the desktop entry and icon, example configuration and man pages.
#   bash scripts/package.sh [BUILD_DIR [OUT_DIR]]     (defaults: build, build)
# Only the two programs are built (in BUILD_DIR, as scripts/build.sh does); the
# dependencies are those of their shared libraries (dpkg-shlibdeps) plus the Qt
# platform plugins, which are loaded at run time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")
out=$(realpath -m "${2:-$build}")
cd "$top"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$top")}
if [ -z "${ZT_PACKAGE_NO_BUILD-}" ]; then   # set: package the programs as they are
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j2 --target ztreplication ztrephub
fi

version=$(sed -n 's/^project(ztreplication VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
stage=$(mktemp -d "${TMPDIR:-/tmp}/ztpkg.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
pkg="scripts/package"
doc="$root/usr/share/doc/ztreplication"

install -D -m 0755 "$build/ztreplication" "$root/usr/lib/ztreplication/ztreplication"
install -D -m 0755 "$build/ztrephub" "$root/usr/bin/ztrephub"
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  "$root/usr/lib/ztreplication/ztreplication" "$root/usr/bin/ztrephub"
install -D -m 0755 "$pkg/ztreplication.sh" "$root/usr/bin/ztreplication"
install -D -m 0644 "$pkg/ztreplication@.service" "$root/lib/systemd/system/ztreplication@.service"
install -D -m 0644 "$pkg/ztrephub.service" "$root/lib/systemd/system/ztrephub.service"
install -D -m 0644 "$pkg/ztreplication.desktop" "$root/usr/share/applications/ztreplication.desktop"
install -D -m 0644 "$pkg/ztreplication.svg" "$root/usr/share/icons/hicolor/scalable/apps/ztreplication.svg"
for page in ztreplication ztrephub; do
  install -D -m 0644 "$pkg/$page.1" "$root/usr/share/man/man1/$page.1"
  gzip -9n "$root/usr/share/man/man1/$page.1"
done
install -D -m 0644 scripts/ztreplication.conf.example "$doc/examples/ztreplication.conf.example"
install -D -m 0644 scripts/ztrephub.ini.example "$doc/examples/ztrephub.ini.example"
# The README and the documents it points to (docs/operator.md for the operator).
install -D -m 0644 README.md "$doc/README.md"
gzip -9n "$doc/README.md"
for page in docs/*.md; do
  install -D -m 0644 "$page" "$doc/docs/${page#docs/}"
  gzip -9n "$doc/docs/${page#docs/}"
done
cat > "$doc/copyright" <<COPY
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ztreplication

Files: *
Copyright: 2026 Tarvonik
License: proprietary
 All rights reserved.
COPY
chmod 0644 "$doc/copyright"
printf 'ztreplication (%s) unstable; urgency=medium\n\n  * Package of version %s.\n\n -- Tarvonik <support@tarvonik.example>  %s\n' \
  "$version" "$version" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")" |
  gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# Dependencies of the shared libraries the programs link.
mkdir -p "$stage/debian"
printf 'Source: ztreplication\n\nPackage: ztreplication\nArchitecture: any\n' > "$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O \
  "root/usr/lib/ztreplication/ztreplication" "root/usr/bin/ztrephub" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --apparent-size "$root" | cut -f1)
mkdir -p "$root/DEBIAN"
cat > "$root/DEBIAN/control" <<CTRL
Package: ztreplication
Version: $version
Architecture: $arch
Maintainer: Tarvonik <support@tarvonik.example>
Installed-Size: $size
Depends: $shlibs, qt6-qpa-plugins
Recommends: mariadb-server | default-mysql-server
Section: database
Priority: optional
Homepage: https://www.tarvonik.example
Description: keeps business databases in step between sites
 The replication client ztreplication captures the changes of a site's
 business databases in its local MariaDB/MySQL server, sends them to a
 replication server and applies what the other sites changed. It runs in
 the desktop's tray or headless under systemd (ztreplication@USER).
 .
 The package also holds the reference replication hub ztrephub.
CTRL
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +

mkdir -p "$out"
deb="$out/ztreplication_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
