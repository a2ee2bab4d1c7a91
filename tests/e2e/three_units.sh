#!/usr/bin/env bash
# Three units, one per tuner pane: what each sent is shown, the marker comes
# with the second report of a 2-sample window, a window length of 601 is
# refused with a warning and changes nothing, and EXIT ends the program.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

start_display
for unit in 1 2 3; do
    start_unit "$unit"
done
start_monitor

for tuner in 1 2 3; do
    set_up_pane "$tuner" 2 "$tuner"
done
for tuner in 1 2 3; do
    check_unit "$tuner" "$tuner"
done
echo "ok: three panes show their units; the marker comes with the second report"

cmds=(set-window 2 601 expect-warning "Incorrect window. Must be 1 ... 600." no-warning)
add_label_expectations check 2 1
# A window accepted by mistake would have taken the marker away at once;
# a report later, the pane still shows what its unit sends.
cmds+=(sleep 1500)
add_label_expectations check 2 1
add_unit_expectations 2 2
out=$(drive "${cmds[@]}" 2>&1) || fail "window length 601: $out"
echo "ok: a window length of 601 is refused and changes nothing"

exit_monitor
echo "ok: EXIT ends the program"
