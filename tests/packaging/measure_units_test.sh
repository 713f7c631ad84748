#!/usr/bin/env bash
# The measurement's systemd units as the package installs them: in
# /usr/lib/systemd/system, beside /usr/sbin/kelvora, and without a word of
# complaint from systemd's own checker (with ExecStart pointed at the
# installed copy, which it looks for).
#   measure_units_test.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null 2>&1 || { echo "cmake --install failed"; exit 1; }
units=$dest/usr/lib/systemd/system
for unit in kelvora-measure.service kelvora-measure.timer; do
  [[ -f $units/$unit ]] || { echo "not installed: /usr/lib/systemd/system/$unit"; exit 1; }
done
grep -qx 'ExecStart=/usr/sbin/kelvora --measure=300' "$units/kelvora-measure.service" ||
  { echo "the service does not measure 5 minutes"; exit 1; }
grep -qx 'ConditionACPower=false' "$units/kelvora-measure.service" || { echo "the service runs on AC too"; exit 1; }
grep -qx 'OnCalendar=hourly' "$units/kelvora-measure.timer" || { echo "the timer is not hourly"; exit 1; }

sed -i "s|^ExecStart=/usr/sbin/kelvora|ExecStart=$dest/usr/sbin/kelvora|" "$units/kelvora-measure.service"
out=$(systemd-analyze verify --man=no "$units/kelvora-measure.service" "$units/kelvora-measure.timer" 2>&1) ||
  { echo "$out"; exit 1; }
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
