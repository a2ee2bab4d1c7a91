#!/usr/bin/env bash
# The board's page loaded for the first time on a large store (year_store
# makes one): a fresh qm462-board each trial, then the requests the page makes
# when it opens (all at once, as the browser sends them), the ones its period
# buttons and its unit search make, and then each alone on the now warm board.
# Times are curl's request-to-last-byte on loopback: the board's time for the
# answer, its wait for the store's one query thread included. Prints a
# Markdown table (milliseconds, median and maximum of the trials).
#
# Usage: bench/first_load.sh STORE [TRIALS]      STORE: SQLite file or postgresql:// URL
# Environment: QM462_BENCH_NATIVE_DIR (default build/native), QM462_BENCH_OUT
# (default build/bench/first-load), QM462_BENCH_SERIAL (the unit searched for)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
store=${1:?usage: bench/first_load.sh STORE [TRIALS]}
trials=${2:-3}
native=${QM462_BENCH_NATIVE_DIR:-$root/build/native}
out=${QM462_BENCH_OUT:-$root/build/bench/first-load}
serial=${QM462_BENCH_SERIAL:-QM462-1800000}
bench_name=first_load
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"
command -v curl >/dev/null || fail "curl is not installed"
mkdir -p "$out" && rm -f "$out"/*.tsv "$out"/*.log "$out"/*.json

board_pid=
stop_board() {
    [ -z "$board_pid" ] && return
    kill -INT "$board_pid" 2>/dev/null
    wait "$board_pid" 2>/dev/null
    board_pid=
}
trap stop_board EXIT

# GET $2 as request $1 of the trial: its time in ms to times.tsv, its body to a file; fails on an error status.
get() {
    local name=$1 path=$2 result
    result=$(curl -sS -o "$out/$name.json" -w '%{http_code} %{time_total}' "http://127.0.0.1:$port$path") ||
        fail "GET $path: curl failed"
    [ "${result%% *}" = 200 ] || fail "GET $path: status ${result%% *}: $(head -c 300 "$out/$name.json")"
    echo "$name $(awk -v s="${result#* }" 'BEGIN { printf "%.1f", s * 1000 }')" >>"$out/times-$trial.tsv"
}

# The requests given as NAME=PATH, all at once; then the time until the last answer as $1.
together() {
    local label=$1 started pids=() request
    shift
    started=$(now_ms)
    for request in "$@"; do
        get "${request%%=*}" "${request#*=}" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || exit 1
    done
    echo "$label $(($(now_ms) - started))" >>"$out/times-$trial.tsv"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for trial in $(seq 1 "$trials"); do
    "$native/board/qm462-board" --store "$store" --listen 127.0.0.1:0 >"$out/board-$trial.log" 2>&1 &
    board_pid=$!
    wait_for_line "$out/board-$trial.log" 30 "serving http" || fail "the board did not start: $(cat "$out/board-$trial.log")"
    port=$(sed -nE 's|.*serving http://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$out/board-$trial.log")

    # The page opens: its files, then the live rows and today's figures with the 30 days' capability,
    # then the charts of the first capability figure.
    together "page:files" html=/ js=/app.js css=/app.css
    opened=$(now_ms)
    together "page:figures" live=/api/live yield-today="/api/yield?period=today" \
        pareto-today="/api/pareto?period=today" capability-30d="/api/capability?period=30d"
    get capability-rssi-1 "/api/capability?period=30d&measure=rssi&channel=1"
    echo "page:all $(($(now_ms) - opened))" >>"$out/times-$trial.tsv"
    together "page:7-days" yield-7d="/api/yield?period=7d" pareto-7d="/api/pareto?period=7d"
    together "page:30-days" yield-30d="/api/yield?period=30d" pareto-30d="/api/pareto?period=30d"
    get units "/api/units?serial=$serial"
    run=$(grep -oE '"run_id":"[^"]+"' "$out/units.json" | head -1 | cut -d'"' -f4)
    [ -n "$run" ] || fail "no run of $serial in the store"
    get run "/api/run?id=$run"
    # The same once more, one at a time, on the warm board.
    for request in yield-today="/api/yield?period=today" pareto-today="/api/pareto?period=today" \
        capability-30d="/api/capability?period=30d" capability-snr-4="/api/capability?period=30d&measure=snr&channel=4" \
        yield-30d="/api/yield?period=30d" pareto-30d="/api/pareto?period=30d"; do
        get "again:${request%%=*}" "${request#*=}"
    done
    stop_board
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "| request | ms, median / max of $trials fresh boards |"
echo "|---|---|"
cat "$out"/times-*.tsv | awk '{ n[$1]++; v[$1, n[$1]] = $2; if (!($1 in order)) { order[$1] = ++k; name[k] = $1 } }
    END { for (i = 1; i <= k; i++) { r = name[i]; m = n[r]
            for (a = 1; a <= m; a++) x[a] = v[r, a]
            for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (x[b] < x[a]) { t = x[a]; x[a] = x[b]; x[b] = t }
            printf "| %s | %s / %s |\n", r, x[int((m + 1) / 2)], x[m] } }'
