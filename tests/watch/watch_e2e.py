#!/usr/bin/env python3
"""qm462-watch against real qm462-sim units on loopback (127.20.x.y).

Environment: QM462_WATCH and QM462_SIM (the programs), QM462_WATCH_BROWSER=1 to
render the HTML report with headless Chromium as well (into QM462_WATCH_SHOTS).
"""

import contextlib
import csv
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

WATCH = os.environ["QM462_WATCH"]
SIM = os.environ["QM462_SIM"]
BROWSER = os.environ.get("QM462_WATCH_BROWSER") == "1"
SHOTS = os.environ.get("QM462_WATCH_SHOTS", "")

COLUMNS = ["time", "address", "serial", "firmware", "channel", "freq_mhz", "rssi_sample", "rssi_mean",
           "snr_sample", "snr_mean", "multipath", "valid", "pilot", "stereo", "window_full"]
RSSI = [-40, -52, -61, -75]
SNR = [30, 28, 25, 20]
FREQ = ["98.5", "87.5", "104.3", "108"]


class Sim:
    """One simulated unit on its own loopback address, for a `with` block."""

    def __init__(self, address, *args):
        self.address = address
        self.proc = subprocess.Popen([SIM, "--address", address, "--walk", "0", "--quiet", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        line = self.proc.stdout.readline()
        if "listening" not in line:
            self.proc.kill()
            raise RuntimeError(f"qm462-sim on {address} did not start: {line}{self.proc.stderr.read()}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def start_sims(*units):
    """Simulators for (address, args...) tuples, stopped together at the end of a `with`."""
    stack = contextlib.ExitStack()
    for address, *args in units:
        stack.enter_context(Sim(address, *args))
    return stack


class HalfUnit:
    """A unit that answers dev_find and get_fm_freq but never get_fm_quality, for a `with` block."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 5000))
        self.sock.settimeout(0.1)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if b'"dev_find"' in data:
                self.sock.sendto(b'{"msg":"dev_info","msg_id":1,"unit_id":"HALF","firmware":10020030}', sender)
            elif b'"get_fm_freq"' in data:
                self.sock.sendto(b'{"msg":"fm_freq","msg_id":2,"freq":[98500,87500,104300,108000]}', sender)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def run_watch(*args, timeout=60):
    return subprocess.run([WATCH, *args], capture_output=True, text=True, errors="replace", timeout=timeout)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, strict=True))
    return rows[0], [dict(zip(rows[0], row)) for row in rows[1:]], rows[1:]


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().split("\n") if line]


def jsonl_samples(path):
    """The sample lines of a run record, each with its run's unit address, in file order."""
    lines = read_jsonl(path)
    address = {l["run_id"]: l["unit_address"] for l in lines if l["record"] == "run"}
    return [dict(l, address=address[l["run_id"]]) for l in lines if l["record"] == "sample"]


def jsonl_unit_ids(path):
    lines = read_jsonl(path)
    address = {l["run_id"]: l["unit_address"] for l in lines if l["record"] == "run"}
    return {address[l["run_id"]]: l["unit_id"] for l in lines if l["record"] == "unit"}


def reports_seen(stdout, address):
    """The highest 'report N' event line that the watch printed for a unit."""
    numbers = [int(n) for n in re.findall(rf" {re.escape(address)} report (\d+),", stdout)]
    return max(numbers, default=0)


def chromium(*args):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    with tempfile.TemporaryDirectory() as profile:
        return subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                               f"--user-data-dir={profile}", "--enable-logging=stderr", *args],
                              capture_output=True, text=True, errors="replace", timeout=120)


class WatchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="qm462-watch-")
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_good_units_pass_with_one_row_per_report_and_channel(self):
        units = ["127.20.1.1", "127.20.1.2", "127.20.1.3"]
        with start_sims(*[(a, "--unit-id", f"GOOD-{i}") for i, a in enumerate(units, 1)]):
            result = run_watch("--window", "2", "--min-rssi", "-80", "--min-snr", "15", "--require-valid",
                               "--freq", "98.5,87.5,104.3,108", "--csv", self.path("r.csv"), "--jsonl",
                               self.path("r.jsonl"), "--report", self.path("r.html"), *units)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        header, rows, raw = read_csv(self.path("r.csv"))
        self.assertEqual(header, COLUMNS)
        self.assertTrue(all(len(r) == len(COLUMNS) for r in raw))
        # The run record's samples are the CSV's rows, unit by unit.
        samples = jsonl_samples(self.path("r.jsonl"))
        for address in units:
            self.assertEqual([(s["channel"], s["rssi"], s["snr"], s["multipath"], s["valid"], s["pilot"], s["stereo"])
                              for s in samples if s["address"] == address],
                             [(int(r["channel"]), float(r["rssi_sample"]), float(r["snr_sample"]), r["multipath"],
                               r["valid"], r["pilot"], r["stereo"]) for r in rows if r["address"] == address])
        ends = [l for l in read_jsonl(self.path("r.jsonl")) if l["record"] == "end"]
        self.assertEqual([e["outcome"] for e in ends], ["PASS"] * 3)
        for i, address in enumerate(units, 1):
            with self.subTest(unit=address):
                mine = [r for r in rows if r["address"] == address]
                reports = reports_seen(result.stdout, address)
                self.assertGreaterEqual(reports, 2)
                self.assertEqual(len(mine), 4 * reports)
                self.assertEqual([int(r["channel"]) for r in mine], [1, 2, 3, 4] * reports)
                for n, row in enumerate(mine):
                    ch = int(row["channel"]) - 1
                    self.assertEqual(row["serial"], f"GOOD-{i}")
                    self.assertEqual(row["firmware"], "Firmware Version: 1.2.3")
                    self.assertEqual((int(row["rssi_sample"]), int(row["rssi_mean"])), (RSSI[ch], RSSI[ch]))
                    self.assertEqual((int(row["snr_sample"]), int(row["snr_mean"])), (SNR[ch], SNR[ch]))
                    self.assertIn(row["freq_mhz"], ("", FREQ[ch]))
                    self.assertEqual(row["window_full"], "true" if n // 4 >= 1 else "false")
                    self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                self.assertRegex(result.stdout, rf"(?m)^{re.escape(address)} SN GOOD-{i}: PASS$")
        if BROWSER:
            self.render(self.path("r.html"), ["GOOD-1", "GOOD-2", "GOOD-3", "PASS"], "watch-report-pass.png")

    def test_limits_missed_give_exit_1_naming_channel_limit_and_value(self):
        limits = self.path("limits.json")
        with open(limits, "w") as f:
            json.dump({"min-rssi": -65, "require-pilot": True, "freq": [98.5, 87.5, 104.3, 108.0]}, f)
        with start_sims(("127.20.2.1", "--unit-id", "WEAK", "--rssi", "-40,-70,-61,-75", "--pilot", "1,1,0,1"),
                        ("127.20.2.2", "--unit-id", "DRIFT", "--freq", "98500,87500,104300,107800",
                         "--rssi", "-40,-41,-42,-43", "--pilot", "1,1,1,1")):
            result = run_watch("--window", "1", "--limits", limits, "127.20.2.1", "127.20.2.2")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^127\.20\.2\.1 SN WEAK: FAIL ch2 min-rssi -65: measured -70; "
                                        r"ch3 require-pilot: measured 0; ch4 min-rssi -65: measured -75$")
        self.assertRegex(result.stdout, r"(?m)^127\.20\.2\.2 SN DRIFT: FAIL ch4 freq 108 \+/- 0\.05: "
                                        r"measured 107\.8$")

    def test_silence_gives_exit_3_within_the_time_out(self):
        # (simulator's own run time or None for none, what the verdict says)
        cases = [(None, "127.20.3.1 (no dev_info): SILENT: no dev_info within 1 s"),
                 ("1.6", "127.20.3.1 SN QUITTER: SILENT: nothing heard for more than 1 s")]
        for sim_seconds, verdict in cases:
            with self.subTest(sim=sim_seconds):
                with start_sims(*([("127.20.3.1", "--unit-id", "QUITTER", "--duration", sim_seconds)]
                                  if sim_seconds else [])):
                    start = time.monotonic()
                    result = run_watch("--timeout", "1", "--reports", "20", "127.20.3.1")
                    elapsed = time.monotonic() - start
                self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
                self.assertIn(verdict, result.stdout)
                self.assertLess(elapsed, 5)

    def test_late_unit_is_asked_again_and_passes(self):
        csv_path = self.path("late.csv")
        watch = subprocess.Popen([WATCH, "--timeout", "4", "--window", "2", "--csv", csv_path, "127.20.8.1"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.2)  # the unit powers on after the first dev_find went out
        with start_sims(("127.20.8.1", "--unit-id", "LATE")):
            out, err = watch.communicate(timeout=30)
        self.assertEqual(watch.returncode, 0, out + err)
        self.assertIn("127.20.8.1 SN LATE: PASS", out)
        _, rows, _ = read_csv(csv_path)
        self.assertTrue(rows)
        self.assertEqual({r["serial"] for r in rows}, {"LATE"})

    def test_flooding_unit_gets_no_samples_it_was_not_asked_for(self):
        csv_path = self.path("flood.csv")
        with start_sims(("127.20.8.2", "--unit-id", "FLOOD", "--flood", "500")):
            result = run_watch("--window", "3", "--csv", csv_path, "127.20.8.2")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        verdict = re.search(r"(?m)^127\.20\.8\.2 SN FLOOD: UNASKED REPORTS: unasked reports: (\d+)", result.stdout)
        self.assertTrue(verdict, result.stdout)
        self.assertGreater(int(verdict.group(1)), 100)
        _, rows, _ = read_csv(csv_path)
        # One report per request: about three requests' worth, not hundreds.
        self.assertLessEqual(len(rows), 4 * 5, len(rows))

    def test_half_working_unit_is_silent_within_the_time_out(self):
        with HalfUnit("127.20.8.3"):
            start = time.monotonic()
            result = run_watch("--timeout", "2", "127.20.8.3", timeout=30)
            elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertIn("127.20.8.3 SN HALF: SILENT: no fm_quality within 2 s of dev_info", result.stdout)
        self.assertLess(elapsed, 8)

    def test_unit_id_with_a_comma_is_a_protocol_fault(self):
        with start_sims(("127.20.8.4", "--unit-id", "QM,462")):
            result = run_watch("--window", "1", "--csv", self.path("c.csv"), "--jsonl", self.path("c.jsonl"),
                               "127.20.8.4")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        # The line says what the operator's monitor shows; the records keep what the unit sent.
        self.assertRegex(result.stdout, r"(?m)^127\.20\.8\.4 SN QM: PROTOCOL FAULT: unit id: read otherwise by "
                                        r"the monitor$")
        _, records, _ = read_csv(self.path("c.csv"))
        self.assertEqual({r["serial"] for r in records}, {"QM,462"}, records)
        lines = read_jsonl(self.path("c.jsonl"))
        self.assertEqual({line["unit_id"] for line in lines if "unit_id" in line}, {"QM,462"}, lines)

    def test_bad_options_give_exit_2_with_a_message_and_start_nothing(self):
        cases = [
            ([], "ADDRESS"),
            (["--window", "0", "127.20.3.2"], "--window"),
            (["--min-snr", "good", "127.20.3.2"], "--min-snr"),
            (["--follow", "--duration", "3", "127.20.3.2"], "--follow"),
            (["127.20.3.2", "127.20.3.2"], "twice"),
            (["--limits", self.path("missing.json"), "127.20.3.2"], "missing.json"),
            (["--csv", os.path.join(self.path("no-such-dir"), "r.csv"), "127.20.3.2"], "--csv"),
            (["--timeout", "nan", "127.20.3.2"], "--timeout"),
            (["--freq", "98500", "127.20.3.2"], "give MHz"),
            (["--csv", "-", "--report", "-", "127.20.3.2"], "standard output"),
            (["--report", __file__, "127.20.3.2"], "write each run to a folder (--report DIR/) or give --replace"),
            (["224.0.0.1"], "multicast"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                start = time.monotonic()
                result = run_watch(*args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(named, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertLess(time.monotonic() - start, 2)

    def test_failed_start_leaves_existing_files_as_they_were(self):
        keep = self.path("keep.csv")
        with open(keep, "w") as f:
            f.write("kept\n")
        for args in (["--replace", "--csv", keep, "--jsonl", os.path.join(self.path("no-such-dir"), "r.jsonl")],
                     ["--replace", "--csv", keep, "--jsonl", keep],
                     ["--csv", keep],
                     ["--jsonl", self.path("runs") + os.sep]):
            with self.subTest(args=args):
                result = run_watch(*args, "127.20.7.9")
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                with open(keep) as f:
                    self.assertEqual(f.read(), "kept\n")
                self.assertEqual(os.listdir(self.dir.name), ["keep.csv"])

    # With file descriptors this scarce the sanitizers' runtimes fail first
    # (UBSan's vptr check trips inside std::thread's failed start).
    @unittest.skipIf(os.environ.get("QM462_SANITIZED") == "1", "not under sanitizers: they need descriptors too")
    def test_socket_that_cannot_be_opened_is_named_not_a_silent_unit(self):
        import resource
        result = subprocess.run([WATCH, "--timeout", "0.5", "127.20.7.5", "127.20.7.6", "127.20.7.7"],
                                capture_output=True, text=True, timeout=30,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5)))
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertRegex(result.stderr, r"cannot open a UDP socket for 127\.20\.7\.\d: Too many open files \(error \d+\)")
        self.assertNotIn("SILENT", result.stdout + result.stderr)

    def test_records_that_cannot_be_written_give_exit_4_naming_file_and_reason(self):
        report = self.path("kept.html")
        with open(report, "w") as f:
            f.write("old report")
        # (option, path, what the error names): a device written directly, a regular file on a full disk.
        cases = [("--csv", "/dev/full", "cannot write /dev/full: No space left on device"),
                 ("--jsonl", "/dev/full", "cannot write /dev/full: No space left on device")]
        with start_sims(("127.20.7.1", "--unit-id", "FULL")):
            for option, path, error in cases:
                with self.subTest(option=option):
                    result = run_watch("--window", "2", option, path, "--replace", "--report", report, "127.20.7.1")
                    self.assertEqual(result.returncode, 4, result.stdout + result.stderr)
                    self.assertIn(error, result.stderr)
                    self.assertIn("run interrupted", result.stdout)
                    self.assertRegex(result.stdout, r"(?m)^127\.20\.7\.1 .*run interrupted")
                    with open(report, encoding="utf-8") as f:
                        page = f.read()
                    self.assertIn("exit status 4", page)
                    self.assertIn("Run interrupted", page)
                    self.assertTrue(page.endswith("</html>\n"))

    def test_interrupt_leaves_complete_files_and_verdicts(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name), start_sims(("127.20.5.1", "--unit-id", "LONG")):
                proc = subprocess.Popen([WATCH, "--follow", "--window", "3", "--replace", "--csv", self.path("i.csv"),
                                         "--jsonl", self.path("i.jsonl"), "--report", self.path("i.html"),
                                         "127.20.5.1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Stop in the middle of the run, once a few reports are in.
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and reports_seen(proc.stdout.readline(), "127.20.5.1") < 3:
                    pass
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 0, out + err)
                self.assertIn("run interrupted (stopped by a signal)", out)
                self.assertIn("127.20.5.1 SN LONG: PASS: run interrupted", out)
                self.assertFalse(os.path.exists(self.path("i.csv.partial")))
                with open(self.path("i.csv"), "rb") as f:
                    self.assertTrue(f.read().endswith(b"\r\n"))
                _, rows, raw = read_csv(self.path("i.csv"))
                self.assertGreaterEqual(len(rows), 12)
                self.assertEqual(len(rows) % 4, 0)
                self.assertTrue(all(len(r) == len(COLUMNS) for r in raw))
                self.assertEqual(len(jsonl_samples(self.path("i.jsonl"))), len(rows))
                with open(self.path("i.html"), encoding="utf-8") as f:
                    self.assertTrue(f.read().endswith("</html>\n"))

    def test_interrupted_before_full_windows_is_incomplete_also_quiet_and_without_limits(self):
        with start_sims(("127.20.5.2", "--unit-id", "SHORT")):
            proc = subprocess.Popen([WATCH, "--quiet", "--window", "600", "--report", self.path("s.html"), "--csv",
                                     self.path("s.csv"), "127.20.5.2"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Quiet prints nothing until the verdicts: the records, written as s.csv.partial, show the first report.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                with contextlib.suppress(FileNotFoundError), open(self.path("s.csv.partial"), "rb") as f:
                    if f.read().count(b"\r\n") > 1:
                        break
                time.sleep(0.05)
            else:
                self.fail("no quality report recorded within 20 s")
            proc.send_signal(signal.SIGHUP)
            out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertRegex(out, r"(?m)^127\.20\.5\.2 SN SHORT: INCOMPLETE: windows \d+ of 600, run interrupted$")
        with open(self.path("s.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("Run interrupted: stopped by a signal", page)

    def test_closed_standard_output_ends_the_run_like_a_signal(self):
        with start_sims(("127.20.5.3", "--unit-id", "PIPE")):
            proc = subprocess.Popen([WATCH, "--follow", "--window", "2", "--report", self.path("p.html"),
                                     "127.20.5.3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            proc.stdout.readline()
            proc.stdout.close()  # the reader goes away, as `| head -1` does
            err = proc.stderr.read()
            proc.stderr.close()
            proc.wait(timeout=20)
        self.assertIn("run interrupted (standard output was closed)", err)
        self.assertIn("127.20.5.3 SN PIPE:", err)
        with open(self.path("p.html"), encoding="utf-8") as f:
            self.assertTrue(f.read().endswith("</html>\n"))

    def test_runs_into_a_folder_each_get_their_own_files_none_replaced(self):
        name = re.compile(r"^(\d{8}T\d{6}Z)_bench-1--_127\.20\.9\.1_([0-9a-f]{8})(?:-\d+)?\.(csv|jsonl|html)$")
        with start_sims(("127.20.9.1", "--unit-id", "TWICE")):
            # Two runs of one unit that start in the same second; a second boundary between them is tried again.
            for attempt in range(3):
                folder = self.path(f"runs{attempt}")
                os.mkdir(folder)
                args = [WATCH, "--window", "2", "--reports", "3", "--station", "bench:1/\u00e4", "--jsonl",
                        folder + os.sep, "--csv", folder, "--report", folder + os.sep, "127.20.9.1"]
                procs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                         for _ in range(2)]
                outputs = [p.communicate(timeout=60) for p in procs]
                for proc, (out, err) in zip(procs, outputs):
                    self.assertEqual(proc.returncode, 0, out + err)
                files = sorted(os.listdir(folder))
                matches = [name.match(f) for f in files]
                self.assertTrue(all(matches), files)
                if len({m.group(1) for m in matches}) == 1:
                    break
            self.assertEqual(len(files), 6, files)
            by_kind = {kind: [m for m in matches if m.group(3) == kind] for kind in ("csv", "jsonl", "html")}
            for kind, found in by_kind.items():
                self.assertEqual(len(found), 2, (kind, files))
            run_ids = set()
            for m in by_kind["jsonl"]:
                lines = read_jsonl(os.path.join(folder, m.string))
                runs = [l for l in lines if l["record"] == "run"]
                self.assertEqual(len(runs), 1, lines)
                self.assertEqual(runs[0]["run_id"].replace("-", "")[:8], m.group(2))
                self.assertEqual(lines[-1]["record"], "end")
                self.assertEqual(len([l for l in lines if l["record"] == "sample"]), 12)
                run_ids.add(runs[0]["run_id"])
            self.assertEqual(len(run_ids), 2, "two runs, two records")
            for m in by_kind["csv"]:
                header, rows, _ = read_csv(os.path.join(folder, m.string))
                self.assertEqual(header, COLUMNS)
                self.assertEqual(len(rows), 12)
            for m in by_kind["html"]:
                with open(os.path.join(folder, m.string), encoding="utf-8") as f:
                    page = f.read()
                self.assertIn("TWICE", page)
                self.assertTrue(page.endswith("</html>\n"))

    def test_odd_serials_keep_one_form_in_every_record(self):
        odd = "A\\\\B\\nC\\xE9\\xFF\\x01"  # as the simulator's option takes it
        recorded = "A\\B\nC\\xE9\\xFF\x01"  # bytes that are not UTF-8 as \xNN
        script = "<script>alert(1)</script>"
        with start_sims(("127.20.4.1", "--unit-id-bytes", odd), ("127.20.4.2", "--unit-id", script)):
            result = run_watch("--window", "1", "--csv", self.path("o.csv"), "--jsonl", self.path("o.jsonl"),
                               "--report", self.path("o.html"), "127.20.4.1", "127.20.4.2")
        # A unit id that is no JSON string nor printable ASCII shows otherwise on the monitor: a protocol fault.
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        _, rows, _ = read_csv(self.path("o.csv"))
        self.assertEqual({r["address"]: r["serial"] for r in rows}, {"127.20.4.1": recorded, "127.20.4.2": script})
        self.assertEqual(jsonl_unit_ids(self.path("o.jsonl")), {"127.20.4.1": recorded, "127.20.4.2": script})
        # One verdict line per unit: the raw line break is written out.
        self.assertIn("127.20.4.1 SN A\\x5CB\\x0AC\xe9\xff\\x01: PROTOCOL FAULT: dev_info: not valid JSON, "
                      "unit id: not printable ASCII\n", result.stdout)
        self.assertIn("127.20.4.2 SN <script>alert(1)</script>: PASS", result.stdout)
        with open(self.path("o.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertNotIn("<script", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        if BROWSER:
            self.render(self.path("o.html"), [script, "PASS"], "watch-report-odd.png")

    def test_terminal_view_is_a_table_redrawn_in_place(self):
        if not shutil.which("tmux"):
            self.fail("tmux is missing: scripts/install-deps.sh installs it")
        # A server of its own, without anyone's configuration, also inside tmux.
        tmux = ["tmux", "-S", self.path("tmux.sock"), "-f", os.devnull]
        env = {k: v for k, v in os.environ.items() if k != "TMUX"}
        with start_sims(("127.20.6.1", "--unit-id", "TTY-1"), ("127.20.6.2", "--unit-id", "TTY-2")):
            subprocess.run([*tmux, "new-session", "-d", "-s", "watch", "-x", "110", "-y", "30",
                            f"{WATCH} --window 4 --min-snr 10 127.20.6.1 127.20.6.2; echo EXIT=$?; sleep 30"],
                           check=True, env=env)
            self.addCleanup(subprocess.run, [*tmux, "kill-server"], capture_output=True, env=env)
            screens = []
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not any("EXIT=" in s for s in screens):
                time.sleep(0.3)
                screens.append(subprocess.run([*tmux, "capture-pane", "-p", "-t", "watch"], capture_output=True,
                                              text=True, env=env).stdout)
        final = screens[-1]
        self.assertIn("EXIT=0", final)
        progress = {m for s in screens for m in re.findall(r"127\.20\.6\.1 .*measuring (\d) of 4", s)}
        self.assertGreaterEqual(len(progress), 2, "the table updates: " + str(progress))
        # Redrawn in place: one table, whatever the number of frames.
        self.assertEqual(final.count("ch FREQ"), 1, final)
        self.assertEqual(final.count("127.20.6.1  SN TTY-1"), 1, final)
        self.assertRegex(final, r"127\.20\.6\.1  SN TTY-1  Firmware Version: 1\.2\.3  pass \[#+\]")
        self.assertIn("127.20.6.2 SN TTY-2: PASS", final)
        self.assertNotIn("\x1b", final)

    def render(self, page, texts, shot):
        dom = chromium("--dump-dom", "file://" + page)
        self.assertEqual(dom.returncode, 0, dom.stderr)
        self.assertNotRegex(dom.stderr, r"CONSOLE|Uncaught|Failed to load")
        for text in texts:
            self.assertIn(text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"), dom.stdout)
        self.assertNotIn("<script", dom.stdout)
        target = os.path.join(SHOTS or self.dir.name, shot)
        picture = chromium("--window-size=1280,1500", f"--screenshot={target}", "file://" + page)
        self.assertEqual(picture.returncode, 0, picture.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
