#!/bin/sh
# A test station's round, without a terminal: the function test (F2) on every card of
# a machine file, the production run (zntest eep) on its first card, then the verdicts
# of the report file (zntest-report summary), whose status the script ends with.
#
#   examples/station.sh [MACHINE_FILE [WORK_DIR]]
#
# MACHINE_FILE defaults to three-cards.toml beside this script; WORK_DIR (made when
# missing, a fresh temporary one by default) holds c46.pkt, c46.log and report.jsonl.
# ZNTEST names the program (default: zntest on the PATH), ZNTEST_REPORT_TOOL the report
# tool (default: zntest-report beside the program, else on the PATH).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
zntest=${ZNTEST:-zntest}
# A relative path to the program is taken from where the script was started, not from
# the work folder it changes to.
case $zntest in
    /*) ;;
    */*) zntest=$(cd "$(dirname "$zntest")" && pwd)/$(basename "$zntest") ;;
esac
report=${ZNTEST_REPORT_TOOL:-}
if [ -z "$report" ]; then
    case $zntest in
        */*) report=$(dirname "$zntest")/zntest-report; [ -x "$report" ] || report=zntest-report ;;
        *) report=zntest-report ;;
    esac
fi
case $report in
    /*) ;;
    */*) report=$(cd "$(dirname "$report")" && pwd)/$(basename "$report") ;;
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

# One line per card and function with its verdict, and the status of that: 0 when
# every record passed (or did not run), 1 when one failed.
if [ "$status" -ne 0 ]; then echo "station.sh: the production run ended with $status" >&2; fi
exec "$report" summary "$ZNTEST_REPORT"
