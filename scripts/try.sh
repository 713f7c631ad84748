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
# Kelvora's own options of a run (--dry-run, --key-file FILE, --model NAME,
# --timeout SECONDS, --max-tokens N) are passed on to it, and so are the API
# key variables (KELVORA_API_KEY, GROQ_API_KEY, OPENROUTER_API_KEY,
# GEMINI_API_KEY, GOOGLE_API_KEY) when they are set. The stand-in TLP reads
# the defaults.conf of a real TLP release (1.10, fetched with
# scripts/tlp-reference.sh into build/tryout/tlp-reference, or taken from
# KELVORA_TLP_REFERENCE), so the changes the review shows are TLP's.
set -euo pipefail
cd "$(dirname "$0")/.."

tryout=()
kelvora=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tlp-missing|--local|--restore) tryout+=("$1") ;;
    --dry-run|--key-file=*|--model=*|--timeout=*|--max-tokens=*) kelvora+=("$1") ;;
    --key-file|--model|--timeout|--max-tokens)
      if [[ $# -lt 2 ]]; then echo "try: option '$1' requires an argument" >&2; exit 2; fi
      kelvora+=("$1" "$2"); shift ;;
    *) echo "usage: scripts/try.sh [--tlp-missing] [--local] [--dry-run] [--key-file FILE] [--model NAME]" \
            "[--timeout SECONDS] [--max-tokens N] | --restore" >&2
       exit 2 ;;
  esac
  shift
done

cat <<'TEXT'
Kelvora try-out: Kelvora runs in a private sandbox; nothing on this machine
changes (no TLP file, no power setting, no network request leaves it).
Building it first (missing build packages are installed with apt-get).
TEXT

source scripts/release_target.sh

scripts/deps.sh --test
build_release build/tryout kelvora_tryout -DKELVORA_BUILD_TESTS=ON

# A real release's defaults, for the stand-in TLP; without them the try-out
# goes on, and says so.
reference=${KELVORA_TLP_REFERENCE:-build/tryout/tlp-reference}
if scripts/tlp-reference.sh "$reference" >/dev/null 2>&1; then
  tryout+=(--tlp-share "$(cd "$reference" && pwd)/1.10/root/usr/share/tlp")
else
  echo "try: TLP's packages could not be fetched; the stand-in TLP has no defaults.conf this time"
fi

# The key variables that are set reach Kelvora in the sandbox, through sudo too.
keys=()
for name in KELVORA_API_KEY GROQ_API_KEY OPENROUTER_API_KEY GEMINI_API_KEY GOOGLE_API_KEY; do
  [[ -n "${!name:-}" ]] && keys+=("$name")
done
program=(build/tryout/tryout/kelvora_tryout "${tryout[@]}" -- "${kelvora[@]}")
# The sandbox's namespaces need root.
if [[ $(id -u) -ne 0 && ${#keys[@]} -gt 0 ]]; then
  exec sudo --preserve-env="$(IFS=,; echo "${keys[*]}")" "${program[@]}"
fi
exec_as_root "${program[@]}"
