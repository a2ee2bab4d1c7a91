#!/usr/bin/env python3
"""Passwords in a store URL are never printed, by qm462-watch, qm462-results or
qm462-board, against a real PostgreSQL and a role that logs in with a password
holding ? / @ # % : . Percent-encoded and right, each program connects; raw and
wrong, each is refused (a usage error where the URL cannot be read for certain),
and no part of the password shows in anything it prints.

Run under pg_virtualenv (its PG* variables name the server; TCP logins there take
a password). Environment: QM462_WATCH, QM462_SIM, QM462_RESULTS, QM462_BOARD.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "watch"))
from watch_e2e import start_sims  # noqa: E402

WATCH = os.environ["QM462_WATCH"]
RESULTS = os.environ["QM462_RESULTS"]
BOARD = os.environ["QM462_BOARD"]
PORT = os.environ.get("PGPORT", "5432")
# Every piece between the special characters is distinctive, so any piece printed is seen.
PIECES = ["Qx7vK", "Wm3Tj", "Ty8Rb", "Rp2Gh", "Lk5Nd", "Zn4Fs", "Hd6Vc"]
PASSWORD = "Qx7vK?Wm3Tj/Ty8Rb@Rp2Gh#Lk5Nd%Zn4Fs:Hd6Vc"
UNIT = "127.21.9.1"


def without_pg_password():
    env = dict(os.environ)
    env.pop("PGPASSWORD", None)  # the URL's password alone decides
    return env


def leaked(text, password):
    """The pieces of the password that the text holds (each at least five characters)."""
    pieces = [piece for piece in PIECES if piece in password]
    return [piece for piece in pieces if piece in text]


class PasswordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.role = "qm462_pw_" + uuid.uuid4().hex[:8]
        cls.db = cls.role + "_db"
        quoted = PASSWORD.replace("'", "''")
        subprocess.run(["psql", "-q", "-c", f"CREATE ROLE {cls.role} LOGIN PASSWORD '{quoted}'"], check=True)
        subprocess.run(["psql", "-q", "-c", f"CREATE DATABASE {cls.db} OWNER {cls.role}"], check=True)
        cls.tmp = tempfile.mkdtemp(prefix="qm462-pw-")

    def url(self, password):
        return f"postgresql://{self.role}:{password}@127.0.0.1:{PORT}/{self.db}"

    def results(self, url, *args):
        done = subprocess.run([RESULTS, "--store", url, *args], capture_output=True, text=True, timeout=60,
                              env=without_pg_password())
        return done.returncode, done.stdout + done.stderr

    def watch(self, url, *args):
        outbox = os.path.join(self.tmp, uuid.uuid4().hex)
        with start_sims((UNIT, "--unit-id", "PW-1", "--rssi", "-40,-50,-55,-60")):
            done = subprocess.run([WATCH, "--window", "2", "--reports", "3", "--store", url, "--outbox", outbox,
                                   *args, UNIT], capture_output=True, text=True, errors="replace", timeout=60,
                                  env=without_pg_password())
        return done.returncode, done.stdout + done.stderr

    def board(self, url):
        """The board's exit and what it printed: started, it is stopped once it says it serves."""
        board = subprocess.Popen([BOARD, "--store", url, "--listen", "127.21.9.2:0"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace", env=without_pg_password())
        first = board.stdout.readline()
        if "serving" in first:
            board.terminate()
        out, _ = board.communicate(timeout=30)
        return board.returncode, first + out

    def test_percent_encoded_and_right_each_program_connects_and_prints_none_of_it(self):
        url = self.url(urllib.parse.quote(PASSWORD, safe=""))
        code, text = self.results(url, "migrate")
        self.assertEqual((code, leaked(text, PASSWORD)), (0, []), text)
        code, text = self.watch(url)
        self.assertEqual((code, leaked(text, PASSWORD)), (0, []), text)
        code, text = self.results(url, "runs", "--json")
        self.assertEqual((code, leaked(text, PASSWORD)), (0, []), text)
        self.assertIn("PW-1", text)
        code, text = self.board(url)
        self.assertIn("serving", text)
        self.assertEqual(leaked(text, PASSWORD), [], text)

    def test_raw_and_wrong_each_program_refuses_and_prints_none_of_it(self):
        # The store is made, so that a refused login is the only thing wrong.
        self.assertEqual(self.results(self.url(urllib.parse.quote(PASSWORD, safe="")), "migrate")[0], 0)
        cases = [
            # (the raw password, exit of qm462-results, of the watch, of the board)
            ("Qx7vK?Wm3Tj", 2, 2, 2),
            ("Ty8Rb/Rp2Gh", 2, 2, 2),
            ("Lk5Nd@Zn4Fs", 2, 2, 2),
            ("Hd6Vc#Qx7vK", 2, 2, 2),
            ("Zn4Fs%Hd6Vc", 2, 2, 2),   # not a percent code libpq can read
            ("Rp2Gh%41Lk5Nd", 5, 4, 5),  # read as "A": a wrong password, refused by the server
            ("Wm3Tj:Ty8Rb", 5, 4, 5),
            (PASSWORD, 2, 2, 2),
        ]
        for password, results_exit, watch_exit, board_exit in cases:
            url = self.url(password)
            with self.subTest(password=password, program="qm462-results"):
                code, text = self.results(url, "runs")
                self.assertEqual((code, leaked(text, password)), (results_exit, []), text)
                if code == 2:
                    self.assertIn("%40", text)
            with self.subTest(password=password, program="qm462-watch"):
                code, text = self.watch(url)
                self.assertEqual((code, leaked(text, password)), (watch_exit, []), text)
            with self.subTest(password=password, program="qm462-board"):
                code, text = self.board(url)
                self.assertEqual((code, leaked(text, password)), (board_exit, []), text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
