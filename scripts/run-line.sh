#!/usr/bin/env bash
# A line of three simulated benches with three units each: each bench's
# qm462-watch measures its units again and again into one SQLite store, and
# qm462-board serves the line's page from it. Prints the board's address;
# without a display it also writes a screenshot of the page (Chromium,
# headless). Ctrl+C ends everything.
#
#   scripts/run.sh --line [--port N] [--screenshot PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

port=8462
shot=$root/build/screenshots/qm462-board.png
while [ $# -gt 0 ]; do
    case $1 in
    --port)
        port=${2:?--port needs a number}
        shift
        ;;
    --screenshot)
        shot=$(realpath -m "${2:?--screenshot needs a path}")
        shift
        ;;
    *)
        echo "run.sh --line: unknown option $1" >&2
        exit 2
        ;;
    esac
    shift
done

scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target qm462-sim qm462-watch qm462-board

bin=$root/build/native
line=$(mktemp -d)
store=$line/results.sqlite
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# bench | address | unit id | RSSI of the four channels | seed: the third unit of each bench is weak.
units=(
    '1|127.0.1.1|QM462-10101|-40,-52,-61,-66|11' '1|127.0.1.2|QM462-10102|-35,-47,-58,-64|12'
    '1|127.0.1.3|QM462-10103|-44,-60,-76,-81|13' '2|127.0.2.1|QM462-20101|-41,-50,-60,-65|21'
    '2|127.0.2.2|QM462-20102|-38,-49,-57,-63|22' '2|127.0.2.3|QM462-20103|-45,-66,-74,-80|23'
    '3|127.0.3.1|QM462-30101|-39,-51,-59,-67|31' '3|127.0.3.2|QM462-30102|-36,-48,-62,-66|32'
    '3|127.0.3.3|QM462-30103|-47,-63,-77,-82|33'
)
declare -A bench_addresses
for unit in "${units[@]}"; do
    IFS='|' read -r bench address id rssi seed <<<"$unit"
    "$bin/sim/qm462-sim" --address "$address" --unit-id "$id" --firmware 10020030 \
        --freq 98500,87500,104300,108000 --rssi "$rssi" --snr 30,27,22,19 --seed "$seed" --quiet \
        >"$line/sim-$address.log" 2>&1 &
    pids+=($!)
    bench_addresses[$bench]="${bench_addresses[$bench]:-} $address"
done
for unit in "${units[@]}"; do
    IFS='|' read -r bench address _ <<<"$unit"
    for _ in $(seq 50); do
        grep -q "listening on" "$line/sim-$address.log" && break
        sleep 0.1
    done
    grep -q "listening on" "$line/sim-$address.log" || {
        echo "run.sh --line: the simulated unit on $address did not start:" >&2
        cat "$line/sim-$address.log" >&2
        exit 1
    }
done

for bench in 1 2 3; do
    # shellcheck disable=SC2086 # the bench's addresses, one word each
    (
        child=
        trap '[ -z "$child" ] || kill "$child" 2>/dev/null; exit 0' TERM
        while true; do
            "$bin/watch/qm462-watch" --store "$store" --station "bench-$bench" --operator line \
                --reports 12 --window 4 --min-rssi -72 --min-snr 16 --quiet ${bench_addresses[$bench]} &
            child=$!
            wait "$child" || true
            sleep 1
        done
    ) >"$line/watch-$bench.log" 2>&1 &
    pids+=($!)
done
# The board only reads: the watches make the store.
for _ in $(seq 100); do
    [ -s "$store" ] && break
    sleep 0.1
done
"$bin/board/qm462-board" --store "$store" --listen "127.0.0.1:$port" >"$line/board.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
    grep -q "serving" "$line/board.log" && break
    sleep 0.1
done
cat "$line/board.log"
grep -q "serving" "$line/board.log" || exit 1
url="http://127.0.0.1:$port/"
echo "The line's board: $url  (logs in $line; Ctrl+C ends the line)"

if [ -z "${DISPLAY:-}" ]; then
    sleep 20  # a few runs into the store
    mkdir -p "$(dirname "$shot")"
    # The page's event stream never ends: --timeout takes the picture after 5 s.
    timeout 60 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1920,1080 \
        --timeout=5000 --screenshot="$shot" "$url" >/dev/null 2>&1
    echo "Screenshot: $shot"
fi
wait
