#!/usr/bin/env bash
# A safe try-out of Kelvora on this machine: the whole run on your terminal,
# inside a private sandbox (mount and network namespaces) with stand-in TLP
# commands and a stand-in AI service on the sandbox's own loopback, which
# answers after about 1.5 s with settings made from your answers. The
# machine's real inventory is read; nothing on the machine changes.
#   scripts/try.sh                 TLP (a stand-in) is installed
#   scripts/try.sh --tlp-missing   the run offers to install it first
#   scripts/try.sh --local         the AI service is a stand-in local model
#                                  server (plain http on localhost:11434, no
#                                  key, a few seconds per answer), as Ollama
#                                  would be; may be given with --tlp-missing
#   scripts/try.sh --restore       `kelvora --restore` puts a backup back: the
#                                  sandbox holds one beside its TLP file, named
#                                  as a run names its backups
#                                  (/etc/tlp.conf.backup.<unix seconds>) and
#                                  dated an hour ago
set -euo pipefail
cd "$(dirname "$0")/.."

case "$#:${1:-}:${2:-}" in
  0::|1:--tlp-missing:|1:--restore:|1:--local:|2:--tlp-missing:--local|2:--local:--tlp-missing) ;;
  *) echo "usage: scripts/try.sh [--tlp-missing] [--local] | --restore" >&2; exit 2 ;;
esac

cat <<'TEXT'
Kelvora try-out: Kelvora runs in a private sandbox; nothing on this machine
changes (no TLP file, no power setting, no network request leaves it).
Building it first (missing build packages are installed with apt-get).
TEXT

source scripts/release_target.sh

scripts/deps.sh --test
build_release build/tryout kelvora_tryout -DKELVORA_BUILD_TESTS=ON
# The sandbox's namespaces need root.
exec_as_root build/tryout/tryout/kelvora_tryout "$@"
