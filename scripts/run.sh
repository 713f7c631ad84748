#!/usr/bin/env bash
# Builds Kelvora and runs it. The tool rewrites this machine's TLP
# configuration, so it runs as root (through sudo when needed).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target kelvora

if [[ $(id -u) -eq 0 ]]; then
  exec build/release/kelvora
else
  exec sudo build/release/kelvora
fi
