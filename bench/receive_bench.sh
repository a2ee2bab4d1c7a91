#!/usr/bin/env bash
# Measures the monitor's receive path under Wine against the platform's limit
# (bench/bare_receiver.cpp, a Windows program that only receives and
# acknowledges), in one run, same Wine prefix:
#  - share: one pane flooded with fm_quality reports for a few seconds at each
#    rate; acknowledged share of the monitor beside that of the bare program,
#    the two in turn, a few trials a rate (this machine's load drifts); and
#    the monitor's lost sends: the gaps in the identifiers the unit received
#    while the pane polled it and acknowledged the flood (target 0);
#  - pairs: a report and, right behind it, an fm_freq, a few pairs a second;
#    time from sending the fm_freq to its acknowledgement, for the monitor and
#    for the bare program.
# CPU, memory, EXIT and the GUI's round trip during a flood are taken by
# bench/monitor_bench.sh (parts monitor, capacity, exit). Takes about 4
# minutes; docs/performance.md explains the figures and keeps the last ones.
#
# Environment (all optional):
#   QM462_BENCH_NATIVE_DIR, QM462_BENCH_WINDOWS_DIR  build folders
#   QM462_BENCH_NO_BUILD=1      use what is built
#   QM462_BENCH_OUT             raw logs and results.md (default build/bench-receive)
#   QM462_BENCH_PARTS           of: share pairs (default both)
#   QM462_BENCH_SHARE_RATES     flood rates, reports/s (default 1000 5000 20000)
#   QM462_BENCH_SHARE_S         seconds of flood per trial (default 5)
#   QM462_BENCH_SHARE_TRIALS    trials per rate, each bare and monitor (default 3)
#   QM462_BENCH_PAIRS_S         seconds of pairs, 5 a second (default 30)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
native=${QM462_BENCH_NATIVE_DIR:-$root/build/native}
windows=${QM462_BENCH_WINDOWS_DIR:-$root/build/windows}
out=${QM462_BENCH_OUT:-$root/build/bench-receive}
units=(127.0.0.11 127.0.0.12 127.0.0.13)
bare_unit=127.0.0.14  # the bare program's own unit, so the two never mix
parts=" ${QM462_BENCH_PARTS:-share pairs} "
read -r -a share_rates <<<"${QM462_BENCH_SHARE_RATES:-1000 5000 20000}"
share_s=${QM462_BENCH_SHARE_S:-5}
share_trials=${QM462_BENCH_SHARE_TRIALS:-3}
pairs_s=${QM462_BENCH_PAIRS_S:-30}
pairs_rate=5

bench_name=receive_bench
source "$root/bench/bench_lib.sh"

bench_prepare "qm462-sim unit_load" "qm462 qm462-drive bare_receiver"
sim=$native/sim/qm462-sim
load=$native/bench/unit_load
exe=$windows/monitor/qm462.exe
driver=$windows/tests/support/driver/qm462-drive.exe
bare=$windows/bench/bare_receiver.exe
wine_run=$root/scripts/wine-run
for file in "$sim" "$load" "$exe" "$driver" "$bare"; do
    [ -e "$file" ] || fail "$file is not built"
done

bench_setup
start_display

loadavg() {
    cut -d' ' -f1 /proc/loadavg
}

start_load() {  # log file, address, unit_load options...
    local file=$1 address=$2
    shift 2
    # A large receive buffer: what the unit's socket drops (rx_drops) would
    # otherwise look like the monitor's lost sends.
    "$load" --address "$address" --linger 5 --rcvbuf 16777216 "$@" >"$file" 2>&1 &
    helpers+=($!)
    wait_for_line "$file" 5 "listening" || fail "unit_load on $address did not start"
}

wait_helpers() {
    local pid
    for pid in "${helpers[@]}"; do
        wait "$pid"
    done
    helpers=()
}

# Ticks of the process's main thread (the monitor's GUI thread) and of all
# its other threads (its receive threads and Wine's own), and of the Wine server.
thread_ticks() {  # pid
    local task main=0 other=0 t
    for task in /proc/"$1"/task/*; do
        t=$(ticks "${task#/proc/}") || continue
        if [ "${task##*/}" = "$1" ]; then main=$((main + t)); else other=$((other + t)); fi
    done
    echo "$main $other $(ticks "$server")"
}

# CPU over a run, percent of one core: main thread, other threads, Wine server.
cpu_since() {  # pid, ticks from thread_ticks, start ms
    local now
    now=$(thread_ticks "$1")
    awk -v a="$2" -v b="$now" -v ms="$(($(now_ms) - $3))" -v clk="$clk" 'BEGIN {
        split(a, x, " "); split(b, y, " "); t = clk * ms / 1000
        printf "main=%.1f other=%.1f total=%.1f server=%.1f\n", 100 * (y[1] - x[1]) / t, 100 * (y[2] - x[2]) / t,
            100 * (y[1] + y[2] - x[1] - x[2]) / t, 100 * (y[3] - x[3]) / t }'
}

# The bare program against its own unit: SECONDS of receiving, then its
# counts. unit_load stops by itself once no acknowledgement came for 1 s,
# before the bare program's SECONDS are over: its CPU is read then.
bare_run() {  # label, seconds, unit_load options...
    local label=$1 seconds=$2 runner pid t0 ms0
    shift 2
    start_load "$out/$label-load.txt" "$bare_unit" "$@"
    "$wine_run" "$bare" "$bare_unit" "$seconds" >"$out/$label-bare.txt" 2>&1 &
    runner=$!
    wait_for_line "$out/$label-bare.txt" 30 "^ready" || fail "bare_receiver: $(cat "$out/$label-bare.txt")"
    pid=$(prefix_pid bare_receiver) || fail "cannot find the bare program's process"
    server=$(prefix_pid wineserver) || fail "cannot find the Wine server"
    t0=$(thread_ticks "$pid") ms0=$(now_ms)
    wait_helpers
    cpu_since "$pid" "$t0" "$ms0" >>"$out/$label-load.txt"
    wait "$runner" || fail "bare_receiver: $(cat "$out/$label-bare.txt")"
}

# The monitor's pane 1 against unit_load. The driver only sets the address:
# reading the GUI meanwhile would take processor time from the monitor that
# the bare program has to itself (monitor_bench.sh times the reads).
monitor_run() {  # label, unit_load options...
    local label=$1
    shift
    local t0 ms0
    start_load "$out/$label-load.txt" "${units[0]}" "$@"
    t0=$(thread_ticks "$mon") ms0=$(now_ms)
    drive set-address 1 "${units[0]}" >"$out/$label-set.txt" 2>&1 || fail "$label: $(cat "$out/$label-set.txt")"
    wait_helpers
    cpu_since "$mon" "$t0" "$ms0" >>"$out/$label-load.txt"
}

# One row: offered and acknowledged by the bare program and by the monitor,
# their shares and the monitor's share relative to the bare program's.
share_row() {  # rate, trial label, bare reports, bare acks, monitor reports, monitor acks, rest of the row
    awk -v rate="$1" -v trial="$2" -v br="$3" -v ba="$4" -v mr="$5" -v ma="$6" -v rest="$7" 'BEGIN {
        bs = br ? 100 * ba / br : 0; ms = mr ? 100 * ma / mr : 0
        printf "| %s | %s | %d, %d (%.1f %%) | %d, %d (%.1f %%) | **%.1f %%** | %s |\n",
            rate, trial, br, ba, bs, mr, ma, ms, bs ? 100 * ms / bs : 0, rest }'
}

if has share; then
    start_monitor
    for rate in "${share_rates[@]}"; do
        for ((t = 1; t <= share_trials; t++)); do
            echo "$rate $t $(loadavg)" >>"$out/share-loadavg.txt"
            # Alternate who goes first, so that a drift in the machine's load
            # does not always favour the same one.
            order=(bare monitor)
            ((t % 2 == 0)) && order=(monitor bare)
            for who in "${order[@]}"; do
                log "share: $who, $rate/s for ${share_s} s (trial $t)"
                if [ "$who" = bare ]; then
                    bare_run "bare-$rate-$t" $((share_s + 3)) --rate "$rate" --duration "$share_s"
                else
                    monitor_run "monitor-$rate-$t" --rate "$rate" --duration "$share_s"
                fi
                grep -v listening "$out/$who-$rate-$t-load.txt"
            done
            sed -i "\$s/\$/ $(loadavg)/" "$out/share-loadavg.txt"
        done
    done
    exit_monitor
    {
        echo "### Acknowledged share, one pane flooded for ${share_s} s ($share_trials trials a rate, bare program and monitor in turn)"
        echo
        echo "| rate /s | trial | bare: offered, acked (%) | monitor: offered, acked (%) | monitor / bare | monitor send to ack p50 / p99 ms | CPU % bare: process + server | CPU % monitor: GUI thread + receive + server | monitor's datagrams at the unit: received, lost (gaps), repeated acks, unit's drops | load before / after |"
        echo "|---|---|---|---|---|---|---|---|---|---|"
        for rate in "${share_rates[@]}"; do
            sums=(0 0 0 0)
            for ((t = 1; t <= share_trials; t++)); do
                b=$out/bare-$rate-$t-load.txt m=$out/monitor-$rate-$t-load.txt
                counts=("$(kv "$b" reports)" "$(kv "$b" acks)" "$(kv "$m" reports)" "$(kv "$m" acks)")
                for k in 0 1 2 3; do
                    sums[k]=$((sums[k] + ${counts[k]:-0}))
                done
                loads=$(awk -v r="$rate" -v t="$t" '$1 == r && $2 == t { print $3 " / " $4 }' "$out/share-loadavg.txt")
                cpu="$(kv "$b" total) + $(kv "$b" server) | $(kv "$m" main) + $(kv "$m" other) + $(kv "$m" server)"
                sends="$(kv "$m" ids), **$(kv "$m" id_gaps)**, $(kv "$m" dup_acks), $(kv "$m" rx_drops)"
                share_row "$rate" "$t" "${counts[@]}" "$(kv "$m" ack_p50_ms) / $(kv "$m" ack_p99_ms) | $cpu | $sends | $loads"
            done
            share_row "$rate" "all" "${sums[@]}" " | | | | "
        done
        echo
    } | table share
fi

if has pairs; then
    start_monitor
    echo "$(loadavg)" >"$out/pairs-loadavg.txt"
    log "pairs: bare program, $pairs_rate pairs/s for ${pairs_s} s"
    bare_run pairs-bare "$((pairs_s + 3))" --pairs "$pairs_rate" --duration "$pairs_s"
    log "pairs: monitor, $pairs_rate pairs/s for ${pairs_s} s"
    monitor_run pairs-monitor --pairs "$pairs_rate" --duration "$pairs_s"
    echo "$(loadavg)" >>"$out/pairs-loadavg.txt"
    exit_monitor
    cat "$out/pairs-bare-load.txt" "$out/pairs-monitor-load.txt" | grep -v listening
    {
        echo "### Acknowledgement of an fm_freq sent right behind an fm_quality ($pairs_rate pairs/s, ${pairs_s} s; load $(paste -sd/ "$out/pairs-loadavg.txt"))"
        echo
        echo "| receiver | pairs acked / sent | fm_freq send to ack p50 / p99 / max ms | the report: send to ack p50 / p99 ms |"
        echo "|---|---|---|---|"
        for who in bare monitor; do
            f=$out/pairs-$who-load.txt
            echo "| $who | $(kv "$f" pair_acks) / $(kv "$f" pairs) | **$(kv "$f" pair_ack_p50_ms) / $(kv "$f" pair_ack_p99_ms)** / $(kv "$f" pair_ack_max_ms) | $(kv "$f" ack_p50_ms) / $(kv "$f" ack_p99_ms) |"
        done
        echo
    } | table pairs
fi

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/conditions.txt"
{
    echo '```'
    cat "$out/conditions.txt"
    echo '```'
    echo
    for part in share pairs; do
        [ -f "$out/table-$part.md" ] && cat "$out/table-$part.md"
    done
} >"$results"
echo
cat "$results"
