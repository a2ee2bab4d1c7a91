#!/usr/bin/env bash
# Builds everything, starts three simulated units on 127.0.0.1 to 127.0.0.3
# and the monitor (under Wine).
#
#   scripts/run.sh                     with a display: the operator types the
#                                      addresses; EXIT ends everything
#   scripts/run.sh --demo [--screenshot PATH]
#                                      (also without a display) a virtual X
#                                      server: the addresses are entered for
#                                      the operator, a screenshot is written
#                                      once every window is full, then EXIT
#   scripts/run.sh --line              three simulated benches, their watches
#                                      and the line's board (scripts/run-line.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${1:-}" = "--line" ]; then
    shift
    exec scripts/run-line.sh "$@"
fi

demo=0
shot=$root/build/screenshots/qm462-demo.png
while [ $# -gt 0 ]; do
    case $1 in
    --demo) demo=1 ;;
    --screenshot)
        shot=$(realpath -m "${2:?--screenshot needs a path}")
        shift
        ;;
    -h | --help)
        sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "run.sh: unknown option $1" >&2
        exit 2
        ;;
    esac
    shift
done
[ -n "${DISPLAY:-}" ] || demo=1

scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target qm462-sim
cmake --preset windows >/dev/null
cmake --build --preset windows --target qm462 qm462-drive

sim=$root/build/native/sim/qm462-sim
exe=$root/build/windows/monitor/qm462.exe
drive=$root/build/windows/tests/support/driver/qm462-drive.exe
# A prefix of its own, so a run never meets the tests' Wine processes.
export WINEPREFIX=$root/build/windows/wineprefix-run
export WINEDEBUG=-all

pids=()
xvfb_pid=
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ "$demo" = 1 ]; then
        wineserver -k 2>/dev/null || true
        [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
}
trap cleanup EXIT

# address | unit id | firmware code | frequencies (kHz) | RSSI | SNR | seed
units=(
    '127.0.0.1|QM462-00101|10020030|98500,87500,104300,108000|-40,-52,-61,-75|30,28,25,20|1'
    '127.0.0.2|QM462-00102|10040001|88100,91300,99900,107900|-35,-47,-58,-70|33,29,22,17|2'
    '127.0.0.3|QM462-00103|20000052|89300,94700,101100,105500|-44,-50,-66,-72|27,26,19,15|3'
)
logs=$(mktemp -d)
for unit in "${units[@]}"; do
    IFS='|' read -r address id firmware freq rssi snr seed <<<"$unit"
    "$sim" --address "$address" --unit-id "$id" --firmware "$firmware" --freq "$freq" \
        --rssi "$rssi" --snr "$snr" --seed "$seed" --quiet >"$logs/$address.log" 2>&1 &
    pids+=($!)
done
for unit in "${units[@]}"; do
    address=${unit%%|*}
    for _ in $(seq 50); do
        grep -q "listening on" "$logs/$address.log" && break
        sleep 0.1
    done
    cat "$logs/$address.log"
    # Another program's unit on the same address would answer in its place.
    grep -q "listening on" "$logs/$address.log" || {
        echo "run.sh: the simulated unit on $address did not start (is another run or test using it?)" >&2
        exit 1
    }
done

if [ "$demo" = 0 ]; then
    echo "Type 127.0.0.1, 127.0.0.2 and 127.0.0.3 into the IP fields of Tuner 1 to 3 and press SET (or Enter)."
    echo "EXIT ends the monitor and the simulators."
    scripts/wine-run "$exe"
    exit 0
fi

# One virtual X server for the monitor, the driver and the screenshot.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$logs/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$logs/display" ] && break
    sleep 0.1
done
DISPLAY=:$(tr -d '\n' <"$logs/display")
export DISPLAY

wineserver -k 2>/dev/null || true
scripts/wine-run "$exe" &
pids+=($!)

window=3
commands=(wait-window)
for tuner in 1 2 3; do
    commands+=(set-window "$tuner" "$window" set-address "$tuner" "127.0.0.$tuner")
done
for tuner in 1 2 3; do
    for ch in 1 2 3 4; do
        commands+=(expect "$tuner" "ch$ch.rssi-label" '>RSSI<' expect "$tuner" "ch$ch.snr-label" '>SNR<')
    done
done
echo "Entering the three addresses with a window of $window s and waiting until every window is full..."
scripts/wine-run "$drive" --timeout 60 "${commands[@]}" >/dev/null
# A moment more, so that the first frequencies are surely in.
sleep 1

read -r left top width height < <(scripts/wine-run "$drive" window-rect)
mkdir -p "$(dirname "$shot")"
import -window root -crop "${width}x${height}+${left}+${top}" +repage "$shot"
echo "Screenshot: $shot"

scripts/wine-run "$drive" exit-app
