#!/usr/bin/env python3
"""qm462-watch against a PostgreSQL server that vanishes mid-run without a word:
nftables drops every packet to and from the server's TCP port (no reset, as a
pulled cable), and the watch still ends in its normal time plus its end-of-run
wait, with the run in the outbox and exit 4.

Runs inside a network namespace of its own (the CTest entry makes it, with
pg_virtualenv's cluster in it), so the rule touches no other traffic. Checks
of the store go through the server's Unix socket, which the rule leaves alone.
Environment: QM462_WATCH, QM462_SIM.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from watch_e2e import start_sims  # noqa: E402

WATCH = os.environ["QM462_WATCH"]
PORT = os.environ.get("PGPORT", "5432")
SOCKET = "/var/run/postgresql"
ARGS = ("--window", "2", "--reports", "6", "--min-rssi", "-65")
UNIT = "127.21.10.1"


def psql(db, sql):
    # As the server's own user: the socket takes peer logins.
    done = subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-h", SOCKET, "-At", "-d", db, "-c", sql],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"psql: {done.stderr}")
    return done.stdout.strip()


def nft(*commands):
    for command in commands:
        subprocess.run(["nft", command], check=True, timeout=30)


class NetworkDrop(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm462-netdrop-")
        self.db = "qm462_drop_" + uuid.uuid4().hex[:8]
        psql("postgres", f"CREATE DATABASE {self.db}")
        self.store = f"postgresql://127.0.0.1:{PORT}/{self.db}"

    def tearDown(self):
        subprocess.run(["nft", "delete table inet qm462_drop"], capture_output=True, timeout=30)

    def watch(self, outbox):
        return subprocess.Popen([WATCH, *ARGS, "--store", self.store, "--outbox", outbox, UNIT],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")

    def test_a_server_gone_without_a_reset_costs_no_more_than_the_end_of_run_wait(self):
        with start_sims((UNIT, "--unit-id", "DROP-1", "--rssi", "-40,-50,-55,-60")):
            began = time.monotonic()
            normal = self.watch(os.path.join(self.tmp, "normal"))
            out, err = normal.communicate(timeout=60)
            took = time.monotonic() - began
            self.assertEqual(normal.returncode, 0, out + err)

            outbox = os.path.join(self.tmp, "dropped")
            began = time.monotonic()
            watch = self.watch(outbox)
            try:
                deadline = time.monotonic() + 30
                while psql(self.db, "SELECT count(*) FROM run WHERE outcome IS NULL") != "1":
                    self.assertLess(time.monotonic(), deadline, "the run never reached the store")
                    self.assertIsNone(watch.poll(), "the watch ended before its run reached the store")
                    time.sleep(0.05)
                nft("add table inet qm462_drop",
                    "add chain inet qm462_drop out { type filter hook output priority 0 ; }",
                    f"add rule inet qm462_drop out tcp dport {PORT} drop",
                    f"add rule inet qm462_drop out tcp sport {PORT} drop")
                out, err = watch.communicate(timeout=60)
            finally:
                if watch.poll() is None:
                    watch.kill()
                    watch.communicate()
            dropped = time.monotonic() - began
        self.assertEqual(watch.returncode, 4, out + err)
        self.assertIn(outbox, err)
        self.assertEqual(len([f for f in os.listdir(outbox) if f.endswith(".jsonl")]), 1, os.listdir(outbox))
        # The end-of-run wait is 3 s; a second and a half more for a busy machine.
        self.assertLess(dropped, took + 3 + 1.5, f"a normal run took {took:.1f} s, the dropped one {dropped:.1f} s")


if __name__ == "__main__":
    unittest.main(verbosity=2)
