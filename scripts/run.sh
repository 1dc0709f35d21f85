#!/usr/bin/env bash
# Installs what is missing, builds, and starts the bot (arguments pass on).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >&2
exec ./build/chorusdeck "$@"
