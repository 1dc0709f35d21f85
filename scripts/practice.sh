#!/usr/bin/env bash
# Installs what is missing, builds, and starts the practice chat: the bot
# against a stand-in chat service on this machine, no account needed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >&2
exec ./build/chorusdeck-practice "$@"
