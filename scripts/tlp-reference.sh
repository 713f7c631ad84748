#!/usr/bin/env bash
# Unpacks TLP's Debian package into DEST for the tests that hold the catalog of
# TLP's settings and the checker's line grammar to TLP's own files. The
# package is downloaded and unpacked, never installed.
#   scripts/tlp-reference.sh DEST
# Leaves DEST/root (the package's files) and DEST/version (such as 1.5.0-2);
# does nothing when DEST already holds them.
set -euo pipefail
dest=${1:?usage: scripts/tlp-reference.sh DEST}

if [[ -s "$dest/version" && -f "$dest/root/usr/share/tlp/tlp-readconfs" ]]; then
  exit 0
fi
for tool in apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "tlp-reference: $tool is needed (Debian or Ubuntu)" >&2; exit 1; }
done

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "tlp-reference: need root to run: $*" >&2; exit 1; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Root downloads itself: apt's unprivileged user could not write to $work.
download() { (cd "$work" && apt-get -qq -o APT::Sandbox::User=root download tlp); }
if ! download 2>/dev/null; then
  # A machine that has never read the package lists knows no package yet.
  as_root apt-get update -qq
  download
fi

deb=("$work"/tlp_*.deb)
rm -rf "$dest/root" "$dest/version"
mkdir -p "$dest"
dpkg-deb -x "${deb[0]}" "$dest/root"
dpkg-deb -f "${deb[0]}" Version >"$dest/version"
echo "tlp-reference: TLP $(cat "$dest/version") unpacked in $dest"
