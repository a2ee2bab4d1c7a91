#!/usr/bin/env bash
# Real key presses (xdotool): an address typed into a tuner pane's IP control
# and Enter run the address command; Escape in a tuner pane and Enter or
# Escape in a channel pane's value field leave the program running.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

start_display
start_unit 2
start_monitor

# Clicks into field $2 of tuner pane $1, as the mouse would.
click_into() {
    local point
    point=$(drive where "$1" "$2" 2>&1) || fail "where $1 $2: $point"
    # shellcheck disable=SC2086 # "X Y"
    xdotool mousemove $point click 1 || fail "xdotool could not click"
    sleep 0.3
}

# The program still runs, shows its window and has no box open.
still_running() {
    sleep 1
    kill -0 "$monitor_pid" 2>/dev/null || fail "the program ended after $1"
    out=$(drive alive no-warning 2>&1) || fail "after $1: $out"
}

click_into 2 ip
xdotool type --delay 50 "$(unit_address 2)" || fail "xdotool could not type"
xdotool key Return
cmds=(expect 2 ip "$(unit_address 2)")
add_unit_expectations 2 2
out=$(drive "${cmds[@]}" 2>&1) || fail "Enter in the IP control did not run the address command: $out"
echo "ok: typing an address and Enter run the address command"

xdotool key Escape
still_running "Escape in the IP control"
click_into 2 window
xdotool key Escape
still_running "Escape in the window field"
echo "ok: Escape in a tuner pane leaves the program running"

for ch in 1 4; do
    for key in Return Escape; do
        click_into 2 "ch$ch.rssi"
        xdotool key "$key"
        still_running "$key in channel $ch's RSSI field"
    done
done
echo "ok: Enter and Escape in a channel pane leave the program running"

# The pane still takes reports: after a new window of 2 the marker returns.
cmds=(set-window 2 2)
add_label_expectations check 2 0
add_label_expectations expect 2 1
out=$(drive "${cmds[@]}" 2>&1) || fail "the pane stopped taking reports: $out"
echo "ok: the pane still takes reports"

exit_monitor
