#!/usr/bin/env bash
# Measures the shipped monitor under Wine, side by side in one run, and
# prints a results table (docs/performance.md explains it and keeps the last
# one):
#  - flood capacity of one pane, and of each pane with all three flooded,
#    with the GUI's read round trip meanwhile;
#  - resident memory before, during and after 60 s of flood on all panes;
#  - CPU of the monitor and of the Wine server: no address, three panes
#    polling, three panes flooded;
#  - what an idle receive wait costs under Wine: 1 ms receive time-out
#    against an event-driven wait (bench/wait_prototype.cpp);
#  - latency from a report sent to its text shown;
#  - EXIT to process end, idle and during a flood;
#  - the native link and codec benchmarks.
# bench/receive_bench.sh adds the receive path against a bare program.
# Takes about 12 minutes. It keeps to itself: its own virtual X server, its
# own Wine prefix and units on 127.0.0.11 to 127.0.0.13, so tests may run
# beside it (but they disturb the figures; measure on a quiet machine).
#
# Environment (all optional):
#   QM462_BENCH_NATIVE_DIR, QM462_BENCH_WINDOWS_DIR  build folders
#       (default build/native and build/windows, the presets' folders)
#   QM462_BENCH_NO_BUILD=1  use what is built
#   QM462_BENCH_QUICK=1     short runs, to try the script (figures are rough)
#   QM462_BENCH_OUT         raw logs and results.md (default build/bench)
#   QM462_BENCH_PARTS       which parts to run, of: native prototype monitor
#                           capacity latency exit (default all)
#   QM462_BENCH_RATES, QM462_BENCH_RATES3, QM462_BENCH_RATES_BUSY  flood
#                           rates to step through: one pane, three panes, one
#                           pane beside a busy loop (space-separated)
#   QM462_BENCH_EXIT_RUNS   EXIT runs per state (default 20)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
native=${QM462_BENCH_NATIVE_DIR:-$root/build/native}
windows=${QM462_BENCH_WINDOWS_DIR:-$root/build/windows}
out=${QM462_BENCH_OUT:-$root/build/bench}
units=(127.0.0.11 127.0.0.12 127.0.0.13)

if [ "${QM462_BENCH_QUICK:-0}" = 1 ]; then
    steady=10 after=5 proto_s=5 exit_runs=3 step_s=6 reads=30 latency_s=8 link_s=5
    rates=(1000 5000) rates3=(5000) rates_busy=(5000)
else
    steady=60 after=20 proto_s=30 exit_runs=20 step_s=10 reads=100 latency_s=30 link_s=30
    rates=(1000 5000 20000) rates3=(1000 5000)
    # One pane again while a busy loop keeps the other core from idling:
    # shows how much of the cost is waking idle processors.
    rates_busy=(5000)
fi
[ -n "${QM462_BENCH_RATES:-}" ] && read -r -a rates <<<"$QM462_BENCH_RATES"
[ -n "${QM462_BENCH_RATES3:-}" ] && read -r -a rates3 <<<"$QM462_BENCH_RATES3"
[ -n "${QM462_BENCH_RATES_BUSY:-}" ] && read -r -a rates_busy <<<"$QM462_BENCH_RATES_BUSY"
exit_runs=${QM462_BENCH_EXIT_RUNS:-$exit_runs}
parts=" ${QM462_BENCH_PARTS:-native prototype monitor capacity latency exit} "
flood_rate=5000  # per unit, for memory, CPU and EXIT under flood

bench_name=monitor_bench
source "$root/bench/bench_lib.sh"

bench_prepare "qm462-sim unit_load link_bench codec_bench" "qm462 qm462-drive wait_prototype bare_receiver"

sim=$native/sim/qm462-sim
load=$native/bench/unit_load
exe=$windows/monitor/qm462.exe
driver=$windows/tests/support/driver/qm462-drive.exe
prototype=$windows/bench/wait_prototype.exe
wine_run=$root/scripts/wine-run
for file in "$sim" "$load" "$native/bench/link_bench" "$native/bench/codec_bench" "$exe" "$driver" "$prototype"; do
    [ -e "$file" ] || fail "$file is not built"
done

bench_setup

# --- Native: link stop latency and receive-thread CPU, codec speed.
if has native; then
    log "native link benchmark (${link_s} s of polling)"
    "$native/bench/link_bench" "$sim" "$link_s" 2>&1 | grep -v '^qm462-sim' >"$out/link_bench.txt"
    cat "$out/link_bench.txt"
    log "native codec benchmark"
    "$native/bench/codec_bench" >"$out/codec_bench.txt" 2>&1
    grep -E '^(Benchmark|[A-Z][A-Za-z]+ +[0-9])' "$out/codec_bench.txt"
    {
        echo "### Native (Linux, no Wine): link stop latency, receive-thread CPU, codec"
        echo
        echo '```'
        cat "$out/link_bench.txt"
        grep -E '^(Benchmark|[A-Z][A-Za-z]+ +[0-9])' "$out/codec_bench.txt"
        echo '```'
    } | table native
fi

start_display

# --- The wait prototype: three idle receive threads per kind of wait.
if has prototype; then
    for mode in idle-sleep timeout timeout-wait0 event; do
        log "wait prototype: $mode, ${proto_s} s"
        plog=$out/proto-$mode.log
        "$wine_run" "$prototype" "$mode" 3 "$proto_s" >"$plog" 2>&1 &
        proto_runner=$!
        wait_for_line "$plog" 30 "^ready" || fail "the wait prototype did not start: $(cat "$plog")"
        proto_pid=$(prefix_pid wait_prototype) || fail "cannot find the prototype's process"
        server=$(prefix_pid wineserver) || fail "cannot find the Wine server"
        t0=$(now_ms) p0=$(ticks "$proto_pid") s0=$(ticks "$server") a0=$(machine_ticks)
        wait_for_line "$plog" $((proto_s + 30)) "^done" || fail "the wait prototype did not finish"
        t1=$(now_ms) p1=$(ticks "$proto_pid") s1=$(ticks "$server") a1=$(machine_ticks)
        wait "$proto_runner"
        awk -v p="$((p1 - p0))" -v s="$((s1 - s0))" -v a="$((a1 - a0))" -v ms="$((t1 - t0))" -v clk="$clk" \
            'BEGIN { t = clk * ms / 1000; printf "%.1f %.1f %.1f\n", 100 * p / t, 100 * s / t, 100 * a / t }' \
            >"$out/cpu-proto-$mode"
        cat "$plog"
    done
    {
        echo "### Idle receive wait under Wine: three threads, one silent socket each (percent of one core)"
        echo
        echo "| wait | passes/s per thread | process + Wine server = total | whole machine (2 cores = 200) | datagram to thread awake p50 / max ms | stop to all ended ms |"
        echo "|---|---|---|---|---|---|"
        for mode in idle-sleep timeout timeout-wait0 event; do
            f=$out/proto-$mode.log
            wake="-"
            grep -q '^wake' "$f" && wake="$(kv "$f" p50_ms) / $(kv "$f" max_ms)"
            echo "| $mode | $(kv "$f" passes_per_thread_per_s) | $(cpu_cell "proto-$mode") | $wake | $(kv "$f" all_threads_ended_ms) |"
        done
        echo
    } | table prototype
fi

# --- One monitor: CPU and memory with no address, three panes polling,
# three panes flooded, and after the flood.
if has monitor; then
    log "monitor: no address, ${steady} s"
    : >"$out/rss.tsv"
    start_monitor
    sleep 3
    observe idle "$steady"
    log "monitor: three panes polling three simulators, ${steady} s"
    for address in "${units[@]}"; do
        start_unit_sim "$address"
    done
    set_all_addresses expect 1 sn "SN: QM462-00017" expect 2 sn "SN: QM462-00017" expect 3 sn "SN: QM462-00017"
    sleep 3
    observe polling "$steady"
    stop_helpers
    log "monitor: three panes flooded at ${flood_rate}/s each, ${steady} s"
    for address in "${units[@]}"; do
        start_unit_sim "$address" --flood "$flood_rate"
    done
    set_all_addresses
    observe flood "$steady"
    stop_helpers
    log "monitor: after the flood, ${after} s"
    observe after "$after"
    exit_monitor

    rss_of() {  # phase, which sample (last, max), field 3 = RSS, 4 = HWM: MiB
        awk -v phase="$1" -v which="$2" -v f="${3:-3}" '$1 == phase { last = $f; if ($f > max) max = $f }
            END { printf "%.1f", (which == "last" ? last : max) / 1024 }' "$out/rss.tsv"
    }
    rss_at() {  # phase, second: RSS in MiB
        awk -v phase="$1" -v at="$2" '$1 == phase && $2 == at { printf "%.1f", $3 / 1024 }' "$out/rss.tsv"
    }
    {
        echo "### CPU of the monitor, percent of one core"
        echo
        echo "| state | process + Wine server = total | whole machine (2 cores = 200) |"
        echo "|---|---|---|"
        echo "| no address set (${steady} s) | $(cpu_cell idle) |"
        echo "| three panes polling three units (${steady} s) | $(cpu_cell polling) |"
        echo "| three panes flooded, ${flood_rate}/s each (${steady} s) | $(cpu_cell flood) |"
        echo
        echo "### Memory of the monitor process (resident, MiB; one sample a second)"
        echo
        echo "| when | RSS |"
        echo "|---|---|"
        echo "| no address, end of ${steady} s | $(rss_of idle last) |"
        echo "| three panes polling, end of ${steady} s | $(rss_of polling last) |"
        echo "| flood on three panes, after 5 s / 10 s / $((steady / 2)) s / $steady s | $(rss_at flood 5) / $(rss_at flood 10) / $(rss_at flood $((steady / 2))) / $(rss_of flood last) |"
        echo "| flood, largest sample | $(rss_of flood max) |"
        echo "| flood, growth from 10 s to the end | $(awk '$1 == "flood" && $2 == 10 { a = $3 } $1 == "flood" { b = $3 } END { print b - a }' "$out/rss.tsv") KiB |"
        echo "| ${after} s after the flood | $(rss_of after last) |"
        echo "| peak resident size (VmHWM) at the end | $(rss_of after last 4) |"
        echo
    } | table monitor
fi

# --- Flood capacity: one pane, then all three at once.
step() {  # label, rate, number of panes flooded
    local label=$1 rate=$2 panes=$3 k cmds=()
    for ((k = 0; k < panes; k++)); do
        "$load" --address "${units[k]}" --rate "$rate" --duration "$step_s" --linger 30 >"$out/$label-$rate-$((k + 1)).txt" 2>&1 &
        helpers+=($!)
        wait_for_line "$out/$label-$rate-$((k + 1)).txt" 5 "listening" || fail "unit_load on ${units[k]} did not start"
        cmds+=(set-address $((k + 1)) "${units[k]}")
    done
    drive "${cmds[@]}" sleep 3000 time-reads 1 ch1.rssi "$reads" 40 >"$out/$label-$rate-reads.txt" 2>&1 ||
        fail "reads at $rate/s: $(cat "$out/$label-$rate-reads.txt")"
    for pid in "${helpers[@]}"; do
        wait "$pid"
    done
    helpers=()
}
capacity_rows() {  # label, panes, rates...
    local label=$1 panes=$2 rate k f p50 p99 max offered accepted lost ackp99 drain
    shift 2
    for rate in "$@"; do
        read -r p50 p99 max < <(sed -n 's/^reads [0-9]* p50 \([0-9.]*\) ms p99 \([0-9.]*\) ms max \([0-9.]*\) ms/\1 \2 \3/p' \
            "$out/$label-$rate-reads.txt")
        offered="" accepted="" lost="" ackp99="" drain=""
        for ((k = 1; k <= panes; k++)); do
            f=$out/$label-$rate-$k.txt
            offered+="${offered:+, }$(kv "$f" offered_per_s)"
            accepted+="${accepted:+, }$(kv "$f" accepted_per_s)"
            lost+="${lost:+, }$(kv "$f" lost_pct)"
            ackp99+="${ackp99:+, }$(kv "$f" ack_p99_ms)"
            drain+="${drain:+, }$(kv "$f" drain_s)"
        done
        echo "| $rate | $offered | $accepted | $lost | $ackp99 | $drain | $p50 / $p99 / $max |"
    done
}
if has capacity; then
    start_monitor
    for rate in "${rates[@]}"; do
        log "capacity: one pane flooded at $rate/s"
        step one "$rate" 1
        cat "$out/one-$rate-reads.txt" "$out/one-$rate-1.txt" | grep -v listening
    done
    for rate in "${rates_busy[@]}"; do
        log "capacity: one pane flooded at $rate/s beside a busy loop"
        timeout $((step_s + 60)) sh -c 'while :; do :; done' &
        burner_pid=$!
        step busy "$rate" 1
        kill "$burner_pid"
        wait "$burner_pid" 2>/dev/null
        burner_pid=
        cat "$out/busy-$rate-reads.txt" "$out/busy-$rate-1.txt" | grep -v listening
    done
    for rate in "${rates3[@]}"; do
        log "capacity: three panes flooded at $rate/s each"
        step three "$rate" 3
        cat "$out/three-$rate-reads.txt" "$out/three-$rate-"[123].txt | grep -v listening
    done
    exit_monitor
    header="| offered /s | acknowledged /s | lost % | send to ack p99 ms | backlog s | read round trip p50 / p99 / max ms |"
    {
        echo "### Flood capacity, one pane flooded (the other two idle)"
        echo
        echo "| rate sent /s $header"
        echo "|---|---|---|---|---|---|---|"
        capacity_rows one 1 "${rates[@]}"
        echo
        echo "### The same, while a busy loop keeps the machine's other core from idling"
        echo
        echo "| rate sent /s $header"
        echo "|---|---|---|---|---|---|---|"
        capacity_rows busy 1 "${rates_busy[@]}"
        echo
        echo "### Flood capacity, all three panes flooded at once (per pane 1, 2, 3)"
        echo
        echo "| rate sent /s per pane $header"
        echo "|---|---|---|---|---|---|---|"
        capacity_rows three 3 "${rates3[@]}"
        echo
    } | table capacity
fi

# --- Latency: pane 1 gets 10 reports a second whose sequence number shows
# as channel 1's RSSI (window 1) and channel 4's stereo text; panes 2 and 3
# poll their units as usual. The driver reads both fields in turn and notes
# the wall-clock time of every change.
if has latency; then
    log "latency: ${latency_s} s"
    start_monitor
    start_unit_sim "${units[1]}"
    start_unit_sim "${units[2]}"
    # The unit sends a little longer than the driver watches.
    "$load" --address "${units[0]}" --rate 10 --duration $((latency_s + 6)) --linger 2 \
        --sent-log "$out/latency-sent.txt" >"$out/latency-load.txt" 2>&1 &
    load_pid=$!
    wait_for_line "$out/latency-load.txt" 5 "listening" || fail "unit_load did not start"
    set_all_addresses set-window 1 1 sleep 2000 watch 1 ch1.rssi,ch4.stereo $((latency_s * 1000))
    cp "$out/set.log" "$out/latency-watch.txt"
    wait "$load_pid"
    stop_helpers
    exit_monitor
    latency_of() {  # field: its latencies in ms, one a line
        # A field's first reading is what it showed before the watch began.
        awk -v field="$1" 'NR == FNR { sent[$1] = $2; next }
            $2 == field && seen[$2]++ && ($3 in sent) { printf "%.3f\n", ($1 - sent[$3]) / 1000 }' \
            "$out/latency-sent.txt" "$out/latency-watch.txt"
    }
    latency_of ch1.rssi >"$out/latency-first.txt"
    latency_of ch4.stereo >"$out/latency-last.txt"
    {
        echo "### Latency, report sent to its text shown (ms; 10 reports/s to pane 1, panes 2 and 3 polling)"
        echo
        echo "| text | p50 / p99 / max | samples |"
        echo "|---|---|---|"
        percentiles_row "channel 1 RSSI, the first text a report writes" "$out/latency-first.txt"
        percentiles_row "channel 4 stereo, the last of its 24 texts" "$out/latency-last.txt"
        echo
        echo "Resolution: the driver read the two fields in turn, one round every" \
            "$(sed -n 's/^watched .*, \([0-9.]*\) ms a round/\1/p' "$out/latency-watch.txt") ms." \
            "Report sent to its acknowledgement received (receive thread only, no display):" \
            "$(kv "$out/latency-load.txt" ack_p50_ms) ms p50, $(kv "$out/latency-load.txt" ack_p99_ms) ms p99."
        echo
    } | table latency
fi

# --- EXIT to process end.
exit_run() {  # log file, driver commands before EXIT
    local file=$1 waiter
    shift
    drive wait-window "$@" exit-app >"$file" 2>&1 &
    waiter=$!
    wait_for_line "$file" 30 "waiting for the main window" || fail "the driver did not start"
    "$wine_run" "$exe" >>"$out/monitor.log" 2>&1 &
    monitor_pid=$!
    wait "$waiter" || fail "EXIT run: $(cat "$file")"
    wait "$monitor_pid"
    monitor_pid=
    # Process end, then window hidden, in ms after EXIT.
    echo "$(sed -n 's/^process ended \([0-9]*\) ms after EXIT/\1/p' "$file")" \
        "$(sed -n 's/^window hidden \([0-9]*\) ms after EXIT/\1/p' "$file")"
}
median_max() {  # file, column
    awk -v c="$2" '{ print $c }' "$1" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) printf "%s / %s", v[int((NR + 1) / 2)], v[NR] }'
}
if has exit; then
    log "EXIT: $exit_runs runs idle"
    for ((i = 1; i <= exit_runs; i++)); do
        exit_run "$out/exit-idle-$i.log" sleep 1000
    done >"$out/exit-idle.txt"
    log "EXIT: $exit_runs runs, three panes flooded at ${flood_rate}/s each"
    for address in "${units[@]}"; do
        start_unit_sim "$address" --flood "$flood_rate"
    done
    for ((i = 1; i <= exit_runs; i++)); do
        exit_run "$out/exit-flood-$i.log" set-address 1 "${units[0]}" set-address 2 "${units[1]}" \
            set-address 3 "${units[2]}" sleep 2000
    done >"$out/exit-flood.txt"
    stop_helpers
    {
        echo "### EXIT to process end (ms)"
        echo
        echo "| state | process ended, median / max | window hidden, median / max | every run (process ended) |"
        echo "|---|---|---|---|"
        for state in idle flood; do
            label="idle"
            [ "$state" = flood ] && label="three panes flooded, ${flood_rate}/s each"
            echo "| $label ($exit_runs runs) | $(median_max "$out/exit-$state.txt" 1) |" \
                "$(median_max "$out/exit-$state.txt" 2) | $(awk '{ printf "%s ", $1 }' "$out/exit-$state.txt")|"
        done
        echo
    } | table exit
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/conditions.txt"

{
    echo '```'
    cat "$out/conditions.txt"
    echo '```'
    echo
    for part in capacity monitor latency exit prototype native; do
        [ -f "$out/table-$part.md" ] && cat "$out/table-$part.md"
    done
} >"$results"
echo
cat "$results"
