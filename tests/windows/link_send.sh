#!/usr/bin/env bash
# Starts a native unit (bench/unit_load) on its own loopback address, runs
# the Windows link test against it under Wine, and passes only if the unit saw
# the link's identifiers gap-free, each acknowledgement once, and dropped
# nothing itself. Needs LINK_SEND_TEST, QM462_WINE_RUN and QM462_UNIT_LOAD.
# Exit code 77 means skipped.
set -uo pipefail
: "${LINK_SEND_TEST:?}" "${QM462_WINE_RUN:?}" "${QM462_UNIT_LOAD:?}"

[ -x "$QM462_UNIT_LOAD" ] || {
    echo "SKIP: the native unit $QM462_UNIT_LOAD is not built (cmake --build --preset native --target unit_load)"
    exit 77
}
unit=127.40.1.1
work=$(mktemp -d)
unit_pid=
cleanup() {
    [ -n "$unit_pid" ] && kill "$unit_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "--- unit" >&2
    cat "$work/unit.log" >&2
    exit 1
}

# 5000 reports a second for 5 s from the first request; a large receive
# buffer so that a gap the unit sees is the link's, not the unit's.
"$QM462_UNIT_LOAD" --address $unit --rate 5000 --duration 5 --linger 10 --rcvbuf 16777216 >"$work/unit.log" 2>&1 &
unit_pid=$!
for ((i = 0; i < 100; i++)); do
    grep -q "listening on" "$work/unit.log" && break
    sleep 0.05
done
grep -q "listening on" "$work/unit.log" || fail "the unit did not start"

QM462_SEND_UNIT=$unit QM462_SEND_SECONDS=6 "$QM462_WINE_RUN" "$LINK_SEND_TEST" || fail "the Windows link test failed"

# The unit ends by itself a second after the last acknowledgement.
for ((i = 0; i < 300; i++)); do
    kill -0 "$unit_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$unit_pid" 2>/dev/null && fail "the unit did not end within 30 s"
wait "$unit_pid" || fail "the unit ended with an error"
unit_pid=

summary=$(grep '^ids=' "$work/unit.log") || fail "the unit printed no summary"
echo "unit: $(grep '^offered' "$work/unit.log")"
echo "unit: $summary"
value() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$summary"; }
[ "$(value rx_drops)" = 0 ] || fail "the unit's own socket dropped datagrams: the run cannot judge the link"
[ "$(value ids)" -ge 1000 ] || fail "the unit heard too little from the link to judge it"
for key in id_gaps id_disorder dup_acks; do
    [ "$(value $key)" = 0 ] || fail "$key=$(value $key): the link lost or repeated datagrams"
done
echo "ok: every datagram of the link arrived"
