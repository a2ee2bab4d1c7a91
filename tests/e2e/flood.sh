#!/usr/bin/env bash
# One unit floods its pane with 5000 reports a second: all three panes still
# show their units, the flooded pane keeps taking reports (its marker comes
# back far sooner than one report a second allows), window commands during
# the flood finish, and EXIT still ends the program within 2 s.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

start_display
start_unit 1
start_unit 2
start_unit 3 --flood 5000
start_monitor

set_up_pane 1 2 1
set_up_pane 2 2 2
set_up_pane 3 2 3 flooded
check_unit 1 1
check_unit 2 2
# The flood fills the pane's socket faster than the pane shows reports, so
# the unit's one frequency answer a second is mostly dropped with the excess.
check_unit 3 3 no-freq
echo "ok: three panes show their units while one is flooded"

# At the poll rate 20 reports take 20 s; the driver's waits end after 10 s.
for round in 1 2 3; do
    start=$(now_ms)
    out=$(drive set-window 3 20 set-window 3 20 set-window 3 20 expect 3 ch1.rssi-label '>RSSI<' 2>&1) ||
        fail "round $round: the flooded pane stopped taking reports: $out"
    echo "round $round: 20 reports shown within $(($(now_ms) - start)) ms (driver start included)"
done
cmds=()
add_unit_expectations 3 3 no-freq
out=$(drive "${cmds[@]}" 2>&1) || fail "after the window commands: $out"
echo "ok: the flooded pane keeps updating, window commands finish"

exit_monitor
echo "ok: EXIT ends the program during the flood"
