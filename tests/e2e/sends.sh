#!/usr/bin/env bash
# Every datagram the monitor sends arrives: three units are polled while one
# of them floods its pane at 5000 reports a second for 10 s. Each unit must see
# the monitor's identifiers gap-free and in order, and each of its datagrams
# acknowledged at most once; so every report the monitor took was
# acknowledged exactly once. The units (bench/unit_load) get a large receive
# buffer and read their socket's drop counter: a gap they see is the monitor's.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

: "${QM462_UNIT_LOAD:?}"
[ -x "$QM462_UNIT_LOAD" ] ||
    skip "the native unit $QM462_UNIT_LOAD is not built (cmake --build --preset native --target unit_load)"

load_pids=()
# Starts a unit on 127.40.0.$1; further arguments go to unit_load.
start_load() {
    local n=$1
    shift
    "$QM462_UNIT_LOAD" --address "127.40.0.$n" --linger 20 --rcvbuf 16777216 "$@" >"$work/load-$n.log" 2>&1 &
    load_pids[n]=$!
    sim_pids+=($!)
    wait_for_line "$work/load-$n.log" 5 "listening on" || fail "unit $n did not start"
}

start_display
# Units 1 and 2 answer polls for 16 s; unit 3 floods for 10 s. Each counts from
# the first request it gets.
start_load 1 --rate 0 --duration 16
start_load 2 --rate 0 --duration 16
start_load 3 --rate 5000 --duration 10
start_monitor

for n in 1 2 3; do
    out=$(drive set-window "$n" 10 set-address "$n" "127.40.0.$n" expect "$n" sn "SN: LOAD-1" 2>&1) ||
        fail "tuner $n with unit $n: $out"
done
echo "ok: three panes talk to their units, one of them flooded"

# Each unit ends by itself a second after the last acknowledgement of a report.
for n in 1 2 3; do
    for ((i = 0; i < 600; i++)); do
        kill -0 "${load_pids[n]}" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "${load_pids[n]}" 2>/dev/null && fail "unit $n did not end within 60 s"
    wait "${load_pids[n]}" || fail "unit $n ended with an error"
done

# The number after KEY= in a summary line.
value() {
    sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"
}
for n in 1 2 3; do
    summary=$(grep '^ids=' "$work/load-$n.log") || fail "unit $n printed no summary"
    reports=$(grep '^offered' "$work/load-$n.log")
    echo "unit $n: $reports"
    echo "unit $n: $summary"
    [ "$(value rx_drops "$summary")" = 0 ] ||
        fail "unit $n's own socket dropped datagrams: the run cannot judge the monitor"
    [ "$(value ids "$summary")" -ge 20 ] || fail "unit $n heard too little from the monitor to judge it"
    [ "$(value acks "$reports")" -ge 10 ] || fail "unit $n's reports were not acknowledged"
    for key in id_gaps id_disorder dup_acks; do
        [ "$(value $key "$summary")" = 0 ] ||
            fail "unit $n: $key=$(value $key "$summary"): the monitor lost or repeated datagrams"
    done
    [ "$(value stray_acks "$reports")" = 0 ] || fail "unit $n: acknowledgements of reports it never sent"
done
echo "ok: every unit saw the monitor's identifiers gap-free, each report acknowledged once"

exit_monitor
