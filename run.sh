#!/usr/bin/env bash
# Installs what is missing, builds QOR and boot, and starts QOR.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/deps.sh
qor_install_deps

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${QOR_JOBS:-$(nproc)}"

if [ -x build/app/QOR ]; then
  exec build/app/QOR "$@"
fi
echo "Built:"
find build -maxdepth 3 -type f -executable \( -name 'boot' -o -name 'qosim' -o -name 'QOR' \) -print
