#!/usr/bin/env bash
# Installs what is missing (the tools of the tests too) and builds the bot
# and its tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
cmake -S . -B build -G Ninja -DCHORUSDECK_WERROR=ON >/dev/null
ninja -C build
