#!/usr/bin/env bash
# The release package as a bench PC gets it: cpack makes the zip, which holds
# exactly the monitor, the simulator and the README at its top; unpacked into
# a folder of its own, both programs start under Wine, the monitor shows a
# unit's serial number and ends cleanly on EXIT.
#
# Needs QM462_CPACK, QM462_CPACK_CONFIG, QM462_PACKAGE_NAME and, for lib.sh,
# QM462_DRIVE, QM462_WINE_RUN, QM462_SIM and QM462_PREFIX.

: "${QM462_CPACK:?}" "${QM462_CPACK_CONFIG:?}" "${QM462_PACKAGE_NAME:?}"
# lib.sh wants the monitor's path; it is set to the unpacked one below.
export QM462_EXE=unpacked
source "$(dirname "$0")/../e2e/lib.sh"

# An address of this test only: the other tests' units use others.
readonly UNIT=127.0.0.21

out=$work/out
"$QM462_CPACK" --config "$QM462_CPACK_CONFIG" -B "$out" >"$work/cpack.log" 2>&1 || fail "cpack failed"
zip=$out/$QM462_PACKAGE_NAME.zip
[ -f "$zip" ] || fail "cpack made no $QM462_PACKAGE_NAME.zip: $(ls "$out")"

listing=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
[ "$listing" = "README.txt qm462-sim.exe qm462-watch.exe qm462.exe " ] || fail "the package holds: $listing"

unpacked=$work/unpacked
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip") || fail "the package does not unpack"
readme=$unpacked/README.txt
grep -q "netsh advfirewall firewall add rule" "$readme" || fail "the README names no firewall rule"
grep -q "remoteport=5000" "$readme" || fail "the README's firewall rule is not for the units' port 5000"
QM462_EXE=$unpacked/qm462.exe

start_display
"$QM462_WINE_RUN" "$unpacked/qm462-sim.exe" --help >"$work/sim-help.log" 2>&1 ||
    fail "the packaged qm462-sim.exe does not run"
grep -q "^Usage: qm462-sim" "$work/sim-help.log" || fail "the packaged qm462-sim.exe printed no usage"
"$QM462_WINE_RUN" "$unpacked/qm462-watch.exe" --help >"$work/watch-help.log" 2>&1 ||
    fail "the packaged qm462-watch.exe does not run"
grep -q "^Usage: qm462-watch" "$work/watch-help.log" || fail "the packaged qm462-watch.exe printed no usage"
grep -qE "qm462-results( --store [^ ]+)? import" "$readme" || fail "the README does not say how a bench's JSON Lines reach the store"

"$QM462_SIM" --address "$UNIT" --unit-id PACKAGE-0001 --duration 120 --quiet >"$work/sim-1.log" 2>&1 &
sim_pids+=($!)
wait_for_line "$work/sim-1.log" 5 "listening on" || fail "the simulator did not start"

start_monitor
out=$(drive set-address 1 "$UNIT" expect 1 sn "SN: PACKAGE-0001" 2>&1) ||
    fail "the unpacked monitor does not show the unit: $out"
exit_monitor
echo "PASS: $QM462_PACKAGE_NAME.zip holds $listing; unpacked, the monitor runs and ends cleanly"
