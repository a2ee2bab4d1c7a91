#!/usr/bin/env bash
# Measures the monitor's receive path under Wine against the platform's limit
# (bench/bare_receiver.cpp, a Windows program that only receives and
# acknowledges), in one run, same Wine prefix:
#  - share: one pane flooded with fm_quality reports for a few seconds at each
#    rate; acknowledged share of the monitor beside that of the bare program;
#  - pairs: a report and, right behind it, an fm_freq, a few pairs a second;
#    time from sending the fm_freq to its acknowledgement, for the monitor and
#    for the bare program.
# CPU, memory, EXIT and the GUI's round trip during a flood are taken by
# bench/monitor_bench.sh (parts monitor, capacity, exit). Takes about 3
# minutes; docs/performance.md explains the figures and keeps the last ones.
#
# Environment (all optional):
#   QM462_BENCH_NATIVE_DIR, QM462_BENCH_WINDOWS_DIR  build folders
#   QM462_BENCH_NO_BUILD=1      use what is built
#   QM462_BENCH_OUT             raw logs and results.md (default build/bench-receive)
#   QM462_BENCH_PARTS           of: share pairs (default both)
#   QM462_BENCH_SHARE_RATES     flood rates, reports/s (default 1000 5000 20000)
#   QM462_BENCH_SHARE_S         seconds of flood per rate (default 5)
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
pairs_s=${QM462_BENCH_PAIRS_S:-30}
pairs_rate=5

bench_name=receive_bench
source "$root/bench/bench_lib.sh"

for tool in cmake Xvfb wine wineserver awk; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
if [ "${QM462_BENCH_NO_BUILD:-0}" != 1 ]; then
    { cmake --preset native -B "$native" >/dev/null &&
        cmake --build "$native" --target qm462-sim unit_load; } || fail "native build failed"
    { cmake --preset windows -B "$windows" >/dev/null &&
        cmake --build "$windows" --target qm462 qm462-drive bare_receiver; } || fail "Windows build failed"
fi
sim=$native/tools/sim/qm462-sim
load=$native/bench/unit_load
exe=$windows/app/qm462.exe
driver=$windows/tools/driver/qm462-drive.exe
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
    "$load" --address "$address" --linger 5 "$@" >"$file" 2>&1 &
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

# The bare program against its own unit: SECONDS of receiving, then its
# counts. unit_load stops by itself once no acknowledgement came for 1 s.
bare_run() {  # label, seconds, unit_load options...
    local label=$1 seconds=$2
    shift 2
    start_load "$out/$label-load.txt" "$bare_unit" "$@"
    "$wine_run" "$bare" "$bare_unit" "$seconds" >"$out/$label-bare.txt" 2>&1 || fail "bare_receiver: $(cat "$out/$label-bare.txt")"
    wait_helpers
}

# The monitor's pane 1 against unit_load; the driver times reads of the GUI
# meanwhile, which shows that the flood does not starve the GUI thread.
monitor_run() {  # label, reads, unit_load options...
    local label=$1 reads=$2
    shift 2
    start_load "$out/$label-load.txt" "${units[0]}" "$@"
    drive set-address 1 "${units[0]}" sleep 500 time-reads 1 ch1.rssi "$reads" 40 >"$out/$label-reads.txt" 2>&1 ||
        fail "$label: $(cat "$out/$label-reads.txt")"
    wait_helpers
}

reads_cell() {  # label: read round trip p50 / p99 / max
    sed -n 's/^reads [0-9]* p50 \([0-9.]*\) ms p99 \([0-9.]*\) ms max \([0-9.]*\) ms/\1 \/ \2 \/ \3/p' "$out/$1-reads.txt"
}

if has share; then
    start_monitor
    for rate in "${share_rates[@]}"; do
        echo "$rate $(loadavg)" >>"$out/share-load-before.txt"
        log "share: bare program, $rate/s for ${share_s} s"
        bare_run "bare-$rate" $((share_s + 3)) --rate "$rate" --duration "$share_s"
        log "share: monitor, $rate/s for ${share_s} s"
        monitor_run "monitor-$rate" $((share_s * 25 - 20)) --rate "$rate" --duration "$share_s"
        echo "$rate $(loadavg)" >>"$out/share-load-after.txt"
        cat "$out/bare-$rate-load.txt" "$out/monitor-$rate-load.txt" "$out/monitor-$rate-reads.txt" | grep -v listening
    done
    exit_monitor
    {
        echo "### Acknowledged share, one pane flooded for ${share_s} s (bare program, then the monitor)"
        echo
        echo "| rate /s | bare: offered, acked (%) | monitor: offered, acked (%) | monitor / bare | monitor send to ack p50 / p99 ms | GUI read p50 / p99 / max ms | load before / after |"
        echo "|---|---|---|---|---|---|---|"
        for rate in "${share_rates[@]}"; do
            b=$out/bare-$rate-load.txt m=$out/monitor-$rate-load.txt
            awk -v rate="$rate" -v br="$(kv "$b" reports)" -v ba="$(kv "$b" acks)" -v mr="$(kv "$m" reports)" \
                -v ma="$(kv "$m" acks)" -v mp50="$(kv "$m" ack_p50_ms)" -v mp99="$(kv "$m" ack_p99_ms)" \
                -v reads="$(reads_cell "monitor-$rate")" \
                -v l0="$(awk -v r="$rate" '$1 == r { print $2 }' "$out/share-load-before.txt")" \
                -v l1="$(awk -v r="$rate" '$1 == r { print $2 }' "$out/share-load-after.txt")" 'BEGIN {
                    bs = br ? 100 * ba / br : 0; ms = mr ? 100 * ma / mr : 0
                    printf "| %s | %d, %d (%.1f %%) | %d, %d (%.1f %%) | **%.1f %%** | %s / %s | %s | %s / %s |\n",
                        rate, br, ba, bs, mr, ma, ms, bs ? 100 * ms / bs : 0, mp50, mp99, reads, l0, l1 }'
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
    monitor_run pairs-monitor "$((pairs_s * 25 - 20))" --pairs "$pairs_rate" --duration "$pairs_s"
    echo "$(loadavg)" >>"$out/pairs-loadavg.txt"
    exit_monitor
    cat "$out/pairs-bare-load.txt" "$out/pairs-monitor-load.txt" | grep -v listening
    {
        echo "### Acknowledgement of an fm_freq sent right behind an fm_quality ($pairs_rate pairs/s, ${pairs_s} s; load $(paste -sd/ "$out/pairs-loadavg.txt"))"
        echo
        echo "| receiver | pairs acked / sent | fm_freq send to ack p50 / p99 / max ms | the report: send to ack p50 / p99 ms | GUI read p50 / p99 / max ms |"
        echo "|---|---|---|---|---|"
        for who in bare monitor; do
            f=$out/pairs-$who-load.txt
            reads=-
            [ "$who" = monitor ] && reads=$(reads_cell pairs-monitor)
            echo "| $who | $(kv "$f" pair_acks) / $(kv "$f" pairs) | **$(kv "$f" pair_ack_p50_ms) / $(kv "$f" pair_ack_p99_ms)** / $(kv "$f" pair_ack_max_ms) | $(kv "$f" ack_p50_ms) / $(kv "$f" ack_p99_ms) | $reads |"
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
