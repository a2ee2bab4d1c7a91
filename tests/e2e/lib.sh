# Shared by the end-to-end tests: one virtual X server for the whole test, a
# Wine prefix of their own, native unit simulators on 127.0.0.1 to 127.0.0.3,
# the shipped monitor under Wine, and the driver that operates it.
#
# Needs QM462_EXE, QM462_DRIVE, QM462_WINE_RUN, QM462_SIM and QM462_PREFIX.
# Exit code 77 means skipped.

set -uo pipefail

: "${QM462_EXE:?}" "${QM462_DRIVE:?}" "${QM462_WINE_RUN:?}" "${QM462_SIM:?}" "${QM462_PREFIX:?}"

skip() {
    echo "SKIP: $*"
    exit 77
}

[ -x "$QM462_SIM" ] || skip "the native simulator $QM462_SIM is not built (cmake --preset native && cmake --build --preset native)"
for tool in Xvfb xdotool wine wineserver; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done

export WINEPREFIX=$QM462_PREFIX
export WINEDEBUG=-all

work=$(mktemp -d)
xvfb_pid=
monitor_pid=
sim_pids=()

cleanup() {
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null
    # Ends every Wine process of the test prefix, the desktop included.
    wineserver -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
    done
    exit 1
}

now_ms() {
    date +%s%3N
}

# Waits up to $2 seconds for the text $3 in the file $1.
wait_for_line() {
    local file=$1 seconds=$2 text=$3 i
    for ((i = 0; i < seconds * 20; i++)); do
        grep -q -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# Runs the driver with the given commands; its output goes to stdout.
drive() {
    "$QM462_WINE_RUN" "$QM462_DRIVE" --timeout "${DRIVE_TIMEOUT:-10}" "$@"
}

# One virtual X server for the monitor, the driver and xdotool alike; the
# server itself picks a free display.
start_display() {
    Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || fail "Xvfb did not start"
    DISPLAY=:$(tr -d '\n' <"$work/display")
    export DISPLAY
    # Nothing left over from an earlier run in the test prefix.
    wineserver -k 2>/dev/null
    # Makes the prefix on the first run (about 20 s), then starts Wine.
    "$QM462_WINE_RUN" "$QM462_DRIVE" --help >/dev/null 2>&1 || fail "the driver does not run under Wine"
}

# The units: address | unit id | firmware code | version shown | frequencies
# (kHz) | frequencies shown | RSSI | SNR | multipath | valid | pilot | stereo
# sent | stereo shown. With no wandering, the RSSI and SNR means equal the
# values sent.
UNITS=(
    '127.0.0.1|QM462-00101|10020030|1.2.3|98500,87500,104300,108000|98.5,87.5,104.3,108.0|-40,-52,-61,-75|30,28,25,20|1,2,3,4|1,1,1,1|1,0,1,1|1,0,1,1|1,0,1,1'
    '127.0.0.2|2024117|10203041|1.20.304-PR|88100,91300,99999,107900|88.1,91.3,100.0,107.9|-20,-33,-47,-90|41,35,12,3|0,5,2,7|1,0,1,0|0,1,0,1|"yes","no","yes","no"|yes,no,yes,no'
    '127.0.0.3|QM462-00303|30040052|3.4.5-D|87600,95000,101700,106600|87.6,95.0,101.7,106.6|-66,-58,-49,-38|9,15,22,33|9,8,7,6|0,0,1,1|1,1,0,0|0,1,0,1|0,1,0,1'
)

# Fields of unit $1 (1 to 3) into the array U.
unit_fields() {
    IFS='|' read -r -a U <<<"${UNITS[$1 - 1]}"
}

unit_address() {
    local U
    unit_fields "$1"
    echo "${U[0]}"
}

# Starts the simulator of unit $1; further arguments go to the simulator.
start_unit() {
    local n=$1 U
    shift
    unit_fields "$n"
    # --duration: the simulator ends by itself even if nothing else stops it.
    "$QM462_SIM" --address "${U[0]}" --unit-id "${U[1]}" --firmware "${U[2]}" --freq "${U[4]}" \
        --rssi "${U[6]}" --snr "${U[7]}" --walk 0 --multipath "${U[8]}" --valid "${U[9]}" \
        --pilot "${U[10]}" --stereo "${U[11]}" --duration 600 --quiet "$@" >"$work/sim-$n.log" 2>&1 &
    sim_pids+=($!)
    wait_for_line "$work/sim-$n.log" 5 "listening on" || fail "simulator $n did not start"
}

# Appends to the array cmds the driver commands that expect every text of
# unit $1 in tuner pane $2; $3 may leave some out: no-freq the frequencies,
# no-info the serial number and firmware lines, or both ("no-freq no-info").
add_unit_expectations() {
    local U ch i leave_out=" ${3:-} "
    unit_fields "$1"
    local -a freq rssi snr mp valid pilot stereo
    IFS=, read -r -a freq <<<"${U[5]}"
    IFS=, read -r -a rssi <<<"${U[6]}"
    IFS=, read -r -a snr <<<"${U[7]}"
    IFS=, read -r -a mp <<<"${U[8]}"
    IFS=, read -r -a valid <<<"${U[9]}"
    IFS=, read -r -a pilot <<<"${U[10]}"
    IFS=, read -r -a stereo <<<"${U[12]}"
    [[ $leave_out == *" no-info "* ]] || cmds+=(expect "$2" sn "SN: ${U[1]}" expect "$2" fw "Firmware Version: ${U[3]}")
    for ch in 1 2 3 4; do
        i=$((ch - 1))
        [[ $leave_out == *" no-freq "* ]] || cmds+=(expect "$2" "ch$ch.freq" "${freq[i]}")
        cmds+=(expect "$2" "ch$ch.rssi" "${rssi[i]}"
            expect "$2" "ch$ch.snr" "${snr[i]}" expect "$2" "ch$ch.mp" "${mp[i]}"
            expect "$2" "ch$ch.valid" "${valid[i]}" expect "$2" "ch$ch.pilot" "${pilot[i]}"
            expect "$2" "ch$ch.stereo" "${stereo[i]}")
    done
}

# Appends to cmds the driver command $1 (check: now, expect: wait) for the
# labels of every channel pane of tuner $2: the marker ($3 = 1) or plain ($3 = 0).
add_label_expectations() {
    local ch rssi_label=RSSI snr_label=SNR
    [ "$3" = 1 ] && rssi_label='>RSSI<' snr_label='>SNR<'
    for ch in 1 2 3 4; do
        cmds+=("$1" "$2" "ch$ch.rssi-label" "$rssi_label" "$1" "$2" "ch$ch.snr-label" "$snr_label")
    done
}

# Starts the monitor and prints how long it took until its window showed.
start_monitor() {
    # The driver waits first, so that its own start is not counted.
    DRIVE_TIMEOUT=60 drive wait-window >"$work/wait.log" 2>&1 &
    local waiter=$!
    wait_for_line "$work/wait.log" 30 "waiting for the main window" || fail "the driver did not start"
    local start
    start=$(now_ms)
    "$QM462_WINE_RUN" "$QM462_EXE" >"$work/monitor.log" 2>&1 &
    monitor_pid=$!
    wait "$waiter" || fail "the main window was not shown"
    local shown
    shown=$(sed -n 's/^window shown at \([0-9]*\).*/\1/p' "$work/wait.log")
    echo "timing: start to window shown: $((shown - start)) ms"
}

# Sets the window length $2 and the address of unit $3 in tuner pane $1,
# then checks that the first report shows without the marker and the second
# with it (with $4 = flooded, only the latter: the reports come too fast to
# see between). Prints how long the first values took.
set_up_pane() {
    local tuner=$1 length=$2 unit=$3 U out cmds
    unit_fields "$unit"
    cmds=(set-window "$tuner" "$length" set-address "$tuner" "${U[0]}" expect "$tuner" ch1.rssi "${U[6]%%,*}")
    [ "${4:-}" = flooded ] || add_label_expectations check "$tuner" 0
    add_label_expectations expect "$tuner" 1
    out=$(drive "${cmds[@]}" 2>&1) || fail "tuner $tuner with unit $unit: $out"
    local ms
    ms=$(sed -n "s/^tuner $tuner ch1.rssi = .* (\([0-9]*\) ms after the last click)/\1/p" <<<"$out")
    echo "timing: SET to first values shown, tuner $tuner: $ms ms"
}

# Checks every text of unit $1 in tuner pane $2 ($3 as for add_unit_expectations).
check_unit() {
    local out cmds=()
    add_unit_expectations "$1" "$2" "${3:-}"
    out=$(drive "${cmds[@]}" 2>&1) || fail "tuner $2 does not show unit $1: $out"
}

# Clicks EXIT; the monitor must end within 2 s.
exit_monitor() {
    local out ms i
    out=$(drive exit-app 2>&1) || fail "EXIT: $out"
    ms=$(sed -n 's/^process ended \([0-9]*\) ms after EXIT/\1/p' <<<"$out")
    echo "timing: EXIT to process end: $ms ms"
    [ "$ms" -le 2000 ] || fail "the monitor took $ms ms to end after EXIT"
    # Wine's process for it ends with it.
    for ((i = 0; i < 40; i++)); do
        kill -0 "$monitor_pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$monitor_pid" 2>/dev/null && fail "the monitor's Wine process still runs after EXIT"
    wait "$monitor_pid"
    local status=$?
    monitor_pid=
    [ "$status" -eq 0 ] || fail "the monitor ended with exit code $status"
}
