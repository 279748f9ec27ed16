#!/usr/bin/env bash
# Installs every Debian package the client, the hub and the tests need.
# Idempotent: packages already present are left as they are.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libmariadb-dev mariadb-server mariadb-client
  libcurl4-openssl-dev libssl-dev openssl libzip-dev zlib1g-dev libsodium-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  pure-ftpd dante-server tinyproxy openssh-client openssh-server
  fonts-wine fonts-dejavu-core xvfb xauth python3
  faketime
  sysbench
  dpkg-dev lintian
)
# One query for every package: when all are installed the script ends here, in a
# fraction of a second, without touching apt.
missing=()
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PKGS[@]}" 2>/dev/null |
  awk '$2 == "installed" { print $1 }' || true)
for p in "${PKGS[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # services must not start from package scripts: we run private instances only
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi
