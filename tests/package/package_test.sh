#!/usr/bin/env bash
# Builds the Debian package from the programs of BUILD_DIR and checks its metadata,
# contents, that the programs in it run, and lintian's verdict (errors fail).
#   tests/package/package_test.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build dir}
work=$(mktemp -d "${TMPDIR:-/tmp}/ztpkgtest.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; fail=1; fi
}

deb=$(ZT_PACKAGE_NO_BUILD=1 bash "$top/scripts/package.sh" "$build" "$work" | tail -1)
version=$(sed -n 's/^project(ztreplication VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
check "file name ztreplication_${version}_amd64.deb" test "$(basename "$deb")" = "ztreplication_${version}_amd64.deb"

info=$(dpkg-deb -f "$deb")
echo "$info"
check "package name" grep -qx 'Package: ztreplication' <<<"$info"
check "version" grep -qx "Version: $version" <<<"$info"
check "architecture" grep -qx 'Architecture: amd64' <<<"$info"
deps=$(dpkg-deb -f "$deb" Depends)
for d in libqt6core6 libqt6widgets6 libqt6dbus6 libqt6network6 libmariadb3 libcurl4 libzip4 libsodium23 zlib1g \
         libc6 libstdc++6 qt6-qpa-plugins; do
  check "depends on $d" grep -q "\b$d\b" <<<"$deps"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for f in ./usr/bin/ztreplication ./usr/bin/ztrephub ./usr/lib/ztreplication/ztreplication \
         ./lib/systemd/system/ztreplication@.service ./lib/systemd/system/ztrephub.service \
         ./usr/share/applications/ztreplication.desktop ./usr/share/icons/hicolor/scalable/apps/ztreplication.svg \
         ./usr/share/man/man1/ztreplication.1.gz ./usr/share/man/man1/ztrephub.1.gz \
         ./usr/share/doc/ztreplication/examples/ztreplication.conf.example \
         ./usr/share/doc/ztreplication/examples/ztrephub.ini.example ./usr/share/doc/ztreplication/copyright \
         ./usr/share/doc/ztreplication/docs/operator.md.gz ./usr/share/doc/ztreplication/docs/hub.md.gz; do
  check "contains $f" grep -q " $f\$" <<<"$contents"
done
check "programs executable" test "$(grep -cE '^-rwxr-xr-x (./usr/bin/|./usr/lib/ztreplication/)' <<<"$contents")" = 3
check "owned by root" test -z "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"

# The programs as installed answer (the client through its wrapper).
dpkg-deb -x "$deb" "$work/root"
check "ztrephub --version" grep -qx "ztrephub $version" <<<"$("$work/root/usr/bin/ztrephub" --version)"
check "ztreplication --version" grep -qx "ztreplication $version" \
  <<<"$("$work/root/usr/lib/ztreplication/ztreplication" --version)"
check "wrapper sets the data folder" grep -q 'ZTREPLICATION_HOME' "$work/root/usr/bin/ztreplication"
check "desktop entry" grep -qx 'Exec=ztreplication' "$work/root/usr/share/applications/ztreplication.desktop"

if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" > "$work/lintian.txt" 2>&1 || true
  cat "$work/lintian.txt"
  check "lintian reports no error" sh -c "! grep -q '^E:' '$work/lintian.txt'"
else
  echo "FAIL lintian is not installed (scripts/install-deps.sh installs it)"; fail=1
fi
exit $fail
