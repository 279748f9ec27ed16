#!/usr/bin/env bash
# Installs what is missing, builds, starts the private test servers, runs every
# test and stops the servers again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh
root="$top/build/test-env"
bash scripts/test-services.sh stop "$root" >/dev/null 2>&1 || true
trap 'bash "$top/scripts/test-services.sh" stop "$root" >/dev/null 2>&1 || true' EXIT
bash scripts/test-services.sh start "$root"
# shellcheck disable=SC1091
source "$root/env.sh"
status=0
ctest --test-dir build --output-on-failure -j2 --timeout 300 || status=$?
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh || status=$?
fi
exit $status
