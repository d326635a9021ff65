#!/bin/sh
# A test station's round, without a terminal: the function test (F2) on every card of
# a machine file, the production run (zntest eep) on its first card, then the verdicts
# of the report file (zntest-report summary), whose status the script ends with.
#
#   examples/station.sh [MACHINE_FILE [WORK_DIR]]
#
# MACHINE_FILE defaults to three-cards.toml beside this script; WORK_DIR (made when
# missing, a fresh temporary one by default) holds c46.pkt, c46.log and report.jsonl.
# ZNTEST_PARTNER, when set, names the machine file of a second station whose card N is
# on one cable with card N of MACHINE_FILE (cable = "udp", each card's local address the
# other's remote): then each card also runs F1's ping-pong master against the partner's
# responder and F5's magic-packet test as the target of the partner's sender, before
# the verdicts. The partner's c46.log and report.jsonl go to WORK_DIR/partner.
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
partner=${ZNTEST_PARTNER:-}
[ -z "$partner" ] || partner=$(cd "$(dirname "$partner")" && pwd)/$(basename "$partner")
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

# With a partner: F1 and F5 on each card against the partner's card of the same number,
# the partner's program in the background. Its keys stay open until this side is done
# (the end of its keys would answer Esc at once); every wait here is bounded.
if [ -n "$partner" ]; then
    pdir=$work/partner
    mkdir -p "$pdir"
    # Holds the partner's keys open until $pdir/done is there (at most 10 minutes).
    hold() { i=0; while [ ! -e "$pdir/done" ] && [ "$i" -lt 1200 ]; do sleep 0.5; i=$((i + 1)); done; }
    # Waits (at most 2 minutes) for the partner's screens in file $1 to show text $2.
    shows() { i=0; until grep -q "$2" "$1" 2>/dev/null; do [ "$i" -lt 240 ] || return 1; sleep 0.5; i=$((i + 1)); done; }
    partner_run() {  # $1 the partner's keys, $2 its output file; the program in the background
        rm -f "$pdir/done"
        { printf '%s%s' "$pick" "$1"; hold; } |
            (cd "$pdir" && ZNTEST_MACHINE="$partner" ZNTEST_REPORT="$pdir/report.jsonl" "$zntest" /v >"$2" 2>&1) &
        partner_pid=$!
    }
    partner_end() { touch "$pdir/done"; wait "$partner_pid" || true; }
    n=1
    while [ "$n" -le "$cards" ]; do
        if [ "$cards" -gt 1 ]; then pick=$n; else pick=; fi
        # F1: the partner's responder, then the master's search; Space pauses the
        # run after a while (every frame sent has its echo then) and Esc ends it.
        partner_run '{F1}{Down}{Enter}' "$pdir/responder-$n.out"
        if shows "$pdir/responder-$n.out" 'Ping-Pong Slave Mode'; then
            printf '%s{F1}{Enter}{until "Ping-Pong Master Mode" 60} {wait 5000} {wait 2000}{Esc}' "$pick" |
                "$zntest" /v >/dev/null || echo "station.sh: card $n's network run ended with $?" >&2
        else
            echo "station.sh: the partner's responder for card $n did not start" >&2
        fi
        partner_end
        # F5: this card the target, started first (its first frame is what the sender
        # waits for); its record is taken when it asks for the PC to be shut down.
        printf '%s{F5}{until "PC to be waked up" 60}{Enter}{until "Shut down PC for testing" | "error" | "timeout" | "Timeout" 60}' "$pick" |
            "$zntest" /v >"$pdir/target-$n.out" 2>&1 &
        target_pid=$!
        shows "$pdir/target-$n.out" 'PC to be waked up' || true
        partner_run '{F5}{until "PC to be waked up" 60}{Down}{Enter}{until "press any key to wake up ACPI PC" | "error" | "timeout" | "Timeout" 60} ' \
            "$pdir/sender-$n.out"
        wait "$target_pid" || echo "station.sh: card $n's wake-up test ended with $?" >&2
        partner_end
        n=$((n + 1))
    done
fi

# One line per card and function with its verdict, and the status of that: 0 when
# every record passed (or did not run), 1 when one failed.
if [ "$status" -ne 0 ]; then echo "station.sh: the production run ended with $status" >&2; fi
exec "$report" summary "$ZNTEST_REPORT"
