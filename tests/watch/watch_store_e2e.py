#!/usr/bin/env python3
"""qm462-watch writing its runs to a results store, against qm462-sim units on
loopback (127.21.x.y): a unit that fails a limit and its retest with attempts 1
and 2, the --jsonl record imported into a second store giving the same rows, and
a store that cannot be written: exit 4, the outbox named, the next run forwards it;
and the live row of each unit while it runs, with its verdict at the end.
Faults of the store itself: a PostgreSQL server stopped mid-run and started again,
one that stays down, an SQLite file on a full disk, two watches on one SQLite file,
and a unit id made to look like SQL.

Argument: sqlite or postgres (then the PG* variables name the server, as
pg_virtualenv sets them). Environment: QM462_WATCH, QM462_SIM, QM462_RESULTS.
"""

import csv
import errno
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from watch_e2e import run_watch, start_sims  # noqa: E402

RESULTS = os.environ["QM462_RESULTS"]
BACKEND = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] in ("sqlite", "postgres") else "sqlite"
LIMITS = ("--window", "2", "--reports", "4", "--min-rssi", "-65")
GOOD_RSSI = "-40,-50,-55,-60"
WEAK_RSSI = "-40,-70,-55,-60"  # channel 2 misses min-rssi -65


def results(*args):
    done = subprocess.run([RESULTS, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def results_json(store, *args):
    code, out, err = results("--store", store, *args, "--json")
    if code != 0:
        raise AssertionError(f"qm462-results {' '.join(args)} on {store}: exit {code}: {err}")
    return json.loads(out)


def new_store(tmp, name):
    """An empty store of the backend under test; SQLite files are made by the watch itself."""
    if BACKEND == "sqlite":
        return os.path.join(tmp, name + ".sqlite")
    db = "qm462_watch_" + name + "_" + uuid.uuid4().hex[:8]
    subprocess.run(["psql", "-q", "-c", f"CREATE DATABASE {db}"], check=True)
    store = f"postgresql:///{db}"
    code, _, err = results("--store", store, "migrate")
    if code != 0:
        raise AssertionError(f"migrate {store}: {err}")
    return store


def exported(store, tmp, *args):
    path = os.path.join(tmp, uuid.uuid4().hex + ".csv")
    code, _, err = results("--store", store, "export", "--csv", path, *args)
    if code != 0:
        raise AssertionError(f"export {args} from {store}: exit {code}: {err}")
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def live_rows(store):
    """The store's live rows as dicts, channels decoded; none while the store or its table is not there yet."""
    columns = "station, unit_address, run_uuid, unit_id, reports, state, outcome, ended_ms, channels"
    query = f"SELECT {columns} FROM live_unit ORDER BY station, unit_address"
    if BACKEND == "sqlite":
        if not os.path.exists(store):
            return []
        db = sqlite3.connect(store, timeout=10)
        db.row_factory = sqlite3.Row
        try:
            rows = [dict(row) for row in db.execute(query)]
        except sqlite3.OperationalError as error:
            if "no such table" not in str(error):
                raise
            return []
        finally:
            db.close()
    else:
        done = subprocess.run(["psql", "-At", "-d", store, "-c", f"SELECT row_to_json(t) FROM ({query}) t"],
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError(f"psql on {store}: {done.stderr}")
        rows = [json.loads(line) for line in done.stdout.splitlines() if line]
    for row in rows:
        row["channels"] = json.loads(row["channels"])
    return rows


def sql_rows(store, query):
    """Rows of one query on the store under test, as lists of texts (None for NULL)."""
    if BACKEND == "sqlite":
        db = sqlite3.connect(store, timeout=10)
        try:
            return [[None if v is None else str(v) for v in row] for row in db.execute(query)]
        finally:
            db.close()
    done = subprocess.run(["psql", "-At", "-F", "\t", "-d", store, "-c", query], capture_output=True, text=True,
                          timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"psql on {store}: {done.stderr}")
    return [[v or None for v in line.split("\t")] for line in done.stdout.splitlines() if line]


def now_ms_sql():
    """The store's clock in ms since 1970, as the writer's signs of life take it."""
    if BACKEND == "sqlite":
        return "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)"
    return "(extract(epoch FROM clock_timestamp()) * 1000)::bigint"


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def start_watch(*args):
    return subprocess.Popen([os.environ["QM462_WATCH"], *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace")


def postgres(action):
    """Stops (at once, as a crash would) or starts the throw-away cluster that pg_virtualenv made."""
    if "PGVERSION" not in os.environ:
        raise AssertionError("PGVERSION is not set: run under pg_virtualenv with one PostgreSQL version")
    mode = ["--mode", "immediate"] if action == "stop" else []
    subprocess.run(["pg_ctlcluster", *mode, os.environ["PGVERSION"], "regress", action], check=True, timeout=60)


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def stop_process(process):
    if process.poll() is None:
        process.kill()
        process.communicate()


def outbox_files(outbox):
    """The runs kept in an outbox (the folder's own target.json is none)."""
    return sorted(f for f in os.listdir(outbox) if f.endswith(".jsonl")) if os.path.isdir(outbox) else []


class WatchStore(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm462-watch-store-")

    def test_retest_history_and_import(self):
        store = new_store(self.tmp, "line")
        outbox = os.path.join(self.tmp, "outbox")
        first = os.path.join(self.tmp, "first.jsonl")
        with start_sims(("127.21.1.1", "--unit-id", "STORE-A", "--rssi", GOOD_RSSI),
                        ("127.21.1.2", "--unit-id", "STORE-B", "--rssi", GOOD_RSSI),
                        ("127.21.1.3", "--unit-id", "STORE-C", "--rssi", WEAK_RSSI)):
            done = run_watch(*LIMITS, "--store", store, "--outbox", outbox, "--station", "bench-7",
                             "--operator", "Ana Lí", "--jsonl", first, "127.21.1.1", "127.21.1.2", "127.21.1.3")
        self.assertEqual(done.returncode, 1, f"one unit FAIL: exit 1\n{done.stdout}{done.stderr}")
        self.assertRegex(done.stdout, r"(?m)^127\.21\.1\.3 SN STORE-C: FAIL ch2 min-rssi")

        retest = os.path.join(self.tmp, "retest.jsonl")
        with start_sims(("127.21.1.3", "--unit-id", "STORE-C", "--rssi", GOOD_RSSI)):
            done = run_watch(*LIMITS, "--store", store, "--outbox", outbox, "--station", "bench-8",
                             "--operator", "Bo", "--jsonl", retest, "127.21.1.3")
        self.assertEqual(done.returncode, 0, f"the retest passes: exit 0\n{done.stdout}{done.stderr}")

        history = results_json(store, "history", "STORE-C")
        self.assertEqual([(r["attempt"], r["outcome"], r["station"], r["operator"]) for r in history],
                         [(1, "FAIL", "bench-7", "Ana Lí"), (2, "PASS", "bench-8", "Bo")], history)
        self.assertEqual([(m["channel"], m["limit"], m["worst"]) for m in history[0]["missed"]],
                         [(2, "min-rssi", -70)], history[0])
        self.assertEqual(history[1]["missed"], [])
        for unit in ("STORE-A", "STORE-B"):
            self.assertEqual([(r["attempt"], r["outcome"]) for r in results_json(store, "history", unit)],
                             [(1, "PASS")], unit)

        # Every report of every unit stored once: 4 reports x 4 channels per run.
        samples = exported(store, self.tmp, "--samples")
        self.assertEqual(len(samples) - 1, 4 * 16, samples[:3])
        # The --jsonl record names its runs as the store does.
        lines = read_lines(first)
        self.assertEqual(sorted(l["run_id"] for l in lines if l["record"] == "run"),
                         sorted(r["run_id"] for r in results_json(store, "runs") if r["station"] == "bench-7"))
        self.assertEqual([l["record"] for l in lines if l["record"] in ("run", "end")].count("end"), 3)
        self.assertFalse(os.listdir(outbox) if os.path.isdir(outbox) else [], "nothing left in the outbox")

        # The same rows from the JSON Lines alone, in an SQLite file (the other backend where the line's is PostgreSQL).
        other = os.path.join(self.tmp, "imported.sqlite")
        open(other, "w").close()
        self.assertEqual(results("--store", other, "migrate")[0], 0)
        code, _, err = results("--store", other, "import", first, retest)
        self.assertEqual(code, 0, err)
        self.assertEqual(results_json(other, "runs"), results_json(store, "runs"))
        self.assertEqual(results_json(other, "history", "STORE-C"), history)
        self.assertEqual(exported(other, self.tmp, "--samples"), samples)
        self.assertEqual(exported(other, self.tmp), exported(store, self.tmp))

    def assert_store_holds(self, store, records):
        """The store holds the runs of these --jsonl records, each sample and outcome once: the same rows as
        the records imported into an SQLite file of their own."""
        other = os.path.join(self.tmp, uuid.uuid4().hex + ".sqlite")
        open(other, "w").close()
        self.assertEqual(results("--store", other, "migrate")[0], 0)
        code, _, err = results("--store", other, "import", *records)
        self.assertEqual(code, 0, err)
        self.assertEqual(results_json(store, "runs"), results_json(other, "runs"))
        samples = exported(store, self.tmp, "--samples")
        self.assertEqual(samples, exported(other, self.tmp, "--samples"))
        self.assertEqual(len(samples) - 1, sum(l["record"] == "sample" for r in records for l in read_lines(r)))
        self.assertEqual(len({tuple(row[:4]) for row in samples[1:]}), len(samples) - 1, "a sample stored twice")
        self.assertEqual(exported(store, self.tmp), exported(other, self.tmp))

    def assert_kept_in_outbox(self, done, store, outbox, reason):
        self.assertEqual(done.returncode, 4, f"results not stored: exit 4, never 0\n{done.stdout}{done.stderr}")
        self.assertRegex(done.stderr, "results not stored in " + re.escape(store) + ": .*" + reason)
        self.assertIn("kept in the outbox " + outbox, done.stderr)
        kept = outbox_files(outbox)
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual([l["record"] for l in read_lines(os.path.join(outbox, kept[0]))].count("sample"), 16)

    def assert_forwarded(self, store, outbox, address, unit):
        """The next run with the store back forwards the kept run, and the store holds both runs once."""
        with start_sims((address, "--unit-id", unit, "--rssi", GOOD_RSSI)):
            done = run_watch(*LIMITS, "--store", store, "--outbox", outbox, address)
        self.assertEqual(done.returncode, 0, f"stored with the earlier run: exit 0\n{done.stdout}{done.stderr}")
        self.assertIn("forwarded 1 earlier run(s) from the outbox " + outbox, done.stderr)
        self.assertEqual([f for f in os.listdir(outbox) if f != "target.json"], [], "the forwarded run left the outbox")
        history = results_json(store, "history", unit)
        self.assertEqual([(r["attempt"], r["outcome"]) for r in history], [(1, "PASS"), (2, "PASS")], history)
        samples = exported(store, self.tmp, "--samples")
        self.assertEqual(len(samples) - 1, 2 * 16, "every sample once")
        self.assertEqual(len({tuple(row[:4]) for row in samples[1:]}), 2 * 16, "a sample stored twice")

    def test_store_not_written_then_forwarded(self):
        unwritable = os.path.join(self.tmp, "not-a-store.sqlite")
        with open(unwritable, "w") as f:
            f.write("not a database\n" * 512)
        outbox = os.path.join(self.tmp, "outbox")
        with start_sims(("127.21.2.1", "--unit-id", "LOST-1", "--rssi", GOOD_RSSI)):
            done = run_watch(*LIMITS, "--store", unwritable, "--outbox", outbox, "127.21.2.1")
        self.assert_kept_in_outbox(done, unwritable, outbox, "not a database")
        # Another store's watch on that outbox leaves the run there and names whose it is.
        with start_sims(("127.21.2.1", "--unit-id", "OTHER-1", "--rssi", GOOD_RSSI)):
            done = run_watch(*LIMITS, "--store", new_store(self.tmp, "other"), "--outbox", outbox, "127.21.2.1")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(f"1 run(s) in the outbox {outbox} belong to another store: {unwritable}", done.stderr)
        self.assertEqual(len(outbox_files(outbox)), 1)
        # The store it was meant for, made again, gets it.
        os.remove(unwritable)
        self.assert_forwarded(unwritable, outbox, "127.21.2.1", "LOST-1")

    @unittest.skipUnless(BACKEND == "postgres", "a PostgreSQL server to stop")
    def test_server_down_for_the_whole_run_then_back(self):
        store = new_store(self.tmp, "down")
        outbox = os.path.join(self.tmp, "outbox")
        postgres("stop")
        try:
            with start_sims(("127.21.2.2", "--unit-id", "DOWN-1", "--rssi", GOOD_RSSI)):
                done = run_watch(*LIMITS, "--store", store, "--outbox", outbox, "127.21.2.2")
        finally:
            postgres("start")
        self.assert_kept_in_outbox(done, store, outbox, "connect")
        self.assert_forwarded(store, outbox, "127.21.2.2", "DOWN-1")

    @unittest.skipUnless(BACKEND == "postgres", "a PostgreSQL server to stop")
    def test_server_stopped_mid_run_and_started_again(self):
        store = new_store(self.tmp, "crash")
        outbox = os.path.join(self.tmp, "outbox")
        record = os.path.join(self.tmp, "crash.jsonl")
        with start_sims(("127.21.4.1", "--unit-id", "CRASH-A", "--rssi", GOOD_RSSI),
                        ("127.21.4.2", "--unit-id", "CRASH-B", "--rssi", WEAK_RSSI)):
            watch = start_watch("--window", "2", "--duration", "12", "--min-rssi", "-65", "--store", store,
                                "--outbox", outbox, "--jsonl", record, "127.21.4.1", "127.21.4.2")
            self.addCleanup(stop_process, watch)
            time.sleep(2.5)
            postgres("stop")
            try:
                # The writer's next batch finds the server gone and keeps it in the outbox meanwhile.
                self.assertTrue(wait_for(lambda: outbox_files(outbox), 5), "nothing kept while the server was down")
                time.sleep(1)
            finally:
                postgres("start")
            out, err = watch.communicate(timeout=60)
        self.assertEqual(watch.returncode, 1, f"the verdicts' exit (CRASH-B fails), not 4\n{out}{err}")
        self.assertNotIn("results not stored", err)
        self.assertEqual(outbox_files(outbox), [], "the kept records were forwarded")
        # The watch went on measuring through the outage: a report a second, none missing.
        lines = read_lines(record)
        for run in (l["run_id"] for l in lines if l["record"] == "run"):
            reports = sorted({l["report"] for l in lines if l["record"] == "sample" and l["run_id"] == run})
            self.assertGreaterEqual(len(reports), 11, reports)
            self.assertEqual(reports, list(range(1, len(reports) + 1)))
        self.assert_store_holds(store, [record])
        self.assertEqual([r["outcome"] for r in results_json(store, "history", "CRASH-B")], ["FAIL"])

    @unittest.skipUnless(BACKEND == "sqlite", "an SQLite file")
    def test_sqlite_file_on_a_full_disk(self):
        small = os.path.join(self.tmp, "small")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "qm462-full", small],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small tmpfs here (needs root): {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "--lazy", small], check=False)
        store = os.path.join(small, "results.sqlite")
        open(store, "w").close()
        self.assertEqual(results("--store", store, "migrate")[0], 0)
        filler = os.path.join(small, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            with self.assertRaises(OSError) as full:
                while True:
                    os.write(fd, bytes(4096))
            self.assertEqual(full.exception.errno, errno.ENOSPC)
        finally:
            os.close(fd)

        outbox = os.path.join(self.tmp, "outbox")
        with start_sims(("127.21.2.3", "--unit-id", "FULL-1", "--rssi", GOOD_RSSI)):
            done = run_watch(*LIMITS, "--store", store, "--outbox", outbox, "127.21.2.3")
        self.assert_kept_in_outbox(done, store, outbox, "No space left on device")
        os.remove(filler)
        self.assert_forwarded(store, outbox, "127.21.2.3", "FULL-1")

    @unittest.skipUnless(BACKEND == "sqlite", "one SQLite file")
    def test_two_watches_on_one_sqlite_file(self):
        store = os.path.join(self.tmp, "shared.sqlite")  # made by whichever watch comes first
        records = [os.path.join(self.tmp, "first.jsonl"), os.path.join(self.tmp, "second.jsonl")]
        units = [f"127.21.6.{n}" for n in range(1, 7)]
        with start_sims(*[(a, "--unit-id", f"SHARED-{n}", "--rssi", WEAK_RSSI if n == 6 else GOOD_RSSI)
                          for n, a in enumerate(units, 1)]):
            watches = [start_watch("--window", "2", "--reports", "8", "--min-rssi", "-65", "--store", store,
                                   "--jsonl", record, *part) for record, part in zip(records, (units[:3], units[3:]))]
            for watch in watches:
                self.addCleanup(stop_process, watch)
            ends = [watch.communicate(timeout=60) for watch in watches]
        # Each by its own verdicts: the second watch's SHARED-6 fails.
        self.assertEqual([w.returncode for w in watches], [0, 1], ends)
        self.assert_store_holds(store, records)
        self.assertEqual(len(results_json(store, "runs")), 6)

    def test_unit_id_like_sql_is_kept_as_it_came(self):
        sent = "'; DROP TABLE run; --\\xC3\\xA9\\xFF\\nX"  # as the simulator's option takes it
        recorded = "'; DROP TABLE run; --\u00e9\\xFF\nX"  # bytes that are not UTF-8 as \xNN
        store = new_store(self.tmp, "odd")
        record = os.path.join(self.tmp, "odd.jsonl")
        with start_sims(("127.21.7.1", "--unit-id-bytes", sent, "--rssi", GOOD_RSSI)):
            done = run_watch(*LIMITS, "--store", store, "--jsonl", record, "127.21.7.1")
        # No printable ASCII id: a protocol fault, stored like any other verdict.
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertNotIn("results not stored", done.stderr)
        history = results_json(store, "history", recorded)
        self.assertEqual([(r["unit_id"], r["outcome"]) for r in history], [(recorded, "PROTOCOL_FAULT")], history)
        code, out, err = results("--store", store, "history", recorded)
        self.assertEqual(code, 0, err)
        self.assertIn("unit '; DROP TABLE run; --\u00e9\\xFF\\nX: 1 run(s)\n", out)
        self.assert_store_holds(store, [record])

    def test_live_row_while_running_then_verdict_then_next_run(self):
        store = new_store(self.tmp, "live")
        args = ("--window", "2", "--reports", "6", "--min-rssi", "-65", "--store", store, "--station", "bench-live")
        with start_sims(("127.21.4.1", "--unit-id", "LIVE-1", "--rssi", GOOD_RSSI)):
            watch = subprocess.Popen([os.environ["QM462_WATCH"], *args, "127.21.4.1"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, errors="replace")
            running = None
            deadline = time.monotonic() + 60
            try:
                while running is None and watch.poll() is None and time.monotonic() < deadline:
                    rows = live_rows(store)
                    if rows and rows[0]["reports"] > 0 and rows[0]["outcome"] is None:
                        running = rows[0]
                    time.sleep(0.05)
                out, err = watch.communicate(timeout=60)
            finally:
                if watch.poll() is None:
                    watch.kill()
                    watch.communicate()
        self.assertEqual(watch.returncode, 0, f"the unit passes\n{out}{err}")
        self.assertIsNotNone(running, "no live row with a report taken while the unit ran")
        self.assertEqual((running["station"], running["unit_address"], running["unit_id"]),
                         ("bench-live", "127.21.4.1", "LIVE-1"))
        self.assertRegex(running["state"], r"^(measuring \d of 2|pass)$")
        self.assertIsNone(running["ended_ms"])
        self.assertTrue(-60 < running["channels"][0]["rssi_mean"] < -20, running["channels"])
        self.assertIsNotNone(running["channels"][0]["snr_mean"], running["channels"])

        (ended,) = live_rows(store)
        (run,) = results_json(store, "runs")
        self.assertEqual((ended["outcome"], ended["state"], str(ended["run_uuid"])), ("PASS", "PASS", run["run_id"]))
        self.assertIsNotNone(ended["ended_ms"])
        self.assertGreaterEqual(ended["reports"], 6)
        self.assertEqual([c["missed"] for c in ended["channels"]], [[], [], [], []])

        # The next run on the station and address replaces the row; the first stays in the history only.
        with start_sims(("127.21.4.1", "--unit-id", "LIVE-2", "--rssi", WEAK_RSSI)):
            done = run_watch(*args, "127.21.4.1")
        self.assertEqual(done.returncode, 1, f"channel 2 misses min-rssi\n{done.stdout}{done.stderr}")
        (replaced,) = live_rows(store)
        self.assertEqual((replaced["unit_id"], replaced["outcome"], replaced["state"]), ("LIVE-2", "FAIL", "FAIL"))
        self.assertNotEqual(replaced["run_uuid"], ended["run_uuid"])
        self.assertEqual([c["missed"] for c in replaced["channels"]], [[], ["min-rssi"], [], []])
        self.assertEqual(len(results_json(store, "runs")), 2)

    def test_a_run_with_nothing_to_store_for_a_while_still_shows_its_sign_of_life(self):
        store = new_store(self.tmp, "life")
        record = os.path.join(self.tmp, "life.jsonl")
        args = ("--window", "2", "--duration", "8", "--timeout", "4", "--store-samples", "none", "--store", store,
                "--jsonl", record)
        age = None
        with start_sims(("127.21.5.1", "--unit-id", "LIFE-1", "--rssi", GOOD_RSSI)):
            watch = start_watch(*args, "127.21.5.1")
            try:
                started = time.monotonic()
                while age is None and watch.poll() is None and time.monotonic() < started + 30:
                    if time.monotonic() > started + 6 and (BACKEND != "sqlite" or os.path.exists(store)):
                        rows = sql_rows(store, f"SELECT {now_ms_sql()} - last_seen_ms FROM run WHERE outcome IS NULL")
                        age = rows[0][0] if rows else None
                    time.sleep(0.2)
                out, err = watch.communicate(timeout=60)
            finally:
                stop_process(watch)
        self.assertEqual(watch.returncode, 0, out + err)
        self.assertIsNotNone(age, "the run was never seen running past 6 s, or had no sign of life")
        self.assertLess(int(age), 5000, "the running run's last sign of life is older than 5 s")
        self.assertEqual(read_lines(record)[0].get("timeout_ms"), 4000)
        self.assertEqual([int(r[0]) for r in sql_rows(store, "SELECT timeout_ms FROM run")], [4000],
                         "the store keeps the watch's silence time-out with the run")

    @unittest.skipUnless(BACKEND == "postgres", "a lock another session holds: PostgreSQL")
    def test_a_table_locked_by_the_owner_costs_no_more_than_the_end_of_run_wait(self):
        store = new_store(self.tmp, "locked")
        args = (*LIMITS, "--store", store)
        with start_sims(("127.21.5.2", "--unit-id", "LOCK-1", "--rssi", GOOD_RSSI)):
            began = time.monotonic()
            done = run_watch(*args, "--outbox", os.path.join(self.tmp, "free"), "127.21.5.2")
            normal = time.monotonic() - began
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            holder = subprocess.Popen(["psql", "-q", "-d", store, "-c",
                                       "BEGIN; LOCK TABLE run IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                granted = ("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                           "WHERE c.relname = 'run' AND l.mode = 'AccessExclusiveLock' AND l.granted")
                self.assertTrue(wait_for(lambda: sql_rows(store, granted) == [["1"]], 30), "the lock was never held")
                outbox = os.path.join(self.tmp, "locked-outbox")
                began = time.monotonic()
                done = run_watch(*args, "--outbox", outbox, "127.21.5.2")
                locked = time.monotonic() - began
            finally:
                holder.kill()
                holder.wait()
        self.assertEqual(done.returncode, 4, done.stdout + done.stderr)
        self.assertIn(outbox, done.stderr)
        self.assertEqual(len(outbox_files(outbox)), 1, outbox_files(outbox))
        # The end-of-run wait is 3 s; a second more for a busy machine.
        self.assertLess(locked, normal + 3 + 1.5, f"a normal run took {normal:.1f} s, the locked one {locked:.1f} s")

    def test_usage(self):
        cases = [(["--store-samples", "some"], "--store-samples: 'some' is not all, failed or none"),
                 (["--outbox", self.tmp], "--outbox needs --store"),
                 (["--store", ""], "--store: empty"),
                 (["--operator", "\udcff"], "--operator: byte 0 is not valid UTF-8"),
                 (["--store", self.tmp], f"--store: cannot write {self.tmp}: it is a directory"),
                 (["--store", os.path.join(self.tmp, "none", "r.sqlite")],
                  f"--store: cannot make {self.tmp}/none/r.sqlite: no folder {self.tmp}/none"),
                 (["--store", os.path.join(self.tmp, "r.sqlite"), "--outbox", __file__],
                  f"--outbox: {__file__} is not a folder")]
        for args, message in cases:
            with self.subTest(args=args):
                done = subprocess.run([os.environ["QM462_WATCH"], *args, "127.21.3.1"], capture_output=True,
                                      timeout=30, env=os.environ, errors="surrogateescape", text=True)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(self.tmp), [], "nothing made before the usage error")


if __name__ == "__main__":
    unittest.main()
