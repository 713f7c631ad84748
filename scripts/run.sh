#!/usr/bin/env bash
# Builds Kelvora and runs it. The tool rewrites this machine's TLP
# configuration, so it runs as root (through sudo when needed). Missing build
# packages are named and installed with apt-get first (scripts/deps.sh).
# Arguments go to Kelvora: scripts/run.sh --help, scripts/run.sh --restore.
#   JOBS=N   the build's parallel jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/release_target.sh

scripts/deps.sh
echo "Building Kelvora (build/release)..."
build_release build/release kelvora -DKELVORA_BUILD_TESTS=OFF
exec_as_root build/release/kelvora "$@"
