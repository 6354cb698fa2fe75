#!/usr/bin/env python3
"""./kelvo as a user meets it: arguments answered before any build, two
conversions into one folder at once, and a conversion interrupted mid-run.

usage: cli_test.py --cross-build DIR --native-build DIR [unittest options]

The runs go through the driver that ./kelvo execs after its build (python3
-m kelvo), on the build under test, so that no test builds anything."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kelvo import ROOT, journal  # noqa: E402
from kelvo.build import DRIVER, with_own_install  # noqa: E402

KELVO = os.path.join(ROOT, "kelvo")
SAMPLE = os.path.join(ROOT, "examples", "exam-sample.hml")
TREES = {}
# A generous bound for one whole conversion under Wine; a run is seconds.
RUN_TIMEOUT = 120


def text_of(data):
    return data.decode("utf-8", "replace")


def kelvo(*args, build_dir):
    """./kelvo with an empty build folder: whatever it answers, it must answer before building."""
    got = subprocess.run([KELVO, *args], env=dict(os.environ, KELVO_BUILD_DIR=build_dir),
                         capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    return got.returncode, text_of(got.stdout), text_of(got.stderr)


class Arguments(unittest.TestCase):
    """Answered at once, with kelvo's own usage line, on a build folder that stays empty."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelvo-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.build_dir = os.path.join(self.tmp, "build")
        os.mkdir(self.build_dir)
        self.a_file = os.path.join(self.tmp, "a-file")
        open(self.a_file, "w").close()

    def test_answers(self):
        missing = os.path.join(self.tmp, "missing.hml")
        cases = [  # arguments, exit status, texts on stderr
            (["bogus"], 2, ["kelvo: unknown command: bogus", "usage: ./kelvo COMMAND", "./kelvo convert FILE.hml"]),
            (["convert", missing], 1, ["kelvo convert: " + missing + ": no such file"]),
            (["convert", "a", "b"], 2, ["kelvo convert: one HML file at a time, not 2 (a, b)",
                                        "usage: ./kelvo convert FILE.hml [--server URL]"]),
            (["convert"], 2, ["kelvo convert: which HML file?", "usage: ./kelvo convert FILE.hml"]),
            (["convert", SAMPLE, "--bogus"], 2, ["kelvo convert: unknown option --bogus", "usage: ./kelvo convert"]),
            (["convert", SAMPLE, "--out"], 2, ["kelvo convert: --out needs a value (DIR)"]),
            (["convert", SAMPLE, "--locale", "fr_FR"], 2, ["--locale is en_US or ko_KR, not 'fr_FR'"]),
            (["convert", SAMPLE, "--out", self.a_file], 1, [self.a_file + " is a file, not a folder"]),
            (["convert", SAMPLE, "--out", self.tmp], 1, [self.tmp + " already holds other files"]),
            (["convert", SAMPLE, "--server", "ftp://x"], 1, ["--server wants an address such as http://"]),
            (["demo", "x.hml"], 2, ["kelvo demo: takes no file (got x.hml)", "usage: ./kelvo demo [--out DIR]"]),
            (["build", "now"], 2, ["kelvo build: takes no arguments (got: now)", "usage: ./kelvo build\n"]),
        ]
        for args, status, texts in cases:
            with self.subTest(args=args):
                rc, out, err = kelvo(*args, build_dir=self.build_dir)
                self.assertEqual(rc, status, err)
                for t in texts:
                    self.assertIn(t, err)
                self.assertNotIn("Traceback", err)
                self.assertNotIn("[-h]", err, "no other program's usage line")
                self.assertEqual(os.listdir(self.build_dir), [], "nothing built or set up")

    def test_help_of_one_command(self):
        rc, out, err = kelvo("convert", "--help", build_dir=self.build_dir)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "usage: ./kelvo convert FILE.hml [--server URL] [--out DIR] [--locale en_US|ko_KR]\n")


def start_driver(out_dir, *args):
    """A conversion of the sample into OUT_DIR, in its own process group as a shell runs it."""
    return subprocess.Popen([*DRIVER, "convert", SAMPLE, "--out", out_dir, *args], env=TREES["build"].driver_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


def finish(proc):
    out, err = proc.communicate(timeout=RUN_TIMEOUT)
    return proc.returncode, text_of(out), text_of(err)


def server_of(out_dir):
    """The process id of the conversion server a run started with its database in OUT_DIR, or None."""
    want = ["--db", os.path.join(out_dir, "server.db")]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")]
        except OSError:
            continue
        if any(args[i:i + 2] == want for i in range(len(args))):
            return int(pid)
    return None


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ")[1].startswith("Z")


def wait_for(what, check, timeout=RUN_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError(f"no {what} within {timeout} s")


class Runs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install = tempfile.mkdtemp(prefix="kelvo-cli-install-")
        cls.addClassCleanup(shutil.rmtree, install, True)
        TREES["build"] = with_own_install(TREES["win"], TREES["native"], install)
        TREES["build"].check_server()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelvo-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.out_dir = os.path.join(self.tmp, "out")

    def test_two_runs_into_one_folder(self):
        runs = [start_driver(self.out_dir), start_driver(self.out_dir)]
        results = [finish(p) for p in runs]
        codes = sorted(rc for rc, _, _ in results)
        self.assertEqual(codes, [0, 1], results)
        (winner, _), (loser, (_, _, refusal)) = sorted(zip(runs, results), key=lambda r: r[1][0])
        self.assertIn(f"{self.out_dir}: folder in use by another run (process {winner.pid})", refusal)
        for _, out, err in results:
            self.assertNotIn("Traceback", out + err)
        events = journal.read(os.path.join(self.out_dir, "journal.jsonl"), strict=True)
        self.assertEqual([key for key, _ in journal.alerts(events)], [journal.COMPLETE])
        before = os.path.join(self.out_dir, "documents", "Kelvo Transform", "Before")
        self.assertEqual(len(os.listdir(before)), 7, "the sample's seven equations")
        self.assertTrue(os.path.exists(os.path.join(self.out_dir, "document.json")))

    def test_interrupted_run(self):
        cases = [("Ctrl-C", lambda p: os.killpg(p.pid, signal.SIGINT)),
                 ("SIGTERM", lambda p: os.kill(p.pid, signal.SIGTERM))]
        for name, interrupt in cases:
            with self.subTest(name):
                out_dir = os.path.join(self.tmp, name)
                run = start_driver(out_dir)
                server = self.hold_in_upload(run, out_dir)
                interrupt(run)
                os.kill(server, signal.SIGCONT)
                rc, out, err = finish(run)
                self.assertEqual(rc, 130, err)
                self.assertIn("interrupted", err)
                self.assertIn("partial files in ", err)
                for partial in ("journal.jsonl", "host-output.txt", "server.db", "server.log", "documents/"):
                    self.assertIn(partial, err)
                self.assertIn("the unfinished document document.json was removed", err)
                self.assertNotIn("Traceback", out + err)
                self.assertFalse(os.path.exists(os.path.join(out_dir, "document.json")))
                wait_for("end of the server", lambda: gone(server), timeout=15)

    def hold_in_upload(self, run, out_dir):
        """Stops the run's server once it listens, and waits until the host is uploading to it;
        meanwhile ./kelvo refuses the folder without building. Returns the server's process id."""
        for line in iter(run.stdout.readline, b""):
            if text_of(line).strip().startswith("server "):
                break
        server = wait_for("conversion server", lambda: server_of(out_dir))
        os.kill(server, signal.SIGSTOP)
        journal_file = os.path.join(out_dir, "journal.jsonl")
        wait_for("upload", lambda: journal.of_kind(journal.read(journal_file), "dialog"))
        build_dir = os.path.join(self.tmp, "empty-build")
        os.makedirs(build_dir, exist_ok=True)
        rc, _, err = kelvo("convert", SAMPLE, "--out", out_dir, build_dir=build_dir)
        self.assertEqual(rc, 1, err)
        self.assertIn(f"folder in use by another run (process {run.pid})", err)
        self.assertEqual(os.listdir(build_dir), [])
        return server


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cross-build", required=True)
    p.add_argument("--native-build", required=True)
    a, rest = p.parse_known_args()
    TREES.update(win=a.cross_build, native=a.native_build)
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
