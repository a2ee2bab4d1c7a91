#!/usr/bin/env bash
# qm462-watch with many simulated units: CPU and peak memory of the watch
# (GNU time), every datagram the units sent acknowledged (the simulators'
# logs) and every quality report recorded (the CSV). Prints a Markdown
# table; docs/performance.md keeps the last one.
#
# Environment (all optional):
#   QM462_BENCH_UNITS      units, 1 to 64 (default 64), on 127.21.0.1 and up
#   QM462_BENCH_SECONDS    length of the run (default 60)
#   QM462_BENCH_NATIVE_DIR build folder (default build/native)
#   QM462_BENCH_NO_BUILD=1 use what is built
#   QM462_BENCH_OUT        logs and records (default build/bench/watch)
#   QM462_BENCH_STORE      also --store: a store path or URL, or "sqlite" for a fresh
#                          SQLite file in the output folder
#   QM462_BENCH_WATCH      the qm462-watch to measure (default the one built), to set two builds side by side
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
native=${QM462_BENCH_NATIVE_DIR:-$root/build/native}
out=${QM462_BENCH_OUT:-$root/build/bench/watch}
count=${QM462_BENCH_UNITS:-64}
seconds=${QM462_BENCH_SECONDS:-60}

if [ ! -x /usr/bin/time ]; then
    echo "GNU time is needed: apt-get install time" >&2
    exit 1
fi
if [ "${QM462_BENCH_NO_BUILD:-0}" != 1 ]; then
    cmake --preset native >/dev/null && cmake --build --preset native --target qm462-watch qm462-sim || exit 1
fi
rm -rf "$out" && mkdir -p "$out"
watch=${QM462_BENCH_WATCH:-$native/watch/qm462-watch}
store=()
case "${QM462_BENCH_STORE:-}" in
    "") ;;
    sqlite) store=(--store "$out/results.sqlite" --outbox "$out/outbox") ;;
    *) store=(--store "$QM462_BENCH_STORE" --outbox "$out/outbox") ;;
esac

units=()
pids=()
for i in $(seq 1 "$count"); do
    address=127.21.$((i / 250)).$((i % 250 + 1))
    units+=("$address")
    # Not --quiet: each received datagram is a log line, acknowledgements included.
    "$native/sim/qm462-sim" --address "$address" --unit-id "BENCH-$i" --seed "$i" \
        >"$out/sim-$i.log" 2>&1 &
    pids+=($!)
done
stop_sims() { kill -INT "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null; }
trap stop_sims EXIT
sleep 1

/usr/bin/time -v -o "$out/time.txt" "$watch" --duration "$seconds" --quiet "${store[@]}" \
    --csv "$out/watch.csv" --jsonl "$out/watch.jsonl" --report "$out/watch.html" "${units[@]}" \
    >"$out/verdicts.txt" 2>"$out/watch.err"
status=$?
stop_sims
trap - EXIT

# Per unit: replies the simulator sent, the identifiers of those that came
# back acknowledged, quality reports answered and rows recorded.
replies=0 acked=0 quality=0 recorded=0 short=""
for i in $(seq 1 "$count"); do
    log=$out/sim-$i.log
    sent=$(sed -nE 's/.*stopped after [0-9]+ datagrams received, ([0-9]+) sent.*/\1/p' "$log")
    ids=$(grep -oE '"msg":"ack","msg_id":-?[0-9]+,"ack_msg_id":[0-9]+' "$log" | sed -E 's/.*://' | sort -un |
          awk -v n="$sent" '$1 >= 1 && $1 <= n' | wc -l)
    asked=$(grep -c '"msg":"get_fm_quality"' "$log")
    rows=$(grep -c ",${units[$((i - 1))]}," "$out/watch.csv")
    replies=$((replies + sent)) acked=$((acked + ids)) quality=$((quality + asked)) recorded=$((recorded + rows / 4))
    [ "$ids" -eq "$sent" ] || short+=" ${units[$((i - 1))]}: $ids of $sent acknowledged;"
    [ "$((rows / 4))" -eq "$asked" ] || short+=" ${units[$((i - 1))]}: $((rows / 4)) of $asked reports recorded;"
done

field() { sed -nE "s/^\s*$1: (.*)/\1/p" "$out/time.txt"; }
user=$(field 'User time \(seconds\)')
sys=$(field 'System time \(seconds\)')
wall=$(field 'Elapsed \(wall clock\) time \(h:mm:ss or m:ss\)')
peak_kib=$(field 'Maximum resident set size \(kbytes\)')
cpu=$(awk -v u="$user" -v s="$sys" -v n="$seconds" 'BEGIN { printf "%.2f", 100 * (u + s) / n }')
peak=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')

cat <<TABLE
| units | run | exit status | CPU of qm462-watch (user + sys over the run) | peak resident | replies acknowledged | quality reports recorded |
|---|---|---|---|---|---|---|
| $count | ${seconds} s (wall $wall) | $status | ${cpu} % of a core (${user} s user, ${sys} s sys) | ${peak} MiB | $acked of $replies | $recorded of $quality |
TABLE
[ -z "$short" ] || echo "Short:$short"
echo "Verdicts: $(grep -c ': PASS' "$out/verdicts.txt") PASS of $count; logs in $out"
[ ${#store[@]} -eq 0 ] || echo "Store: ${store[1]}$(grep -h 'results not stored' "$out/watch.err" | sed 's/^/; /')"
if [ -f "$out/results.sqlite" ]; then
    python3 - "$out/results.sqlite" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
count = lambda sql: db.execute(sql).fetchone()[0]
live = count("SELECT count(*) FROM live_unit") if count(
    "SELECT count(*) FROM sqlite_master WHERE name = 'live_unit'") else 0
print(f"In the store: {count('SELECT count(*) FROM run')} runs, {count('SELECT count(*) FROM sample')} samples,"
      f" {live} live rows ({count('SELECT count(*) FROM live_unit WHERE outcome IS NOT NULL') if live else 0}"
      " with a verdict)")
PY
fi
