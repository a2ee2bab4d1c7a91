#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs all their tests:
# native, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer,
# bounded libFuzzer runs over the receive path and the readers of runs, limits and queries,
# and the Windows build under Wine (unit, dialog and end-to-end tests).
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || exit 1

presets=(${QM462_PRESETS:-native asan tsan fuzz windows})
passed=0
failed=0
status=0

# Layout as .clang-format says: a misformatted change fails the run (the tests still run).
echo "=== format"
if ! scripts/check-format.sh; then
  failed=$((failed + 1))
  status=1
fi
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
    echo "=== $preset: build failed"
    failed=$((failed + 1))
    status=1
    continue
  fi
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 7"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$summary" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    n=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    # A skipped test did not show that it works: it counts as failed.
    s=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
    passed=$((passed + n - f - s))
    failed=$((failed + f + s))
    [ "$s" -eq 0 ] || status=1
  else
    failed=$((failed + 1))
    status=1
  fi
  rm -f "$log"
done

echo "total: $passed passed, $failed failed"
exit $status
