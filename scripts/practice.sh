#!/usr/bin/env bash
# Installs what is missing, builds the practice chat and the bot it starts
# (build-release/), and starts the practice chat: the bot against a
# stand-in chat service on this machine, no account needed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build-release.sh chorusdeck chorusdeck-practice >&2
exec ./build-release/chorusdeck-practice "$@"
