#!/usr/bin/env bash
# Unpacks TLP as Debian ships it in three suites into DEST, for the tests that
# hold Kelvora to TLP's own files and run TLP's own programs in the sandbox:
#   1.5   the tlp package of bookworm
#   1.8   the tlp package of trixie
#   1.10  the tlp package of sid
#   scripts/tlp-reference.sh DEST
# Leaves DEST/<release>/root (the package's files, as below /) and
# DEST/<release>/version (the Debian version, such as 1.5.0-2) for each. The
# packages are downloaded with apt-get through an apt configuration of its own
# below DEST/apt (its own sources, package lists, cache and status), so the
# machine's apt sources, lists and status stay as they are; they are unpacked,
# never installed. A release already unpacked is left as it is: with all three
# there, nothing is fetched and no network is needed. When they cannot be
# downloaded (no network, say), it fails with a line that says how to get them;
# the tests need them, so nothing is skipped in their place.
set -euo pipefail
dest=${1:?usage: scripts/tlp-reference.sh DEST}

# release suite
suites=(
  "1.5 bookworm"
  "1.8 trixie"
  "1.10 sid"
)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror=http://deb.debian.org/debian

unpacked() { [[ -s "$dest/$1/version" && -f "$dest/$1/root/usr/share/tlp/tlp-func-base" ]]; }

missing=()
for entry in "${suites[@]}"; do
  read -r release suite <<<"$entry"
  unpacked "$release" || missing+=("$entry")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# cannot_download: the last line when apt could not fetch what is missing.
cannot_download() {
  local releases=()
  for entry in "${missing[@]}"; do releases+=("${entry%% *}"); done
  echo "tlp-reference: could not download TLP's packages (${releases[*]}) into $dest (no network?);" \
       "fetch them where there is network with: scripts/tlp-reference.sh DIR, then give them to the tests" \
       "with: KELVORA_TLP_REFERENCE=DIR scripts/test.sh" >&2
  exit 1
}

for tool in apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "tlp-reference: $tool is needed (Debian or Ubuntu)" >&2; exit 1; }
done
[[ -r $keyring ]] || {
  echo "tlp-reference: Debian's archive keyring $keyring is needed (package debian-archive-keyring)" >&2
  exit 1
}

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
apt="$dest/apt"
# Lists left by an earlier run that failed are not taken for this one's.
rm -rf "$apt/lists"
mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/lists/partial" "$apt/cache/archives/partial" \
         "$apt/debs"
: >"$apt/status"
: >"$apt/preferences"
{
  for entry in "${suites[@]}"; do
    read -r release suite <<<"$entry"
    echo "deb [signed-by=$keyring] $mirror $suite main"
  done
} >"$apt/sources.list"

# Every place apt reads or keeps its state is below $apt; the machine's
# apt.conf.d still applies (a proxy set there is honoured). Root downloads
# itself: apt's unprivileged user could not write to these directories.
aptopts=(
  -o "Dir::Etc::SourceList=$apt/sources.list"
  -o "Dir::Etc::SourceParts=$apt/sources.list.d"
  -o "Dir::Etc::Preferences=$apt/preferences"
  -o "Dir::Etc::PreferencesParts=$apt/preferences.d"
  -o "Dir::State=$apt"
  -o "Dir::State::Lists=$apt/lists"
  -o "Dir::State::status=$apt/status"
  -o "Dir::State::extended_states=$apt/extended_states"
  -o "Dir::Cache=$apt/cache"
  -o "Dir::Cache::archives=$apt/cache/archives"
  -o "Dir::Cache::pkgcache=$apt/cache/pkgcache.bin"
  -o "Dir::Cache::srcpkgcache=$apt/cache/srcpkgcache.bin"
  -o "APT::Sandbox::User=root"
  -o "APT::Get::List-Cleanup=false"
  -o "Acquire::Languages=none"
)
echo "tlp-reference: reading the package lists of ${#suites[@]} Debian suites into $apt"
# apt-get update only warns about a list it could not fetch; each suite that
# is needed must have its list.
apt-get -qq "${aptopts[@]}" update || cannot_download
for entry in "${missing[@]}"; do
  read -r release suite <<<"$entry"
  compgen -G "$apt/lists/*_dists_${suite}_*Packages*" >/dev/null || cannot_download
done

for entry in "${missing[@]}"; do
  read -r release suite <<<"$entry"
  rm -f "$apt/debs"/tlp_*.deb
  (cd "$apt/debs" && apt-get -qq "${aptopts[@]}" download "tlp/$suite") || cannot_download
  debs=("$apt/debs"/tlp_*.deb)
  [[ -f "${debs[0]}" ]] || { echo "tlp-reference: $suite gave no tlp package" >&2; exit 1; }
  version=$(dpkg-deb -f "${debs[0]}" Version)
  # The suite must still carry the release the tests are written for.
  upstream=${version#*:}
  if [[ $upstream != "$release".* && $upstream != "$release"-* && $upstream != "$release" ]]; then
    echo "tlp-reference: $suite now carries TLP $version, not $release" >&2
    exit 1
  fi
  rm -rf "${dest:?}/$release"
  mkdir -p "$dest/$release"
  dpkg-deb -x "${debs[0]}" "$dest/$release/root"
  echo "$version" >"$dest/$release/version"
  rm -f "${debs[0]}"
  echo "tlp-reference: TLP $version ($suite) unpacked in $dest/$release"
done
# The package lists are of no further use (over 200 MB); the single package of
# the earlier layout neither.
rm -rf "$apt/lists" "$apt/cache" "$apt/debs" "${dest:?}/root" "$dest/version"
