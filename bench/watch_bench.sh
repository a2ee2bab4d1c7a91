#!/usr/bin/env bash
# qm462-watch with many simulated units: CPU and peak memory of the watch
# (GNU time), every datagram the units sent acknowledged (the simulators'
# logs) and every quality report recorded (the CSV). Prints a Markdown
# table; docs/performance.md keeps the last one.
#
# Environment (all optional):
#   QM462_BENCH_UNITS      units, 1 to 64 (default 64), on 127.21.0.2 and up
#   QM462_BENCH_NET        the first two parts of their addresses (default 127.21)
#   QM462_BENCH_SECONDS    length of the run (default 60)
#   QM462_BENCH_NATIVE_DIR build folder (default build/native)
#   QM462_BENCH_NO_BUILD=1 use what is built
#   QM462_BENCH_OUT        logs and records (default build/bench/watch)
#   QM462_BENCH_STORE      also --store this: an SQLite file (removed first) or
#                          a postgresql:// URL (migrated first); the table then
#                          counts the samples the store holds; "sqlite" for a
#                          fresh file in the output folder
#   QM462_BENCH_WATCH      the qm462-watch to measure (default the one built), to
#                          set two builds side by side
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
native=${QM462_BENCH_NATIVE_DIR:-$root/build/native}
out=${QM462_BENCH_OUT:-$root/build/bench/watch}
count=${QM462_BENCH_UNITS:-64}
net=${QM462_BENCH_NET:-127.21}
seconds=${QM462_BENCH_SECONDS:-60}
store=${QM462_BENCH_STORE:-}
[ "$store" != sqlite ] || store=$out/results.sqlite
watch=${QM462_BENCH_WATCH:-$native/watch/qm462-watch}
results=$native/results/cli/qm462-results

if [ ! -x /usr/bin/time ]; then
    echo "GNU time is needed: apt-get install time" >&2
    exit 1
fi
if [ "${QM462_BENCH_NO_BUILD:-0}" != 1 ]; then
    targets=(qm462-watch qm462-sim)
    [ -z "$store" ] || targets+=(qm462-results)
    cmake --preset native >/dev/null && cmake --build --preset native --target "${targets[@]}" || exit 1
fi
rm -rf "$out" && mkdir -p "$out"
store_args=()
if [ -n "$store" ]; then
    case $store in
        postgres://* | postgresql://*) kind=PostgreSQL && "$results" --store "$store" migrate >/dev/null || exit 1 ;;
        *) kind=SQLite && rm -f "$store" "$store-wal" "$store-shm" ;;
    esac
    store_args=(--store "$store" --outbox "$out/outbox")
fi

units=()
pids=()
for i in $(seq 1 "$count"); do
    address=$net.$((i / 250)).$((i % 250 + 1))
    units+=("$address")
    # Not --quiet: each received datagram is a log line, acknowledgements included.
    "$native/sim/qm462-sim" --address "$address" --unit-id "BENCH-$i" --seed "$i" \
        >"$out/sim-$i.log" 2>&1 &
    pids+=($!)
done
stop_sims() { kill -INT "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null; }
trap stop_sims EXIT
sleep 1

/usr/bin/time -v -o "$out/time.txt" "$watch" --duration "$seconds" --quiet \
    --replace --csv "$out/watch.csv" --jsonl "$out/watch.jsonl" --report "$out/watch.html" "${store_args[@]}" "${units[@]}" \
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

if [ -z "$store" ]; then
    cat <<TABLE
| units | run | exit status | CPU of qm462-watch (user + sys over the run) | peak resident | replies acknowledged | quality reports recorded |
|---|---|---|---|---|---|---|
| $count | ${seconds} s (wall $wall) | $status | ${cpu} % of a core (${user} s user, ${sys} s sys) | ${peak} MiB | $acked of $replies | $recorded of $quality |
TABLE
else
    # Every recorded report in the store, 4 samples each, none twice (the export lists each stored sample once).
    if "$results" --store "$store" export --samples --csv "$out/stored.csv" >/dev/null 2>"$out/export.err"; then
        stored=$(($(wc -l <"$out/stored.csv") - 1))
        keys=$(tail -n +2 "$out/stored.csv" | cut -d, -f1,3,4 | sort -u | wc -l)
    else
        stored="export failed: $(cat "$out/export.err")" keys=0
    fi
    [ "$stored" = "$((recorded * 4))" ] && [ "$keys" = "$stored" ] ||
        short+=" the store holds $stored samples ($keys distinct) of $((recorded * 4));"
    cat <<TABLE
| units | run | store | exit status | CPU of qm462-watch (user + sys over the run) | peak resident | replies acknowledged | quality reports recorded | samples in the store |
|---|---|---|---|---|---|---|---|---|
| $count | ${seconds} s (wall $wall) | $kind | $status | ${cpu} % of a core (${user} s user, ${sys} s sys) | ${peak} MiB | $acked of $replies | $recorded of $quality | $stored of $((recorded * 4)) |
TABLE
fi
[ -z "$short" ] || echo "Short:$short"
echo "Verdicts: $(grep -c ': PASS' "$out/verdicts.txt") PASS of $count; logs in $out"
