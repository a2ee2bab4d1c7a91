#!/usr/bin/env bash
# A unit disappears while its pane polls it and comes back with other values
# on the same address. While it is gone the polls go to a closed port (on
# Windows a later receive can then fail with a connection reset); the pane
# must carry on, show the new unit's values without any operator action once
# it is back, and leave the other panes undisturbed. The serial number and
# firmware refresh only with the next SET.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

# Unit 4 takes the place of unit 2: same address, every other value new.
UNITS+=(
    '127.0.0.2|QM462-00202|10020030|1.2.3|90100,92300,94500,96700|90.1,92.3,94.5,96.7|-25,-35,-45,-55|38,31,24,17|3,1,4,1|0,1,0,1|1,1,0,0|0,0,1,1|0,0,1,1'
)

start_display
for unit in 1 2 3; do
    start_unit "$unit"
done
start_monitor
for tuner in 1 2 3; do
    set_up_pane "$tuner" 2 "$tuner"
done
check_unit 2 2

kill "${sim_pids[1]}"
wait "${sim_pids[1]}" 2>/dev/null
unset 'sim_pids[1]'
# Every pane starts a new 2-report window. Panes 1 and 3 fill theirs; pane 2,
# polling a closed port all the while, must get nothing to fill it with.
cmds=(set-window 1 2 set-window 2 2 set-window 3 2)
add_label_expectations expect 1 1
add_label_expectations expect 3 1
cmds+=(sleep 1000)
add_label_expectations check 2 0
out=$(drive "${cmds[@]}" 2>&1) || fail "while unit 2 is gone: $out"
kill -0 "$monitor_pid" 2>/dev/null || fail "the monitor ended while unit 2 was gone"
echo "ok: with unit 2 gone the monitor runs on and panes 1 and 3 still take reports"

start_unit 4
back=$(now_ms)
cmds=()
add_unit_expectations 4 2 no-info
add_label_expectations expect 2 1
# No dev_find went out since the last SET, so the info lines are the old unit's.
unit_fields 2
cmds+=(check 2 sn "SN: ${U[1]}" check 2 fw "Firmware Version: ${U[3]}")
out=$(drive "${cmds[@]}" 2>&1) || fail "unit 2 came back, its pane does not show the new values: $out"
echo "timing: unit back to all its values shown: $(($(now_ms) - back)) ms (driver start included)"
check_unit 1 1
check_unit 3 3
echo "ok: the pane shows the returned unit's values without a new SET; the other panes are undisturbed"

out=$(drive set-address 2 "$(unit_address 4)" 2>&1) || fail "SET after the unit came back: $out"
check_unit 4 2
echo "ok: a new SET shows the returned unit's serial number and firmware"

exit_monitor
