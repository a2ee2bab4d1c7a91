#!/usr/bin/env bash
# Three units flood their panes with 5000 reports a second each while window
# and address commands hammer all three panes as fast as the monitor takes
# them: nothing hangs or crashes, the labels agree with the full-window flags
# throughout and at the end, each pane still shows its own unit, and EXIT,
# clicked in the middle of the hammering, ends the program within 2 s.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

readonly HAMMER_MS=15000

# An address where no unit answers, one per pane.
dead_address() {
    echo "127.0.0.$(($1 + 3))"
}

# The monitor keeps up with the flood, so a 600-report window just started
# fills again after 120 ms at the flood's steady rate: a label read within
# half of that must still be plain, and a later read cannot tell.
readonly SOON_MS=60

add_plain_label_checks() {
    local ch
    for ch in 1 2 3 4; do
        cmds+=(check-soon "$SOON_MS" "$1" "ch$ch.rssi-label" RSSI check-soon "$SOON_MS" "$1" "ch$ch.snr-label" SNR)
    done
}

# Hammers the three panes until $1 (ms since the epoch) in rounds, one
# command at a time as an operator would, but as fast as the monitor takes
# them: window commands of many lengths, and address commands that leave each
# pane's unit for an address where none answers and come back. Each round
# ends with two checks that the labels follow the flags: a 600-report window
# just started is not full, so every label must be plain at once; a 1-report
# window is full with the next report, so every label must show the marker.
# Prints the number of commands and how many plain-label checks were read
# soon enough to tell; fails when a pane had none.
hammer() {
    local until=$1 length tuner word out commands=0 round=0 cmds late
    local -a soon=(0 0 0 0)
    while (($(now_ms) < until)); do
        round=$((round + 1))
        cmds=()
        for length in 1 600 2 37 250 3 5 100; do
            for tuner in 1 2 3; do
                cmds+=(set-window "$tuner" "$length")
            done
            for tuner in 1 2 3; do
                cmds+=(set-address "$tuner" "$(dead_address "$tuner")")
            done
            for tuner in 1 2 3; do
                cmds+=(set-address "$tuner" "$(unit_address "$tuner")")
            done
        done
        for tuner in 1 2 3; do
            cmds+=(set-window "$tuner" 600)
            add_plain_label_checks "$tuner"
        done
        cmds+=(set-window 1 1 set-window 2 1 set-window 3 1)
        for tuner in 1 2 3; do
            add_label_expectations expect "$tuner" 1
        done
        out=$(drive "${cmds[@]}" 2>&1) || {
            echo "round $round: $out"
            return 1
        }
        for word in "${cmds[@]}"; do
            [[ $word == set-* ]] && commands=$((commands + 1))
        done
        for tuner in 1 2 3; do
            late=$(grep -c "^too late to tell: tuner $tuner " <<<"$out" || true)
            soon[tuner]=$((soon[tuner] + 8 - late))
        done
    done
    echo "$commands window and address commands; plain labels read in time:" \
        "${soon[1]}, ${soon[2]}, ${soon[3]} of $((round * 8)) per pane"
    for tuner in 1 2 3; do
        ((soon[tuner] > 0)) || {
            echo "tuner $tuner: no plain-label check was read soon enough to tell"
            return 1
        }
    done
}

start_display
for unit in 1 2 3; do
    start_unit "$unit" --flood 5000
done
start_monitor
# A unit floods once its pane has polled it. While two floods are shown, the
# poll ticks hardly get through, so each pane is set up while the floods of
# the others go to waste on an address where no unit answers; on its own
# address again a pane takes its unit's flood at once, without a poll.
for tuner in 1 2 3; do
    set_up_pane "$tuner" 2 "$tuner" flooded
    out=$(drive set-address "$tuner" "$(dead_address "$tuner")" 2>&1) || fail "tuner $tuner: $out"
done
cmds=()
for tuner in 1 2 3; do
    cmds+=(set-window "$tuner" 2 set-address "$tuner" "$(unit_address "$tuner")")
    add_label_expectations expect "$tuner" 1
done
out=$(drive "${cmds[@]}" 2>&1) || fail "three floods: $out"
echo "ok: three flooded panes show their units"

start=$(now_ms)
hammer $((start + HAMMER_MS)) >"$work/hammer.log" 2>&1 || fail "hammering: $(cat "$work/hammer.log")"
kill -0 "$monitor_pid" 2>/dev/null || fail "the monitor ended while hammered"
echo "timing: $(cat "$work/hammer.log") on three flooded panes in $(($(now_ms) - start)) ms"
echo "ok: the labels followed the flags through every round"

# The averages of a new window are exactly what the unit sends: the windows
# came through the resets that met reports intact. The flood crowds out most
# frequency answers and, most likely, the answer to the dev_find of the last
# address command, so those fields are left out.
cmds=()
for tuner in 1 2 3; do
    cmds+=(set-window "$tuner" 3)
    add_unit_expectations "$tuner" "$tuner" "no-freq no-info"
    add_label_expectations expect "$tuner" 1
done
out=$(drive "${cmds[@]}" 2>&1) || fail "after the hammering: $out"
echo "ok: each pane shows its own unit after the hammering"

hammer $(($(now_ms) + 5000)) >"$work/hammer.log" 2>&1 &
hammer_pid=$!
sleep 2
exit_monitor
# The hammering fails once the window is gone; it only has to end.
wait "$hammer_pid"
echo "ok: EXIT ends the flooded, hammered program"
