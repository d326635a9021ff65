#!/bin/sh
# A test station's round, without a terminal: the function test (F2) on every card of
# a machine file, the production run (zntest eep) on its first card, then one line per
# card from the report file.
#
#   examples/station.sh [MACHINE_FILE [WORK_DIR]]
#
# MACHINE_FILE defaults to three-cards.toml beside this script; WORK_DIR (made when
# missing, a fresh temporary one by default) holds c46.pkt, c46.log and report.jsonl.
# ZNTEST names the program (default: zntest on the PATH).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
zntest=${ZNTEST:-zntest}
# A relative path to the program is taken from where the script was started, not from
# the work folder it changes to.
case $zntest in
    /*) ;;
    */*) zntest=$(cd "$(dirname "$zntest")" && pwd)/$(basename "$zntest") ;;
esac
machine=$(cd "$(dirname "${1:-$here/three-cards.toml}")" && pwd)/$(basename "${1:-$here/three-cards.toml}")
work=${2:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"
export ZNTEST_MACHINE="$machine" ZNTEST_REPORT="$work/report.jsonl"
unset ZNTEST_CONTROL

cards=$(grep -c '^\[\[card\]\]' "$machine")
[ "$cards" -ge 1 ] || { echo "station.sh: $machine has no [[card]]" >&2; exit 2; }

# The card's number at the selection (with more than one card), then F2 in the expert
# menu. The end of the keys answers every further key wait with Esc: a failing row
# stops the run, the run's last keys and the menu end.
n=1
while [ "$n" -le "$cards" ]; do
    if [ "$cards" -gt 1 ]; then pick=$n; else pick=; fi
    printf '%s{F2}' "$pick" | "$zntest" /v >/dev/null
    n=$((n + 1))
done

# The production run on the first card. Without c46.pkt the first run writes the
# card's image as the template (status 4); the next one programs the card from it.
pick=; [ "$cards" -gt 1 ] && pick=1
status=0
[ -e c46.pkt ] || { printf '%s' "$pick" | "$zntest" eep >/dev/null || status=$?; }
if [ "$status" -ne 0 ] && [ "$status" -ne 4 ]; then echo "station.sh: the template run ended with $status" >&2; fi
status=0
printf '%s' "$pick" | "$zntest" eep >/dev/null || status=$?

# One line per card: the place and identity, the last F2 and production run results.
python3 - "$ZNTEST_REPORT" <<'PY'
import json, sys

cards = {}
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    c = r["card"]
    key = (c["bus"], c["device"], c["function"])
    card = cards.setdefault(key, {"card": c})
    card[r["function"]] = r

for (bus, device, function), card in sorted(cards.items()):
    c = card["card"]
    words = [f"card {bus:02X}:{device:02X}.{function} {c['vendor_id']}:{c['device_id']} rev {c['revision']}",
             f"ID {c['network_id']}"]
    f2 = card.get("function_test")
    if f2:
        failed = [row["name"] for row in f2["details"]["rows"] if row["result"] == "FAIL"]
        words.append("F2 " + f2["outcome"] + (" (" + ", ".join(failed) + ")" if failed else ""))
    eep = card.get("production_run")
    if eep:
        d = eep["details"]
        words.append(f"eep {eep['outcome']} (status {d['exit_status']})" +
                     (f" {d['new_id']}, next {d['next_id']}" if d["new_id"] else ""))
    print("  ".join(words))
PY
exit "$status"
