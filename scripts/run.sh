#!/usr/bin/env bash
# Installs what is missing, builds the bot (build-release/), and starts it
# (arguments pass on).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build-release.sh chorusdeck >&2
exec ./build-release/chorusdeck "$@"
