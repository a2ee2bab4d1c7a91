#!/usr/bin/env python3
"""qm462-results as a user runs it: exit statuses, --json in either place,
import twice, a malformed line, history with attempts, CSV export, and a
password that never shows. Argument: sqlite or postgres (then the PG*
variables name the server, as pg_virtualenv sets them)."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import stat
import tempfile
import time
import uuid

RESULTS = os.environ["QM462_RESULTS"]
BACKEND = sys.argv[1] if len(sys.argv) > 1 else "sqlite"
# The version this release's store has, from where the programs take it.
with open(os.path.join(os.path.dirname(__file__), "..", "..", "results", "schema.hpp")) as header:
    SCHEMA_VERSION = int(header.read().split("kSchemaVersion = ")[1].split(";")[0])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(*args):
    done = subprocess.run([RESULTS, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def sql(store, statement):
    """One statement on the store behind the program's back."""
    if BACKEND == "sqlite":
        with sqlite3.connect(store) as db:
            db.execute(statement)
        db.close()
    else:
        subprocess.run(["psql", "-q", "-d", store.rsplit("/", 1)[1], "-c", statement], check=True,
                       capture_output=True)


def run_read_only(folder, *args):
    """The program on a folder it cannot write: a read-only bind mount as root, else the folder's mode."""
    if os.geteuid() == 0:
        command = ["unshare", "-m", "sh", "-c",
                   'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" "$1" && shift && exec "$@"', "sh",
                   folder, RESULTS, *args]
    else:
        os.chmod(folder, 0o555)
        command = [RESULTS, *args]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    finally:
        os.chmod(folder, 0o755)
    return done.returncode, done.stdout, done.stderr


def read_commands_only_read(tmp, store):
    """Read commands never write: not an older schema, not a folder they cannot write."""
    reads = (["runs"], ["history", "QM-OTHER"], ["export", "--csv", os.path.join(tmp, "old.csv")], ["yield"],
             ["pareto"], ["cpk"])
    old = store
    if BACKEND == "sqlite":
        old = os.path.join(tmp, "old.sqlite")
        shutil.copy(store, old)
    sql(old, "UPDATE schema_version SET version = 7")
    for args in reads:
        code, _, err = run("--store", old, *args)
        check(code == 5 and "at schema version 7, this program reads version" in err and "migrate" in err,
              f"{args} on an older store: exit 5, asks for migrate, got {code} {err!r}")
    sql(old, f"UPDATE schema_version SET version = {SCHEMA_VERSION}")
    if BACKEND != "sqlite":
        return
    folder = os.path.join(tmp, "read-only")
    os.mkdir(folder)
    copy = os.path.join(folder, "store.sqlite")
    shutil.copy(store, copy)
    code, _, err = run_read_only(folder, "--store", copy, "runs")
    check(code == 5 and "write-ahead-log mode" in err and "make the folder writable" in err
          and "readonly database" not in err, f"a WAL store no writer holds, folder read-only: exit 5, {code} {err!r}")
    check(sorted(os.listdir(folder)) == ["store.sqlite"], f"nothing made beside it: {os.listdir(folder)}")
    writer = sqlite3.connect(copy)  # a watch beside it keeps the -shm file there
    writer.execute("SELECT COUNT(*) FROM run").fetchall()
    try:
        code, out, err = run_read_only(folder, "--store", copy, "runs", "--json")
        check(code == 0 and len(json.loads(out or "[]")) == 3, f"read while a writer has it open: {code} {err!r}")
    finally:
        writer.close()


def new_store(tmp, name):
    """An empty store of this test's own, made as its owner makes one."""
    if BACKEND == "sqlite":
        store = os.path.join(tmp, name + ".sqlite")
    else:
        db = "qm462_cli_" + name + "_" + uuid.uuid4().hex[:8]
        subprocess.run(["psql", "-q", "-c", f"CREATE DATABASE {db}"], check=True)
        store = f"postgresql:///{db}"
    code, _, err = run("--store", store, "migrate")
    assert code == 0, err
    return store


def import_lines(tmp, store, lines):
    path = os.path.join(tmp, uuid.uuid4().hex + ".jsonl")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    code, _, err = run("--store", store, "import", path)
    assert code == 0, err


def abandoned_runs(tmp):
    """A run whose watch died reads as ABANDONED once silent past its time-out plus 30 s; a later end replaces it."""
    store = new_store(tmp, "abandoned")
    now_ms = int(time.time() * 1000)
    cases = {  # name: (last_seen_ms, timeout_ms, abandoned)
        "old-run-never-heard": (None, None, True),       # started an hour ago, no sign of life kept: its start counts
        "heard-just-now": (now_ms, 5000, False),
        "silent-40s-timeout-5s": (now_ms - 40000, 5000, True),
        "silent-40s-timeout-60s": (now_ms - 40000, 60000, False),
        "silent-25s-default-timeout": (now_ms - 25000, None, False),  # 10 s to spare on a busy machine
        "silent-36s-default-timeout": (now_ms - 36000, None, True),
    }
    ids = {}
    for name, (seen, timeout, _) in cases.items():
        lines = run_lines(name, "2026-12-16T08:00:00.000Z", "PASS")
        import_lines(tmp, store, lines[:1])  # the run line only: its watch never ended it
        ids[name] = json.loads(lines[0])["run_id"]
        sql(store, f"UPDATE run SET last_seen_ms = {'NULL' if seen is None else seen}, "
                   f"timeout_ms = {'NULL' if timeout is None else timeout} WHERE run_uuid = '{ids[name]}'")
    expected = sorted(ids[n] for n, (_, _, gone) in cases.items() if gone)
    code, out, err = run("--store", store, "runs", "--outcome", "ABANDONED", "--json")
    found = json.loads(out) if code == 0 else []
    check(sorted(r["run_id"] for r in found) == expected, f"runs --outcome ABANDONED: {code} {err!r} {found}")
    check(all(r["outcome"] == "ABANDONED" and r["ended"] is None and r["last_seen"] for r in found),
          f"an abandoned run reads ABANDONED with when it was last heard: {found}")
    code, out, _ = run("--store", store, "runs", "--json")
    outcomes = {r["unit_id"]: r["outcome"] for r in json.loads(out)}
    check(outcomes == {n: "ABANDONED" if gone else None for n, (_, _, gone) in cases.items()},
          f"runs: each run as its last sign of life says: {outcomes}")
    code, out, _ = run("--store", store, "history", "silent-40s-timeout-5s")
    heard = time.strftime("%Y-%m-%dT%H:%M", time.gmtime((now_ms - 40000) / 1000))
    check(f"ABANDONED (last heard {heard}" in out, f"history shows when it was last heard: {out!r}")
    csv = os.path.join(tmp, "abandoned.csv")
    code, _, _ = run("--store", store, "export", "--csv", csv)
    with open(csv, encoding="utf-8") as f:
        rows = f.read().splitlines()
    check(code == 0 and sum(",ABANDONED," in row for row in rows) == len(expected), f"the export: {rows}")
    # The end arrives later (an outbox): it replaces ABANDONED.
    late = run_lines("silent-40s-timeout-5s", "2026-12-16T08:00:00.000Z", "FAIL", run_id=ids["silent-40s-timeout-5s"])
    import_lines(tmp, store, [late[-1]])
    code, out, _ = run("--store", store, "runs", "--outcome", "ABANDONED", "--json")
    check(len(json.loads(out)) == len(expected) - 1, "an end that came later is no longer ABANDONED")
    code, out, _ = run("--store", store, "runs", "--outcome", "FAIL", "--json")
    check([r["run_id"] for r in json.loads(out)] == [ids["silent-40s-timeout-5s"]], f"it reads its end: {out[:300]}")


def outputs_that_are_not_files(tmp, store):
    """Devices, pipes and standard output are written, never replaced; a link's file is replaced, not the link."""
    reference = os.path.join(tmp, "reference.csv")
    run("--store", store, "export", "--csv", reference)
    with open(reference, "rb") as f:
        expected = f.read()
    check(expected.count(b"\r\n") == 4, f"the reference export: 3 runs: {expected[:200]!r}")
    done = subprocess.run([RESULTS, "--store", store, "export", "--csv", "-"], capture_output=True, timeout=60)
    check(done.returncode == 0 and done.stdout == expected and b"wrote 3 run(s)" in done.stderr,
          f"export to standard output: the CSV there, the count with the messages: {done}")
    to_stdout = os.path.join(tmp, "stdout-link")
    os.symlink("/proc/self/fd/1", to_stdout)
    done = subprocess.run([RESULTS, "--store", store, "export", "--csv", to_stdout], capture_output=True, timeout=60)
    check(done.returncode == 0 and done.stdout == expected and os.path.islink(to_stdout),
          f"a link to standard output (a pipe) is written through, the link kept: {done}")
    real = os.path.join(tmp, "real.csv")
    with open(real, "w") as f:
        f.write("old")
    link = os.path.join(tmp, "link.csv")
    os.symlink(real, link)
    code, _, err = run("--store", store, "export", "--csv", link)
    with open(real, "rb") as f:
        text = f.read()
    check(code == 0 and os.path.islink(link) and text == expected and not os.path.exists(real + ".partial"),
          f"a link to a file: the file replaced, the link kept: {code} {err!r} {text[:40]!r}")
    if os.geteuid() != 0:
        print("not root: the device cases need mknod", file=sys.stderr)
        return
    full, null = os.path.join(tmp, "full"), os.path.join(tmp, "null")
    os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    for args in ([], ["--samples"], ["--channels"]):
        code, _, err = run("--store", store, "export", "--csv", full, *args)
        check(code == 4 and "No space left on device" in err and stat.S_ISCHR(os.lstat(full).st_mode),
              f"export {args} to a full device: exit 4, the device kept: {code} {err!r}")
    code, out, err = run("--store", store, "export", "--csv", null)
    check(code == 0 and "wrote 3 run(s)" in out and stat.S_ISCHR(os.lstat(null).st_mode),
          f"export to a null device: written, the device kept: {code} {err!r}")
    check(sorted(n for n in os.listdir(tmp) if n.endswith(".partial")) == [], "no partial file left")


def channels_export(tmp, store):
    """export --channels: what yield, Pareto and Cpk are made of, with the limits."""
    csv = os.path.join(tmp, "channels.csv")
    code, out, err = run("--store", store, "export", "--channels", "--csv", csv)
    if code != 0:
        check(False, f"export --channels: {code} {err!r}")
        return
    with open(csv, encoding="utf-8", newline="") as f:
        lines = f.read().split("\r\n")[:-1]
    head = lines[0].split(",")
    rows = [dict(zip(head, line.split(","))) for line in lines[1:] if "min-rssi" not in line]
    check(code == 0 and "wrote 3 row(s)" in out and len(lines) == 4, f"one row per run and channel: {code} {err!r}")
    for name in ("rssi_mean", "snr_mean_max", "faults", "min_rssi_limit", "min_rssi_outcome", "min_rssi_worst",
                 "freq_limit", "freq_tolerance", "freq_outcome", "freq_worst", "require_stereo_outcome"):
        check(name in head, f"--channels has a column {name}: {head}")
    failed = [r for r in rows if r.get("outcome") == "FAIL"]
    check(len(failed) == 1 and {k: failed[0][k] for k in ("channel", "rssi_mean", "rssi_mean_min", "min_rssi_limit",
                                                         "min_rssi_outcome", "min_rssi_worst", "min_snr_outcome")}
          == {"channel": "2", "rssi_mean": "-80.5", "rssi_mean_min": "-80.5", "min_rssi_limit": "-78",
              "min_rssi_outcome": "FAIL", "min_rssi_worst": "-80.5", "min_snr_outcome": ""},
          f"the failed run's channel: {failed}")
    means = sorted(float(r["rssi_mean"]) for r in rows)
    check(means == [-80.5, -40.0, -40.0], f"the means Cpk is made of: {means}")


def export_is_streamed(tmp):
    """An export holds a few rows at a time, not the store: 200,000 samples in much less than they take in memory."""
    store = new_store(tmp, "big")
    lines = run_lines("QM-BIG", "2026-12-16T08:00:00.000Z", "PASS")
    import_lines(tmp, store, lines[:1])
    columns = "run, report, channel, offset_ms, rssi, snr, multipath, valid, pilot, stereo"
    values = "(SELECT id FROM run), n.i, c.c, n.i * 100, -40.5, 20.25, '0', '1', '1', '1'"
    if BACKEND == "sqlite":
        sql(store, f"INSERT INTO sample ({columns}) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                   f"WHERE i < 50000), c(c) AS (VALUES (1), (2), (3), (4)) SELECT {values} FROM n, c")
    else:
        sql(store, f"INSERT INTO sample ({columns}) SELECT {values} "
                   "FROM generate_series(1, 50000) AS n(i), generate_series(1, 4) AS c(c)")
    csv = os.path.join(tmp, "big.csv")
    child = subprocess.Popen([RESULTS, "--store", store, "export", "--samples", "--csv", csv],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    out = child.stdout.read().decode()
    peak_mb = usage.ru_maxrss / 1024
    print(f"export of 200,000 samples: peak {peak_mb:.0f} MB", file=sys.stderr)
    check(os.waitstatus_to_exitcode(status) == 0 and "wrote 200000 sample(s)" in out, f"the big export: {out!r}")
    with open(RESULTS, "rb") as program:
        binary = program.read()
    sanitized = any(mark in binary for mark in (b"__asan_init", b"__tsan_init"))
    # A sanitizer's shadow and quarantine are memory of its own; its build checks the export, not the bound.
    check(sanitized or peak_mb < 40,
          f"export of 200,000 samples held {peak_mb:.0f} MB (all rows at once take over 100 MB)")
    child.stdout.close()
    child.stderr.close()


def run_lines(unit_id, started, outcome, run_id=None):
    run_id = run_id or str(uuid.uuid4())
    lines = [{"record": "run", "run_id": run_id, "station": "bench-1", "operator": "Ana",
              "software_version": "1.0.2", "unit_address": "127.0.0.2", "unit_id": unit_id,
              "firmware_code": 66051, "firmware": "1.2.3", "window": 2, "limits": {"min-rssi": -78},
              "started": started, "samples": "all"}]
    for report in (1, 2):
        for channel in (1, 2, 3, 4):
            lines.append({"record": "sample", "run_id": run_id, "report": report, "channel": channel,
                          "offset_ms": report * 1000, "rssi": -80.5 if outcome == "FAIL" and channel == 2 else -40,
                          "snr": None if channel == 3 else 20.25, "multipath": "=1+1", "valid": "1",
                          "pilot": "1", "stereo": "1"})
    missed = outcome == "FAIL"
    lines.append({"record": "end", "run_id": run_id, "ended": started[:-6] + "9.000Z", "outcome": outcome,
                  "interrupted": False, "reasons": ["ch2 min-rssi -78: -80.5"] if missed else [],
                  "channels": [{"channel": 2, "freq_khz": 87500, "rssi_mean": -80.5 if missed else -40,
                                "rssi_mean_min": -80.5, "rssi_mean_max": -40, "snr_mean": 20.25, "snr_mean_min": 20,
                                "snr_mean_max": 21, "worst_multipath": None, "valid": "1", "pilot": "1",
                                "stereo": "1", "faults": [],
                                "limits": [{"limit": "min-rssi", "passed": not missed, "worst": -80.5,
                                            "worst_text": "-80.5"}]}]})
    return [json.dumps(line) for line in lines]


def write_lines(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines))
    return path


def stored_run(store, run_id):
    code, out, _ = run("--store", store, "runs", "--json")
    return next((r for r in json.loads(out) if r["run_id"] == run_id), None) if code == 0 else "exit %d" % code


def import_rules(store, tmp):
    """A run is one thing: conflicts, whole runs, any order, values no store keeps."""
    # Lines of one run in any order and in different files of one import.
    lines = [json.loads(line) for line in run_lines("QM-ORDER", "2026-12-15T08:00:00.000Z", "PASS")]
    end_file = write_lines(os.path.join(tmp, "end.jsonl"), lines[-1:] + lines[5:9])
    run_file = write_lines(os.path.join(tmp, "run.jsonl"), lines[:5])
    code, out, err = run("--store", store, "import", end_file, run_file)
    got = stored_run(store, lines[0]["run_id"])
    check(code == 0 and got and got.get("outcome") == "PASS",
          f"an end before its run, in another file: imported whole, exit 0; got {code} {got} {err!r}")

    # A stored FAIL run; each file below sends it again with one thing changed, beside a new run.
    base = [json.loads(line) for line in run_lines("QM-CONFLICT", "2026-12-15T09:00:00.000Z", "FAIL")]
    run_id = base[0]["run_id"]
    code, _, err = run("--store", store, "import", write_lines(os.path.join(tmp, "base.jsonl"), base))
    check(code == 0, f"the stored run: exit 0, got {code} {err!r}")
    before = stored_run(store, run_id)
    code, _, err = run("--store", store, "import", os.path.join(tmp, "base.jsonl"))
    check(code == 0, f"the same file again: exit 0, got {code} {err!r}")

    def changed(change):
        lines = json.loads(json.dumps(base))
        change(lines)
        return lines

    unit_line = {"record": "unit", "run_id": run_id, "unit_id": "QM-X", "firmware_code": 66051, "firmware": "1.2.3"}
    cases = [
        ("another station", lambda l: l[0].update(station="bench-9"), 1,
         'station "bench-9" differs from the stored "bench-1"'),
        ("a unit line with another unit id", lambda l: l.append(unit_line), 11,
         'unit_id "QM-X" differs from the stored "QM-CONFLICT"'),
        ("a sample with other values", lambda l: l[3].update(rssi=-1), 4,
         "sample report 1 channel 3: rssi -1.0 differs from the stored -40.0"),
        ("another outcome", lambda l: l[9].update(outcome="PASS"), 10, "outcome PASS differs from the stored FAIL"),
        ("fewer limits", lambda l: l[9]["channels"][0].update(limits=[]), 10,
         'channel 2: the stored limit "min-rssi" is missing'),
    ]
    for what, change, line, message in cases:
        bystander = [json.loads(x) for x in run_lines("QM-BESIDE", "2026-12-15T10:00:00.000Z", "PASS")]
        path = write_lines(os.path.join(tmp, "bench-9.jsonl"), changed(change) + bystander)
        code, out, err = run("--store", store, "import", path)
        check(code == 1 and f"{path}:{line}: run {run_id}: {message}" in err,
              f"{what}: exit 1 and the conflict named, got {code} {err!r}")
        check(stored_run(store, run_id) == before, f"{what}: the stored run is unchanged")
        check(stored_run(store, bystander[0]["run_id"]) not in (None,), f"{what}: the run beside it is imported")
        code, out, _ = run("--store", store, "--json", "import", path)
        conflicts = json.loads(out)[0].get("conflicts") if code == 1 else None
        check(conflicts == [{"line": line, "run_id": run_id, "message": message}],
              f"{what}: --json names the conflict, got {code} {conflicts}")

    # Values no store keeps refuse their run alone, named with file and line.
    def spoilt(name, change, line, message, stored_if=None):
        lines = [json.loads(x) for x in run_lines("QM-" + name, "2026-12-15T11:00:00.000Z", "FAIL")]
        text = [json.dumps(x) for x in lines]
        change(lines, text)
        bystander = run_lines("QM-NEXT", "2026-12-15T12:00:00.000Z", "PASS")
        path = write_lines(os.path.join(tmp, name + ".jsonl"), text + bystander)
        code, _, err = run("--store", store, "import", path)
        got = stored_run(store, lines[0]["run_id"])
        if stored_if and stored_if(code, got):
            return
        check(code == 1 and f"{path}:{line}: run {lines[0]['run_id']}: " in err and message in err,
              f"{name}: exit 1 and the run named by file and line, got {code} {err!r}")
        check(got is None, f"{name}: nothing of the run is stored, got {got}")
        check(stored_run(store, json.loads(bystander[0])["run_id"]), f"{name}: the run beside it is imported")

    def set_line(index, field, value):
        def change(lines, text):
            lines[index][field] = value
            text[index] = json.dumps(lines[index])
        return change

    def deep(lines, text):
        text[0] = text[0].replace('"limits": {', '"limits": {"x": ' + "[" * 70000 + "]" * 70000 + ", ")

    def torn(lines, text):
        text[4] = text[4][:text[4].index('"report"') + 5]

    spoilt("nul-reason", set_line(9, "reasons", ["a\u0000b"]), 10, "NUL")
    spoilt("deep-limits", deep, 1, "nested deeper than 64 levels")
    spoilt("report-2-31", set_line(2, "report", 2 ** 31), 3, '"report" is out of range')
    spoilt("firmware-2-63", set_line(0, "firmware_code", 2 ** 63), 1, '"firmware_code" is out of range')
    spoilt("torn-line", torn, 5, "not JSON")
    # A run of a year: kept exactly, or (a store whose column is narrower) refused by name, never an abort.
    spoilt("offset-3e9", set_line(2, "offset_ms", 3_000_000_000), 1, "the store refused it",
           stored_if=lambda code, got: code == 0 and got is not None)

    code, _, err = run("--store", store, "import", tmp)
    check(code == 2 and "is a folder" in err, f"a folder to import: exit 2, got {code} {err!r}")


def cpk_default(store, tmp):
    # One bench's run against other limits, the latest of all, leaves cpk on the set of the most runs.
    code, out, _ = run("--store", store, "cpk", "--measure", "rssi", "--channel", "2", "--json")
    before = json.loads(out) if code == 0 else {}
    odd = run_lines("QM-ODD", "2026-12-20T08:00:00.000Z", "PASS")
    first = json.loads(odd[0])
    first["limits"] = {"min-rssi": -90}
    odd[0] = json.dumps(first)
    code, _, err = run("--store", store, "import", write_lines(os.path.join(tmp, "odd.jsonl"), odd))
    check(code == 0, f"import of a run with other limits: {code} {err!r}")
    code, out, _ = run("--store", store, "cpk", "--measure", "rssi", "--channel", "2", "--json")
    after = json.loads(out) if code == 0 else {}
    check(before.get("count", 0) >= 2 and (after.get("limits_hash"), after.get("count")) == (before.get("limits_hash"), before.get("count")),
          f"cpk's default set is the one of most runs, not the latest run's: {before} then {after}")
    code, out, _ = run("--store", store, "cpk", "--measure", "rssi", "--channel", "2")
    check(code == 0 and "limit sets in the period" in out and "--limits-hash picks one" in out, f"cpk names the other sets: {out!r}")
    code, out, _ = run("--store", store, "runs", "--json")
    odd_hash = next((r["limits_hash"] for r in (json.loads(out) if code == 0 else []) if r.get("unit_id") == "QM-ODD"), "none")
    code, out, _ = run("--store", store, "cpk", "--measure", "rssi", "--channel", "2", "--json", "--limits-hash", odd_hash[:12])
    picked = json.loads(out) if out.strip() else {}
    check((picked.get("limits_hash"), picked.get("count")) == (odd_hash, 1), f"--limits-hash still picks: {code} {picked}")


def main():
    tmp = tempfile.mkdtemp(prefix="qm462-results-cli-")
    if BACKEND == "sqlite":
        missing = os.path.join(tmp, "missing.sqlite")
        code, _, err = run("--store", missing, "runs")
        check(code == 5, f"a missing SQLite file: exit 5, got {code}")
        check("missing.sqlite" in err and "No such file" in err, f"the message names the file and why: {err!r}")
        check(not os.path.exists(missing), "qm462-results made a missing SQLite file")
        store = os.path.join(tmp, "results.sqlite")
        open(store, "w").close()  # an empty file is an empty SQLite database: migrate makes the tables
        for args in (["runs"], ["yield"], ["import", os.devnull]):
            code, _, err = run("--store", store, *args)
            check(code == 5 and f"not a store (an empty file): make it one with qm462-results --store {store} migrate"
                  in err, f"{args} on an empty file: exit 5 and how to make it a store, got {code} {err!r}")
        check(os.path.getsize(store) == 0, "a command other than migrate changed an empty file")
        made = os.path.join(tmp, "made.sqlite")
        code, _, _ = run("--store", made, "migrate")
        check(code == 0 and os.path.getsize(made) > 0, f"migrate makes a missing file a store: {code}")
    else:
        db = "qm462_cli_" + uuid.uuid4().hex[:12]
        subprocess.run(["psql", "-q", "-c", f"CREATE DATABASE {db}"], check=True)
        store = f"postgresql:///{db}"
        secret = "Top-Secret-9"
        code, out, err = run("--store", f"postgresql://postgres:{secret}@127.0.0.1:1/{db}", "runs")
        check(code == 5, f"an unreachable server: exit 5, got {code}")
        check(secret not in out + err and "***" in err, f"the password never shows: {err!r}")
        code, _, err = run("--store", store, "runs")
        check(code == 5 and "not a store (a database without tables)" in err, f"an empty database: {code} {err!r}")

    code, out, _ = run("--store", store, "migrate")
    check(code == 0 and f"-> {SCHEMA_VERSION}" in out, f"migrate: exit 0 and the versions, got {code} {out!r}")
    code, out, _ = run("--store", store, "migrate", "--json")
    check(code == 0 and json.loads(out)["schema_version"] == SCHEMA_VERSION, f"migrate again: up to date, got {out!r}")

    unit = "QM\"462'; DROP TABLE run; --\u00dcn\u00eft\\xFF\nx"
    first = run_lines(unit, "2026-12-16T08:00:00.000Z", "FAIL")
    retest = run_lines(unit, "2026-12-16T09:00:00.000Z", "PASS")
    other = run_lines("QM-OTHER", "2026-12-16T08:30:00.000Z", "PASS")
    jsonl = os.path.join(tmp, "bench.jsonl")
    with open(jsonl, "w", encoding="utf-8") as f:
        f.write("\n".join(retest + ["{\"record\": \"sample\", broken"] + first) + "\n")
    other_file = os.path.join(tmp, "other.jsonl")
    with open(other_file, "w", encoding="utf-8") as f:
        f.write("\n".join(other) + "\n")

    code, out, err = run("--store", store, "import", jsonl, other_file)
    check(code == 1, f"import with a malformed line: exit 1, got {code}")
    check(f"{jsonl}:11: not JSON" in err, f"the malformed line is named by number: {err!r}")
    check("added 2 run(s), 16 sample(s), 2 outcome(s); 1 line(s) skipped" in out, f"import summary: {out!r}")
    code, out, err = run("--store", store, "--json", "import", jsonl)
    added = json.loads(out)[0]["added"]
    check(added == {"runs": 0, "samples": 0, "ends": 0}, f"the same file twice adds nothing: {added}")

    code, out, _ = run("--store", store, "history", unit, "--json")
    history = json.loads(out) if code == 0 else []
    check([(r["attempt"], r["outcome"]) for r in history] == [(1, "FAIL"), (2, "PASS")],
          f"history: both runs with attempts 1 and 2, got {history}")
    check(history and history[0]["unit_id"] == unit, "the unit id reads back exactly")
    check(history and history[0]["missed"] == [{"channel": 2, "limit": "min-rssi", "worst": -80.5,
                                                "worst_text": "-80.5"}], f"the missed limit: {history[:1]}")
    code, out, _ = run("--store", store, "history", unit)
    check(code == 0 and "\\n" in out and "ch2 min-rssi -80.5" in out and len(out.splitlines()) == 4,
          f"history table: one line per run, line break shown as \\n: {out!r}")

    for args, count in [(["runs"], 3), (["runs", "--outcome", "pass"], 2), (["runs", "--station", "bench-2"], 0),
                        (["runs", "--since", "2026-12-16T08:15Z"], 2),
                        (["runs", "--until", "2026-12-16T09:00:00+01:00"], 0)]:
        code, out, _ = run("--store", store, *args, "--json")
        check(code == 0 and len(json.loads(out)) == count, f"{args}: {count} runs, got {code} {out[:200]!r}")
    code, out, _ = run("--json", "--store", store, "runs")
    limits_hash = json.loads(out)[0]["limits_hash"]
    code, out, _ = run("--store", store, "runs", "--limits-hash", limits_hash[:10].upper(), "--json")
    check(len(json.loads(out)) == 3, "runs by a prefix of the limits hash")

    read_commands_only_read(tmp, store)

    # Analytics over the three runs: the unit failed, then passed; QM-OTHER passed at once.
    code, out, _ = run("--store", store, "yield", "--json")
    total = json.loads(out)["total"] if code == 0 else {}
    check({k: total.get(k) for k in ("runs", "units", "first_runs", "first_pass_yield", "final_yield", "retests")}
          == {"runs": 3, "units": 2, "first_runs": 2, "first_pass_yield": 0.5, "final_yield": 1.0, "retests": 1},
          f"yield: exit 0 and the figures, got {code} {total}")
    code, out, _ = run("--store", store, "yield", "--by", "hour", "--json", "--since", "2026-12-16")
    groups = json.loads(out)["groups"] if code == 0 else []
    check([(g["key"], g["runs"]) for g in groups] == [("2026-12-16T08", 2), ("2026-12-16T09", 1)],
          f"yield by hour: {groups}")
    code, out, _ = run("--store", store, "yield", "--by", "station")
    check(code == 0 and "bench-1" in out and "50.00 %" in out and "100.00 %" in out, f"yield table: {out!r}")
    code, out, _ = run("--store", store, "pareto", "--json")
    limits = json.loads(out)["limits"] if code == 0 else []
    check([(m["limit"], m["channel"], m["misses"], m["worst"], m["unit_ids"]) for m in limits]
          == [("min-rssi", 2, 1, -80.5, [unit])], f"pareto: {limits}")
    code, out, _ = run("--store", store, "cpk", "--measure", "rssi", "--channel", "2", "--series", "--json")
    cpk = json.loads(out) if code == 0 else {}
    # -80.5, -40, -40: mean -53.5, sigma sqrt(1093.5 / 2), LSL -78.
    expected = (-53.5 + 78) / (3 * (1093.5 / 2) ** 0.5)
    check(cpk.get("count") == 3 and abs(cpk.get("cpk", 0) - expected) < 1e-12
          and [p["value"] for p in cpk.get("series", [])] == [-80.5, -40, -40], f"cpk rssi 2: {code} {cpk}")
    code, out, err = run("--store", store, "cpk", "--measure", "rssi", "--channel", "1")
    check(code == 3 and "no run has a channel 1 rssi mean" in err, f"cpk without values: exit 3, {code} {err!r}")
    code, out, err = run("--store", store, "cpk", "--json")
    check(code == 3 and len(json.loads(out)) == 8, f"cpk, all eight, some without figures: exit 3, {code}")
    code, _, err = run("--store", store, "cpk", "--limits-hash", "0" * 64)
    check(code == 3 and "no limit set" in err, f"cpk of an unknown limit set: exit 3, got {code} {err!r}")
    code, _, err = run("--store", store, "yield", "--since", "2030-01-01")
    check(code == 3 and "no runs" in err, f"yield of an empty period: exit 3, got {code} {err!r}")

    csv = os.path.join(tmp, "samples.csv")
    code, out, _ = run("--store", store, "export", "--csv", csv, "--samples")
    with open(csv, encoding="utf-8", newline="") as f:
        text = f.read()
    check(code == 0 and text.count("\r\n") == 1 + 24, f"24 samples exported (one unit id has a line break): {code}")
    check(",'=1+1," in text and ",,=" not in text, "formula-like texts are neutralised")
    code, _, err = run("--store", store, "export", "--csv", os.path.join(tmp, "no", "such", "dir.csv"))
    check(code == 4 and "dir.csv" in err, f"an export that cannot be written: exit 4, got {code} {err!r}")

    channels_export(tmp, store)
    outputs_that_are_not_files(tmp, store)
    abandoned_runs(tmp)
    export_is_streamed(tmp)

    for args in (["runs", "--since", "yesterday"], ["runs", "--outcome", "GOOD"], ["runs", "--limits-hash", "xyz"],
                 ["history"], ["frobnicate"], [], ["export"], ["runs", "--bogus"], ["yield", "--by", "week"],
                 ["cpk", "--measure", "rssi", "--series"], ["cpk", "--measure", "power"], ["cpk", "--channel", "5"],
                 ["yield", "--since", "2026-12-17", "--until", "2026-12-16"]):
        code, _, err = run("--store", store, *args)
        check(code == 2 and err.startswith("qm462-results: "), f"{args}: exit 2 with a message, got {code} {err!r}")
    code, _, err = run("runs")
    check(code == 2 and "--store" in err, f"no --store: exit 2, got {code} {err!r}")

    import_rules(store, tmp)
    cpk_default(store, tmp)

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print(f"qm462-results on {BACKEND}: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
