#!/usr/bin/env bash
# Installs what is missing, builds the three programs (build-release/:
# the practice chat, the bot it starts, and the login for going live), and
# starts the practice chat: the bot against a stand-in chat service on this
# machine, no account needed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build-release.sh >&2
exec ./build-release/chorusdeck-practice "$@"
