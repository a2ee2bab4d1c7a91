#!/usr/bin/env bash
# Helpers shared by the Wine benchmarks (monitor_bench.sh, receive_bench.sh).
# The sourcing script sets root, out, windows, driver, exe, sim, wine_run,
# units and parts, and calls bench_setup, then start_display before Wine.

has() {
    [[ $parts == *" $1 "* ]]
}

fail() {
    echo "${bench_name:-bench}: $*" >&2
    exit 1
}

# Checks the tools every Wine benchmark needs and, unless
# QM462_BENCH_NO_BUILD=1, builds the targets: $1 of the native preset, $2 of
# the Windows one (each a space-separated list).
bench_prepare() {
    local tool native_targets windows_targets
    read -r -a native_targets <<<"$1"
    read -r -a windows_targets <<<"$2"
    for tool in cmake Xvfb wine wineserver awk; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
    done
    [ "${QM462_BENCH_NO_BUILD:-0}" = 1 ] && return
    { cmake --preset native -B "$native" >/dev/null &&
        cmake --build "$native" --target "${native_targets[@]}"; } || fail "native build failed"
    { cmake --preset windows -B "$windows" >/dev/null &&
        cmake --build "$windows" --target "${windows_targets[@]}"; } || fail "Windows build failed"
}

# Output folder, Wine prefix, clean-up on exit; prints the conditions.
bench_setup() {
    mkdir -p "$out"
    rm -f "$out"/*.txt "$out"/*.log "$out"/*.md "$out"/cpu-* "$out"/rss.tsv "$out"/display
    results=$out/results.md
    export WINEPREFIX=$windows/wineprefix-bench
    export WINEDEBUG=-all
    clk=$(getconf CLK_TCK)
    xvfb_pid=
    monitor_pid=
    burner_pid=
    helpers=()
    trap cleanup EXIT
    {
        echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(uname -r)"
        echo "wine: $(wine --version 2>/dev/null)"
        echo "commit: $(git rev-parse --short HEAD 2>/dev/null)$(git diff --quiet HEAD 2>/dev/null || echo ' with local changes')"
        echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    } >"$out/conditions.txt"
    cat "$out/conditions.txt"
}

cleanup() {
    local pid
    for pid in "${helpers[@]}"; do
        kill "$pid" 2>/dev/null
    done
    [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null
    [ -n "$burner_pid" ] && kill "$burner_pid" 2>/dev/null
    wineserver -k 2>/dev/null  # this prefix's Wine processes only
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
}

log() {
    echo "[$(date +%T)] $*"
}

now_ms() {
    date +%s%3N
}

wait_for_line() {
    local file=$1 seconds=$2 text=$3 i
    for ((i = 0; i < seconds * 20; i++)); do
        grep -q -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

drive() {
    "$wine_run" "$driver" --timeout "${DRIVE_TIMEOUT:-30}" "$@"
}

# The process of this prefix whose name begins with $1 (e.g. qm462.exe,
# wineserver), found by its WINEPREFIX: other Wine prefixes may run beside.
prefix_pid() {
    local dir name
    for dir in /proc/[0-9]*; do
        name=$(cat "$dir/comm" 2>/dev/null) || continue
        [[ $name == "$1"* ]] || continue
        if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            echo "${dir#/proc/}"
            return 0
        fi
    done
    return 1
}

# Busy clock ticks of the whole machine, all cores, from /proc/stat.
machine_ticks() {
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 }' /proc/stat
}

# utime + stime of process $1 in clock ticks (0 once it has gone).
ticks() {
    awk '{ sub(/^.*\) /, ""); split($0, f, " "); print f[12] + f[13] }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# A field of /proc/$1/status in kB (VmRSS, VmHWM).
status_kb() {
    awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null
}

# Median, 99th percentile and maximum of the numbers on stdin.
percentiles() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "- - -"; exit }
        p50 = v[int(NR * 0.5) + 1]; i = int(NR * 0.99) + 1; if (i > NR) i = NR
        printf "%.1f %.1f %.1f\n", p50, v[i], v[NR] }'
}

# The value of KEY=VALUE in the file $1.
kv() {
    tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | tail -1
}

start_unit_sim() {  # address, further simulator options
    local address=$1
    shift
    "$sim" --address "$address" --walk 0 --quiet --duration 3600 "$@" >"$out/sim-$address.log" 2>&1 &
    helpers+=($!)
    wait_for_line "$out/sim-$address.log" 5 "listening on" || fail "the simulator on $address did not start"
}

stop_helpers() {
    local pid
    for pid in "${helpers[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    helpers=()
}

start_monitor() {
    local waiter
    drive wait-window >"$out/wait.log" 2>&1 &
    waiter=$!
    wait_for_line "$out/wait.log" 30 "waiting for the main window" || fail "the driver did not start"
    "$wine_run" "$exe" >>"$out/monitor.log" 2>&1 &
    monitor_pid=$!
    wait "$waiter" || fail "the main window was not shown: $(cat "$out/wait.log")"
    mon=$(prefix_pid qm462.exe) || fail "cannot find the monitor's process"
    server=$(prefix_pid wineserver) || fail "cannot find the Wine server"
}

exit_monitor() {
    drive exit-app >"$out/exit.log" 2>&1 || fail "EXIT: $(cat "$out/exit.log")"
    wait "$monitor_pid"
    monitor_pid=
}

set_all_addresses() {
    drive set-address 1 "${units[0]}" set-address 2 "${units[1]}" set-address 3 "${units[2]}" "$@" \
        >"$out/set.log" 2>&1 || fail "setting the addresses: $(cat "$out/set.log")"
}

# Watches the monitor for $2 seconds as phase $1: one memory sample a second
# into rss.tsv, and the CPU used by the monitor and the Wine server over the
# whole phase, as percent of one core, into cpu-$1.
observe() {
    local phase=$1 seconds=$2 t0 m0 s0 t1 i
    t0=$(now_ms) m0=$(ticks "$mon") s0=$(ticks "$server") a0=$(machine_ticks)
    for ((i = 1; i <= seconds; i++)); do
        sleep 1
        echo "$phase $i $(status_kb "$mon" VmRSS) $(status_kb "$mon" VmHWM)" >>"$out/rss.tsv"
    done
    t1=$(now_ms)
    awk -v m="$(($(ticks "$mon") - m0))" -v s="$(($(ticks "$server") - s0))" -v a="$(($(machine_ticks) - a0))" \
        -v ms="$((t1 - t0))" -v clk="$clk" 'BEGIN { t = clk * ms / 1000
            printf "%.1f %.1f %.1f\n", 100 * m / t, 100 * s / t, 100 * a / t }' >"$out/cpu-$phase"
}


# Each part appends its table to its own file; results.md joins them.
table() {
    cat >>"$out/table-$1.md"
}

percentiles_row() {  # label, file of numbers
    local a b c
    read -r a b c < <(percentiles <"$2")
    echo "| $1 | $a / $b / $c | $(wc -l <"$2") |"
}

cpu_cell() {  # monitor + server = total | the whole machine
    awk '{ printf "%.1f + %.1f = **%.1f** | %.1f", $1, $2, $1 + $2, $3 }' "$out/cpu-$1"
}


# Our own virtual X server and a fresh Wine server for this prefix.
start_display() {
    local i
    Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for ((i = 0; i < 100; i++)); do
        [ -s "$out/display" ] && break
        sleep 0.1
    done
    [ -s "$out/display" ] || fail "Xvfb did not start"
    DISPLAY=:$(tr -d '\n' <"$out/display")
    export DISPLAY
    wineserver -k 2>/dev/null
    "$wine_run" "$driver" --help >/dev/null 2>&1 || fail "the driver does not run under Wine"
}
