#!/usr/bin/env bash
# qm462-board with a line going and many browsers on its live page: simulated
# units on several qm462-watch processes that write their live rows into one
# store, the board on that store, and bench/sse_clients holding the event
# streams. Samples the board's CPU (utime + stime over the clients' run), its
# resident memory every few seconds and its threads; sse_clients gives the delay
# from each report at a watch to its event at the clients. Prints one summary.
#
# Environment (all optional):
#   QM462_BENCH_STORE      "sqlite" (default: a fresh file in the output folder)
#                          or a postgresql:// URL (migrated first; run under
#                          pg_virtualenv -t)
#   QM462_BENCH_UNITS      units (default 64), on NET.0.2 and up
#   QM462_BENCH_WATCHES    watches the units are shared among (default 4)
#   QM462_BENCH_CLIENTS    event streams (default 200)
#   QM462_BENCH_SECONDS    how long the clients listen (default 60)
#   QM462_BENCH_NET        the first two parts of the units' addresses (default 127.24)
#   QM462_BENCH_NATIVE_DIR build folder (default build/native)
#   QM462_BENCH_NO_BUILD=1 use what is built
#   QM462_BENCH_OUT        logs (default build/bench/board)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
native=${QM462_BENCH_NATIVE_DIR:-$root/build/native}
out=${QM462_BENCH_OUT:-$root/build/bench/board}
count=${QM462_BENCH_UNITS:-64}
watches=${QM462_BENCH_WATCHES:-4}
clients=${QM462_BENCH_CLIENTS:-200}
seconds=${QM462_BENCH_SECONDS:-60}
net=${QM462_BENCH_NET:-127.24}
store=${QM462_BENCH_STORE:-sqlite}
bench_name=board_bench
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"

[ "$count" -ge "$watches" ] || fail "fewer units ($count) than watches ($watches)"
if [ "${QM462_BENCH_NO_BUILD:-0}" != 1 ]; then
    { cmake --preset native >/dev/null &&
        cmake --build --preset native --target qm462-sim qm462-watch qm462-board qm462-results sse_clients; } ||
        fail "build failed"
fi
rm -rf "$out" && mkdir -p "$out"
case $store in
    sqlite) kind=SQLite store=$out/results.sqlite ;;
    postgres://* | postgresql://*)
        kind=PostgreSQL
        "$native/results/cli/qm462-results" --store "$store" migrate >"$out/migrate.log" 2>&1 ||
            fail "migrating $store: $(cat "$out/migrate.log")"
        ;;
    *) fail "QM462_BENCH_STORE: \"sqlite\" or a postgresql:// URL, not $store" ;;
esac

pids=()
stop_all() {
    local pid
    for pid in "${pids[@]}"; do
        kill -INT "$pid" 2>/dev/null
    done
    wait "${pids[@]}" 2>/dev/null
}
trap stop_all EXIT

units=()
for i in $(seq 1 "$count"); do
    address=$net.$((i / 250)).$((i % 250 + 1))
    units+=("$address")
    "$native/sim/qm462-sim" --address "$address" --unit-id "BOARD-$i" --seed "$i" --quiet >"$out/sim-$i.log" 2>&1 &
    pids+=($!)
done
sleep 1

# The watches outlast the clients; the first makes an SQLite store before the others open it.
per=$((count / watches))
for w in $(seq 1 "$watches"); do
    first=$(((w - 1) * per))
    [ "$w" -lt "$watches" ] && n=$per || n=$((count - first))
    "$native/watch/qm462-watch" --duration $((seconds + 30)) --quiet --station "line-$w" --store "$store" \
        --outbox "$out/outbox-$w" "${units[@]:first:n}" >"$out/watch-$w.log" 2>&1 &
    pids+=($!)
    if [ "$w" = 1 ] && [ "$kind" = SQLite ]; then
        for ((t = 0; t < 100; t++)); do
            [ -s "$store" ] && break
            sleep 0.1
        done
        sleep 1
    fi
done

"$native/board/qm462-board" --store "$store" --listen 127.0.0.1:0 --max-event-streams $((clients + 16)) \
    >"$out/board.log" 2>&1 &
board=$!
pids+=("$board")
wait_for_line "$out/board.log" 10 "serving http" || fail "the board did not start: $(cat "$out/board.log")"
port=$(sed -nE 's|.*serving http://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$out/board.log")
sleep 3  # every watch's first rows in the store

clk=$(getconf CLK_TCK)
threads_before=$(ls "/proc/$board/task" | wc -l)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$native/bench/sse_clients" --port "$port" --clients "$clients" --seconds "$seconds" >"$out/clients.txt" \
    2>"$out/clients.err" &
clients_pid=$!
t0=$(now_ms) b0=$(ticks "$board") m0=$(machine_ticks)
rss=() threads_max=0
while kill -0 "$clients_pid" 2>/dev/null; do
    rss+=("$(status_kb "$board" VmRSS)")
    n=$(ls "/proc/$board/task" 2>/dev/null | wc -l)
    [ "$n" -le "$threads_max" ] || threads_max=$n
    for ((t = 0; t < 50; t++)); do
        kill -0 "$clients_pid" 2>/dev/null || break
        sleep 0.1
    done
done
t1=$(now_ms) b1=$(ticks "$board") m1=$(machine_ticks)
wait "$clients_pid"
clients_status=$?
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
rss+=("$(status_kb "$board" VmRSS)")
hwm=$(status_kb "$board" VmHWM)
kill -0 "$board" 2>/dev/null && board_alive=yes || board_alive="no: $(cat "$out/board.log")"

stop_all
trap - EXIT

cpu=$(awk -v t="$((b1 - b0))" -v ms="$((t1 - t0))" -v clk="$clk" 'BEGIN { printf "%.2f", 100 * t / (clk * ms / 1000) }')
machine=$(awk -v t="$((m1 - m0))" -v ms="$((t1 - t0))" -v clk="$clk" 'BEGIN { printf "%.0f", 100 * t / (clk * ms / 1000) }')
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
rss_max=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
field() { sed -nE "s/^$1: p50 ([0-9]+) p99 ([0-9]+) max ([0-9]+) ms \(([0-9]+)\)/\\$2/p" "$out/clients.txt"; }

echo "store: $kind; $count units on $watches watches; $clients clients for ${seconds} s; commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' with local changes')"
echo "load average: before $load_before, after $load_after; the whole machine busy ${machine} % of one core (of $(nproc) cores)"
echo "board: CPU ${cpu} % of a core ($((b1 - b0)) ticks in $((t1 - t0)) ms); threads ${threads_before} before the clients, at most ${threads_max} with them; still running: $board_alive"
echo "board resident: first $(mib "${rss[0]}") MiB, last $(mib "${rss[-1]}") MiB, max $(mib "$rss_max") MiB (peak $(mib "$hwm") MiB), ${#rss[@]} samples"
echo "board resident every 5 s (MiB): $(for k in "${rss[@]}"; do mib "$k"; echo -n ' '; done)"
sed 's/^/clients: /' "$out/clients.txt"
echo
echo "| store | report to client p50 / p99 / max | board CPU | board resident first / last / max | threads | clients failed / dropped | events per client (median) |"
echo "|---|---|---|---|---|---|---|"
echo "| $kind | $(field 'report to client' 1) / $(field 'report to client' 2) / $(field 'report to client' 3) ms | ${cpu} % | $(mib "${rss[0]}") / $(mib "${rss[-1]}") / $(mib "$rss_max") MiB | $threads_max | $(sed -nE 's/^clients: [0-9]+, failed ([0-9]+), dropped ([0-9]+).*/\1 \/ \2/p' "$out/clients.txt") | $(sed -nE 's/.*events per client: min [0-9]+ median ([0-9]+).*/\1/p' "$out/clients.txt") |"
[ "$clients_status" = 0 ] || fail "sse_clients: exit status $clients_status: $(cat "$out/clients.err")"
[ "$board_alive" = yes ] || fail "the board stopped during the run"
