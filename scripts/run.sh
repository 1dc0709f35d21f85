#!/usr/bin/env bash
# Installs what is missing, builds the three programs (build-release/), and
# starts the bot (arguments pass on).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build-release.sh >&2
exec ./build-release/chorusdeck "$@"
