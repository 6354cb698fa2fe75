#!/usr/bin/env python3
"""./kelvo as a user meets it: arguments answered before any build, how an
ending is judged, two conversions into one folder at once, a conversion
interrupted mid-run, a notice the server did not get, the equations to check
and the pictures, asked of a server on loopback that passes the rest on to the
real one, and the equations rendered after a conversion.

usage: cli_test.py --cross-build DIR --native-build DIR [unittest options]

The runs go through the driver that ./kelvo execs after its build (python3
-m kelvo), on the build under test, so that no test builds anything."""

import argparse
import contextlib
import http.server
import io
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from contextlib import closing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kelvo import ROOT, after, journal, report  # noqa: E402
from kelvo.build import DRIVER, Build, with_own_install  # noqa: E402
from kelvo.outcome import outcome  # noqa: E402
from kelvo.outdir import OutputFolder  # noqa: E402
from kelvo.server import LocalServer, structure, warnings  # noqa: E402
from kelvo import Failure, httpget  # noqa: E402

KELVO = os.path.join(ROOT, "kelvo")
SAMPLE = os.path.join(ROOT, "examples", "exam-sample.hml")
# Two embedded pictures (a PNG placed twice, a JPEG) and a linked one, and their bytes.
PICTURES = os.path.join(ROOT, "server", "tests", "fixtures")
TREES = {}  # the Windows and native trees under test, and the build with its own install
# A generous bound for one whole conversion under Wine; a run is seconds.
RUN_TIMEOUT = 120


def text_of(data):
    return data.decode("utf-8", "replace")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def temp_folder(test, prefix):
    """A fresh folder under TMPDIR, removed after the test."""
    folder = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


def kelvo(*args, build_dir):
    """./kelvo with an empty build folder: whatever it answers, it must answer before building."""
    got = subprocess.run([KELVO, *args], env=dict(os.environ, KELVO_BUILD_DIR=build_dir),
                         capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    return got.returncode, text_of(got.stdout), text_of(got.stderr)


class Arguments(unittest.TestCase):
    """Answered at once, with kelvo's own usage line, on a build folder that stays empty."""

    def setUp(self):
        self.tmp = temp_folder(self, "kelvo-cli-")
        self.build_dir = os.path.join(self.tmp, "build")
        os.mkdir(self.build_dir)
        self.a_file = os.path.join(self.tmp, "a-file")
        open(self.a_file, "w").close()

    def test_answers(self):
        missing = os.path.join(self.tmp, "missing.hml")
        cases = [  # arguments, exit status, texts on stderr
            (["bogus"], 2, ["kelvo: unknown command: bogus", "usage: ./kelvo COMMAND", "./kelvo convert FILE"]),
            (["convert", missing], 1, ["kelvo convert: " + missing + ": no such file"]),
            (["convert", "a", "b"], 2, ["kelvo convert: one document at a time, not 2 (a, b)",
                                        "usage: ./kelvo convert FILE [--server URL]"]),
            (["convert"], 2, ["kelvo convert: which document? give one HWPX, HWP or HML file",
                              "usage: ./kelvo convert FILE [--server"]),
            (["convert", SAMPLE, "--bogus"], 2, ["kelvo convert: unknown option --bogus", "usage: ./kelvo convert"]),
            (["convert", SAMPLE, "--out"], 2, ["kelvo convert: --out needs a value (DIR)"]),
            (["convert", SAMPLE, "--locale", "fr_FR"], 2, ["--locale is en_US or ko_KR, not 'fr_FR'"]),
            (["convert", SAMPLE, "--out", self.a_file], 1, [self.a_file + " is a file, not a folder"]),
            (["convert", SAMPLE, "--out", self.tmp], 1, [self.tmp + " already holds other files"]),
            (["convert", SAMPLE, "--server", "ftp://x"], 1, ["--server wants an address such as http://"]),
            (["convert", SAMPLE, "--out", self.a_file + "/out"], 1, [f"cannot be made: {self.a_file} is a file"]),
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
        self.assertEqual(out, "usage: ./kelvo convert FILE [--server URL] [--out DIR] [--locale en_US|ko_KR]\n")


class Serve(unittest.TestCase):
    """./kelvo serve keeps its database in the state folder, unless --db names one."""

    def setUp(self):
        self.tmp = temp_folder(self, "kelvo-cli-serve-")
        # A build folder of ./kelvo's layout whose native tree is the one under test.
        self.build_dir = os.path.join(self.tmp, "build")
        os.mkdir(self.build_dir)
        os.symlink(os.path.abspath(TREES["native"]), os.path.join(self.build_dir, "native"))
        self.state = os.path.join(self.tmp, "state")

    def serve(self, *args, **environment):
        """./kelvo serve on a free port until it listens; the database it named, then stopped."""
        port_file = os.path.join(self.tmp, "port")
        if os.path.exists(port_file):  # from a run before
            os.remove(port_file)
        proc = subprocess.Popen([KELVO, "serve", "--port", "0", "--port-file", port_file, *args],
                                env=dict(os.environ, KELVO_BUILD_DIR=self.build_dir, XDG_STATE_HOME=self.state,
                                         **environment),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            wait_for("port file", lambda: os.path.exists(port_file) and os.path.getsize(port_file), timeout=30)
        finally:
            proc.terminate()
            said = text_of(proc.communicate(timeout=60)[0])
        self.assertEqual(proc.returncode, 0, said)
        return said

    def test_database_in_the_state_folder(self):
        said = self.serve()
        db = os.path.join(self.state, "kelvo", "kelvo-server.db")
        self.assertIn(f"database {db}", said)
        self.assertTrue(os.path.isfile(db), said)

    def test_db_wins(self):
        db = os.path.join(self.tmp, "mine.db")
        said = self.serve("--db", db)
        self.assertIn(f"database {db}", said)
        self.assertTrue(os.path.isfile(db), said)
        self.assertFalse(os.path.exists(self.state), "no state folder made")

    def test_the_environment_or_a_config_file_names_the_database(self):
        db = os.path.join(self.tmp, "from-environment.db")
        said = self.serve(KELVO_DB=db)
        self.assertIn(f"database {db}", said)
        config, db = os.path.join(self.tmp, "kelvo.conf"), os.path.join(self.tmp, "from-file.db")
        with open(config, "w") as f:
            f.write(f"# the server's settings\ndb = {db}\n")
        said = self.serve("--config", config)
        self.assertIn(f"database {db}", said)
        self.assertFalse(os.path.exists(self.state), "no state folder made")

    def test_help_lists_the_servers_options(self):
        got = subprocess.run([KELVO, "serve", "--help"], env=dict(os.environ, KELVO_BUILD_DIR=self.build_dir),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertTrue(got.stdout.startswith("usage: ./kelvo serve "), got.stdout)
        for option in ("--metrics-allow", "--log-format", "--keep-days", "--config", "--backup"):
            self.assertIn(option, got.stdout)


class Hangs(unittest.TestCase):
    """./kelvo test runs a hung test once more only when it is a Wine program whose wineserver
    went away, in the Windows tree; any other hang fails the run and is named. On a tree of one
    test that hangs on its first run and passes on the second, through ./kelvo's own runner."""

    LOSS = "t: headless-host.exe: its wineserver went away while it ran; ended"
    WATCHDOG = "t: Suite.Case still running after 150 s; the program stops here"

    def setUp(self):
        self.tmp = temp_folder(self, "kelvo-cli-hangs-")
        with open(os.path.join(self.tmp, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(hangs NONE)\nenable_testing()\n"
                    "add_test(NAME t COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/t.sh)\n")
        with open(os.path.join(self.tmp, "t.sh"), "w") as f:
            f.write('echo run >>"$RUNS"\n[ -f "$MARK" ] && exit 0\ntouch "$MARK"\n'
                    '[ -n "$LINE" ] && printf \'%s\\n\' "$LINE" >>"$KELVO_TEST_HANG_DIR/t"\nexit 3\n')
        self.tree = os.path.join(self.tmp, "tree")
        subprocess.run(["cmake", "-S", self.tmp, "-B", self.tree], check=True, capture_output=True)

    def run_tree(self, line, retry):
        runs, mark = os.path.join(self.tmp, "runs"), os.path.join(self.tmp, "mark")
        for f in (runs, mark):
            if os.path.exists(f):
                os.remove(f)
        got = subprocess.run(["bash", "-c", 'source "$1"; JOBS=1; run_tree "$2" "$3"', "hangs", KELVO, self.tree,
                              str(retry)],
                             env=dict(os.environ, RUNS=runs, MARK=mark, LINE=line), capture_output=True, timeout=60)
        with open(runs) as f:
            return got.returncode, text_of(got.stderr), len(f.read().splitlines())

    def test_rule(self):
        cases = [  # what the hang file says, the tree may run again, exit 0, runs, said
            (self.LOSS, 1, True, 2, ["kelvo: hung: " + self.LOSS, "running them once more"]),
            (self.LOSS, 0, False, 1, ["kelvo: hung: " + self.LOSS]),  # the native tree
            (self.WATCHDOG, 1, False, 1, ["kelvo: hung: " + self.WATCHDOG]),
            (self.WATCHDOG, 0, False, 1, ["kelvo: hung: " + self.WATCHDOG]),
            ("", 1, False, 1, []),  # a failure, no hang
        ]
        for line, retry, passes, runs, said in cases:
            with self.subTest(line=line, retry=retry):
                rc, err, ran = self.run_tree(line, retry)
                self.assertEqual((rc == 0, ran), (passes, runs), err)
                for text in said:
                    self.assertIn(text, err)
                if not passes:
                    self.assertNotIn("once more", err)


def alert(text, **key):
    return {"event": "alert", "text": text, "buttons": ["OK"], **key}


class Outcomes(unittest.TestCase):
    """A conversion is complete only when the completion alert was shown and no other."""

    def test_endings(self):
        done_en, done_ko = journal.string_table("en_US")[journal.COMPLETE], journal.string_table("ko_KR")[journal.COMPLETE]
        refused = "error[파일을 읽을 수 없습니다 (not HML)]"
        lost = journal.string_table("ko_KR")[journal.CONNECTION_FAILED]
        story = {"event": "story", "frame": "Text", "text": "1/a.hml/0/20261218\r\n"}
        cases = [  # exit status, journal, what the sentence begins with (None: complete)
            (0, [story, alert(done_en)], None),
            (0, [story, alert(done_ko, key=journal.COMPLETE)], None),
            (0, [story, alert("any words", key=journal.COMPLETE)], None),
            (0, [alert(refused, key=None)], "the conversion server refused the file: error["),
            (0, [alert(refused)], "the conversion server refused the file: error["),
            (0, [alert(lost)], "the conversion server is down or unreachable: the plug-in could not reach http://h:1"),
            (0, [alert("error[지금 실행 중인 변환 서버가 없습니다. (no conversion server is running behind the "
                       "balancer)]", key=None)], "the conversion server is down or unreachable behind http://h:1"),
            (0, [alert("HTTP 500", key="0x197a00kHttpStatusKey")], "the conversion failed: HTTP 500 (0x197a00kHttpStatusKey)"),
            (0, [alert("Internal Server Error")], "the conversion failed: Internal Server Error"),
            (0, [alert("x"), alert(done_en)], "the conversion failed: x"),
            (0, [story, alert(done_en), alert(lost)], "the text is in the document, but the server was not told"),
            (0, [story, alert(done_en), alert("no notice", key="0x197a00kNoticeTimeoutKey")],
             "the text is in the document, but the server was not told that the conversion is done: no notice "
             "(0x197a00kNoticeTimeoutKey)"),
            (0, [alert(done_en, key=None)], "the conversion failed: " + done_en),  # the key decides, not the text
            (0, [story], "the host finished without the completion message"),
            (0, [{"event": "error", "line": 3, "message": "no such frame"}], "the host stopped at batch line 3"),
            (1, [story, alert(done_en), {"event": "leak", "what": "IDocument"}], "the host still held references"),
            (5, [story, alert(done_en)], "the headless host exited with status 5"),
        ]
        for code, events, begins in cases:
            with self.subTest(events=events, code=code):
                said = outcome(code, events, "http://h:1", ("host-output.txt", ""))
                if begins is None:
                    self.assertIsNone(said)
                else:
                    self.assertIsNotNone(said)
                    self.assertTrue(said.startswith(begins), said)


class Report(unittest.TestCase):
    """The equations to check as the terminal shows them: the Korean of a warning, then its
    English reason, each broken at spaces within the terminal's width under the label."""

    KOREAN = "수식에 LaTeX 명령(\\frac, \\alpha)이 직접 입력되어 있어 그 명령대로 읽었습니다. 뜻대로 나오는지 확인하세요."
    ENGLISH = "(LaTeX typed into the script (\\frac, \\alpha) was read as those commands; check the equation)"

    def shown(self, message, columns):
        found = [{"equation": 4, "script": "s", "tex": "t", "message": message}]
        printed = io.StringIO()
        with unittest.mock.patch.dict(os.environ, {"COLUMNS": str(columns)}), \
                unittest.mock.patch.object(report, "S", report.Style(False)), contextlib.redirect_stdout(printed):
            report.show_warnings(found)
        lines = printed.getvalue().split("\n")
        self.assertEqual(lines[:5], ["", "Equations to check (1)", "   #4  script  s", "       TeX     t", lines[4]])
        return lines[4:-1]

    def test_why(self):
        under = " " * 15
        cases = [  # message, terminal columns, the why lines
            (f"{self.KOREAN} {self.ENGLISH}", 130, ["       why     " + self.KOREAN, under + self.ENGLISH]),
            (f"{self.KOREAN} {self.ENGLISH}", 80, [
                "       why     수식에 LaTeX 명령(\\frac, \\alpha)이 직접 입력되어 있어 그",
                under + "명령대로 읽었습니다. 뜻대로 나오는지 확인하세요.",
                under + "(LaTeX typed into the script (\\frac, \\alpha) was read as those",
                under + "commands; check the equation)"]),
            # Never narrower than 40 columns a line.
            ("수식의 { 가 닫히지 않아 끝에서 닫았습니다. (a { is not closed; closed at the end)", 20, [
                "       why     수식의 { 가 닫히지 않아 끝에서",
                under + "닫았습니다.",
                under + "(a { is not closed; closed at the end)"]),
            # A server of before: English alone, kept whole, its parentheses too.
            ("LaTeX typed into the script (\\frac) was read as those commands", 120,
             ["       why     LaTeX typed into the script (\\frac) was read as those commands"]),
            ("a note (of one kind)", 120, ["       why     a note (of one kind)"]),
            ("수식을 확인하세요.", 120, ["       why     수식을 확인하세요."]),
            ("", 120, ["       why     "]),
        ]
        for message, columns, why in cases:
            with self.subTest(message=message, columns=columns):
                lines = self.shown(message, columns)
                self.assertEqual(lines, why)
                for line in lines:
                    self.assertLessEqual(report.width(line), max(columns - 1, 55), line)

    def test_split(self):
        cases = [
            ("문자(U+1F600)는 없습니다. (character U+1F600 cannot be set)",
             ("문자(U+1F600)는 없습니다.", "(character U+1F600 cannot be set)")),
            ("가 (a (b) c)", ("가", "(a (b) c)")),
            ("(가)", ("(가)", "")),
            ("가 (unbalanced", ("가 (unbalanced", "")),
            ("가 a) b)", ("가 a) b)", "")),
            ("English (only)", ("English (only)", "")),
        ]
        for message, parts in cases:
            with self.subTest(message=message):
                self.assertEqual(report.split_warning(message), parts)


class RawPeer:
    """A loopback server that answers each connection with exactly ANSWER's bytes, in
    pieces, and keeps the requests it read."""

    def __init__(self, answer):
        self.answer, self.requests = answer, []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        break
                    data += more
                self.requests.append(data.decode("latin-1"))
                for at in range(0, len(self.answer), 7001):
                    conn.sendall(self.answer[at:at + 7001])

    def stop(self):
        self.sock.close()


class Reading(unittest.TestCase):
    """The harness's own GET from the server: a status line or a header of any length,
    each kind of body, the identity in a header beside the query, and a plain message
    for an answer that is no HTTP."""

    WARNED = [{"equation": 1, "script": "x", "tex": "x", "message": "m"}]

    def peer(self, answer):
        peer = RawPeer(answer)
        self.addCleanup(peer.stop)
        return peer

    def test_answers(self):
        body = json.dumps(self.WARNED).encode()
        long_reason = b"O" + b"K" * 100_000
        cases = [  # what, the answer's bytes
            ("a status line of 100 KB", b"HTTP/1.1 200 " + long_reason + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body),
            ("a header of 100 KB", b"HTTP/1.1 200 OK\r\nX-Long: " + b"v" * 100_000 + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body),
            ("chunked", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + body[:5] + b"\r\n%x\r\n" % (len(body) - 5) + body[5:] + b"\r\n0\r\n\r\n"),
            ("no length: to the end of the connection", b"HTTP/1.0 200 OK\r\n\r\n" + body),
            ("an interim answer first", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body),
        ]
        for what, answer in cases:
            with self.subTest(what):
                peer = self.peer(answer)
                self.assertEqual(warnings(peer.url, 7, "guid-1::8"), self.WARNED)
                request = peer.requests[0]
                self.assertTrue(request.startswith("GET /jobs/7/warnings?user_info=guid-1%3A%3A8 HTTP/1.1\r\n"), request)
                self.assertIn("\r\nX-Kelvo-Identity: guid-1::8\r\n", request)

    def test_failures(self):
        cases = [  # what, the answer's bytes, what the message says
            ("404: a server without the route", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", None),
            ("403", b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nnot yours", "the server answered HTTP 403 for the warnings of job 7"),
            ("not HTTP", b"SSH-2.0-OpenSSH\r\n", "could not be read: its answer does not start with an HTTP status line: 'SSH-2.0-OpenSSH'"),
            ("closed at once", b"", "could not be read: the server closed the connection without an answer"),
            ("cut body", b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[", "could not be read: the connection ended 49 bytes before the body's end"),
            ("a head past 16 MB", b"HTTP/1.1 200 " + b"K" * (httpget.MAX_HEAD + 10) + b"\r\n\r\n", "could not be read: its status line is longer than 16 MB"),
        ]
        for what, answer, says in cases:
            with self.subTest(what):
                peer = self.peer(answer)
                if says is None:
                    self.assertIsNone(warnings(peer.url, 7, "guid-1::8"))
                    continue
                with self.assertRaises(Failure) as caught:
                    warnings(peer.url, 7, "guid-1::8")
                self.assertIn(says, str(caught.exception))

    def test_structure(self):
        cases = [  # what, the answer's bytes, the letters or what the failure says
            ("letters", b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsprrn\n", "sprrn"),
            ("404: a server without the route", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", None),
            ("403", b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nnot yours",
             Failure("the server answered HTTP 403 for the structure of job 7")),
            ("no letters", b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ns\tp\r\n<b>",
             Failure("the structure of job 7 is not one letter a paragraph: b's\\tp\\r\\n<b>'")),
            ("empty", b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n\n",
             Failure("the structure of job 7 is not one letter a paragraph")),
        ]
        for what, answer, expected in cases:
            with self.subTest(what):
                peer = self.peer(answer)
                if isinstance(expected, Failure):
                    with self.assertRaises(Failure) as caught:
                        structure(peer.url, 7, "guid-1::8")
                    self.assertIn(str(expected), str(caught.exception))
                else:
                    self.assertEqual(structure(peer.url, 7, "guid-1::8"), expected)
                request = peer.requests[0]
                self.assertTrue(request.startswith("GET /jobs/7/structure?user_info=guid-1%3A%3A8 HTTP/1.1\r\n"),
                                request)
                self.assertIn("\r\nX-Kelvo-Identity: guid-1::8\r\n", request)

    def test_structure_kept_only_when_it_fits_the_story(self):
        story = "7/a.hml/0/20270101\r\n물건\t가격\r공책\t1500원\n줄\r\r\n둘째\r"
        ok = "HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}\n"
        cases = [  # what, the answer, the file kept, the run's verdict, what the report says
            ("fits", ok.format(6, "srrpp"), "srrpp\n", True, "structure  5 paragraphs, 2 of them table rows ("),
            ("404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", None, True,
             "this server keeps no structure for job 7 (GET /jobs/7/structure answers 404): "
             "the preview does not tell table rows from paragraphs aligned by TABs"),
            ("a letter short", ok.format(5, "srrp"), None, False,
             "✗ the structure of job 7 gives 4 paragraphs, the story holds 5: not used; the preview does not tell"),
            ("500", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", None, False,
             "✗ the server answered HTTP 500 for the structure of job 7; the preview does not tell"),
        ]
        for what, answer, kept, fine, says in cases:
            with self.subTest(what):
                folder = OutputFolder(temp_folder(self, "kelvo-cli-structure-"))
                shown = io.StringIO()
                with contextlib.redirect_stdout(shown):
                    path, told = after.save_structure(folder, self.peer(answer.encode()).url, "7", "guid-1::8",
                                                      story)
                self.assertEqual(told, fine)
                self.assertIn(says, shown.getvalue())
                self.assertEqual(path is not None, kept is not None)
                if kept:
                    self.assertEqual(path, folder.join("structure.txt"))
                    self.assertEqual(read_bytes(path).decode(), kept)
                    self.assertIn("structure.txt", folder.finished)
                else:
                    self.assertFalse(os.path.exists(folder.join("structure.txt")))

    def test_identity_header_only_for_printable_ascii(self):
        from kelvo.server import identity_headers
        self.assertEqual(identity_headers("5d1f-guid::8"), {"X-Kelvo-Identity": "5d1f-guid::8"})
        self.assertEqual(identity_headers("한글::8"), {}, "the query alone carries it")
        self.assertEqual(identity_headers(""), {})


def start_driver(out_dir, *args, hml=SAMPLE):
    """A conversion of HML into OUT_DIR, in its own process group as a shell runs it."""
    return subprocess.Popen([*DRIVER, "convert", hml, "--out", out_dir, *args], env=TREES["build"].driver_env(),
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


class Peer(http.server.HTTPServer):
    """A server on loopback that hands the plug-in's requests on to the real one and
    answers the warnings route as scripted, keeping what it was asked there. ONCE:
    it stops listening after the upload, as a server gone before the notice."""

    def __init__(self, upstream, status=404, body="", once=False, pictures=None, db=None, reason=None,
                 structure=None):
        super().__init__(("127.0.0.1", 0), PeerHandler)
        self.upstream, self.answer, self.asked = upstream, (status, body.encode(), reason), []
        # STRUCTURE (status, body): the structure route's answer; None: the real server's.
        self.structure = structure
        self.identities = []  # the X-Kelvo-Identity header of each GET it answers
        # PICTURES (name -> bytes): the pictures route as described, for the owner of the job in DB;
        # empty: answered as scripted; None: handed on to the real server, like the plug-in's requests.
        self.pictures, self.db = pictures, db
        self.uploaded = False
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_until_upload if once else self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()

    def serve_until_upload(self):
        while not self.uploaded:
            self.handle_request()
        self.server_close()


class PeerHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.pass_on(urllib.request.Request(self.server.upstream + self.path, data=body,
                                            headers={"Content-Type": self.headers["Content-Type"]}))
        self.server.uploaded |= self.path == "/cgi-bin/hml2indesign.cgi"

    def pass_on(self, request):
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                self.reply(answer.status, answer.read())
        except urllib.error.HTTPError as e:
            self.reply(e.code, e.read())

    def do_GET(self):
        asked = urllib.parse.urlsplit(self.path)
        parts = asked.path.split("/")
        is_picture = len(parts) == 5 and parts[3] == "pictures"
        if parts[3:] == ["structure"] and self.server.structure:
            return self.reply(*self.server.structure)
        # The structure is the real server's unless scripted, as the plug-in's requests are.
        if (is_picture and self.server.pictures is None) or parts[3:] == ["structure"]:
            return self.pass_on(urllib.request.Request(self.server.upstream + self.path))
        self.server.asked.append(self.path)
        self.server.identities.append(self.headers.get("X-Kelvo-Identity"))
        if self.server.pictures and is_picture:
            self.reply(*self.picture(parts[2], parts[4], urllib.parse.parse_qs(asked.query).get("user_info")))
        else:
            self.reply(*self.server.answer)

    def picture(self, job, name, identity):
        with closing(sqlite3.connect(self.server.db)) as db:
            owner = db.execute("SELECT identity FROM jobs WHERE id = ?", (job,)).fetchone()
        if not owner or name not in self.server.pictures:
            return 404, b"no such picture"
        return (200, self.server.pictures[name]) if identity == [owner[0]] else (403, b"not yours")

    def reply(self, status, data, reason=None):
        self.send_response(status, reason)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Runs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install = tempfile.mkdtemp(prefix="kelvo-cli-install-")
        cls.addClassCleanup(shutil.rmtree, install, True)
        TREES["build"] = with_own_install(TREES["win"], TREES["native"], install)
        TREES["build"].check_server()

    def setUp(self):
        self.tmp = temp_folder(self, "kelvo-cli-")
        self.out_dir = os.path.join(self.tmp, "out")

    def test_two_runs_into_one_folder(self):
        first = start_driver(self.out_dir)
        server = self.hold_in_upload(first, self.out_dir)
        try:
            rc, out, err = finish(start_driver(self.out_dir))
            self.assertEqual(rc, 1, out + err)
            self.assertIn(f"{self.out_dir}: folder in use by another run (process {first.pid})", err)
            self.assertNotIn("Traceback", out + err)
            # ./kelvo says so before it sets up or builds anything.
            build_dir = os.path.join(self.tmp, "empty-build")
            os.mkdir(build_dir)
            rc, _, err = kelvo("convert", SAMPLE, "--out", self.out_dir, build_dir=build_dir)
            self.assertEqual(rc, 1, err)
            self.assertIn(f"folder in use by another run (process {first.pid})", err)
            self.assertEqual(os.listdir(build_dir), [])
        finally:
            os.kill(server, signal.SIGCONT)
        rc, out, err = finish(first)
        self.assertEqual(rc, 0, out + err)
        events = journal.read(os.path.join(self.out_dir, "journal.jsonl"), strict=True)
        self.assertEqual([key for key, _ in journal.alerts(events)], [journal.COMPLETE])
        before = os.path.join(self.out_dir, "documents", "Kelvo Transform", "Before")
        self.assertEqual(len(os.listdir(before)), 7, "the sample's seven equations")
        self.assertTrue(os.path.exists(os.path.join(self.out_dir, "document.json")))

    def test_runs_into_one_folder_keep_each_others_results(self):
        second = os.path.join(ROOT, "tests", "e2e_main", "fixtures", "corpus-equations.hml")
        work = os.path.join(self.out_dir, "documents", "Kelvo Transform")
        manifests = []
        for hml in (SAMPLE, second):
            rc, out, err = finish(start_driver(self.out_dir, hml=hml))
            self.assertEqual(rc, 0, out + err)
            with open(os.path.join(self.out_dir, "run.json"), encoding="utf-8") as f:
                manifests.append(json.load(f))
        self.assertIn("the previous run's files moved to ", out)
        earlier = os.path.join(self.out_dir, "earlier")
        (moved,) = os.listdir(earlier)
        with open(os.path.join(earlier, moved, "run.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), manifests[0], "the first run's manifest, moved aside whole")
        for moved_file in ("journal.jsonl", "story.txt", "preview.pdf", "document.json"):
            self.assertTrue(os.path.exists(os.path.join(earlier, moved, moved_file)), moved_file)
        first, then = manifests
        self.assertEqual((first["document"], then["document"]), (SAMPLE, second))
        self.assertNotEqual(first["job"], then["job"])
        names = [{e["eps"] for e in m["equations"]} for m in manifests]
        self.assertTrue(names[0] and names[1] and not names[0] & names[1], names)
        # Both runs' equations stay, as a layout linked to the first run's files needs them.
        for m in manifests:
            for e in m["equations"]:
                self.assertTrue(os.path.isfile(os.path.join(self.out_dir, e["source"])), e)
                self.assertTrue(os.path.isfile(os.path.join(self.out_dir, e["eps"])), e)
        self.assertEqual(len([n for n in os.listdir(os.path.join(work, "After")) if n.endswith(".eps")]),
                         len(names[0]) + len(names[1]))
        self.assertEqual(then["preview"], "preview.pdf")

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

    def test_equations_to_check(self):
        english = "LaTeX typed into the script (\\alpha) was read as those commands; check the equation"
        korean = "수식에 LaTeX 명령(\\alpha)이 직접 입력되어 있어 그 명령대로 읽었습니다. 뜻대로 나오는지 확인하세요."
        warned = [{"equation": 2, "script": "\\alpha", "tex": "\\alpha", "message": f"{korean} ({english})"}]
        cases = [  # the warnings route's answer, what the report ends with
            (200, json.dumps(warned), ["Equations to check (1)", "#2  script  \\alpha", "TeX     \\alpha",
                                       f"why     {korean}\n{' ' * 15}({english})\n"]),
            (200, "[]", []),
            (404, "", []),
            (403, "not yours", ["(the equations to check could not be listed: the server answered HTTP 403"]),
            # A status line of more than 64 KB, which http.client refuses with a traceback.
            (200, json.dumps(warned), ["Equations to check (1)", "#2  script  \\alpha"], "OK" + "K" * 70_000),
        ]
        build = TREES["build"]
        with LocalServer(build.server, os.path.join(self.tmp, "real.db"), os.path.join(self.tmp, "real.log")) as real:
            for status, body, ending, *reason in cases:
                with self.subTest(status=status, body=body, long_status_line=bool(reason)):
                    peer = Peer(real.url, status, body, reason=reason[0] if reason else None)
                    self.addCleanup(peer.stop)
                    rc, out, err = finish(start_driver(self.out_dir, "--server", peer.url))
                    self.assertEqual(rc, 0, out + err)
                    job = real.jobs()[-1]
                    self.assertEqual(len(peer.asked), 1, "the warnings asked for once, and nothing else")
                    asked = urllib.parse.urlsplit(peer.asked[0])
                    self.assertEqual(asked.path, f"/jobs/{job['id']}/warnings")
                    self.assertEqual(urllib.parse.parse_qs(asked.query), {"user_info": [job["identity"]]})
                    self.assertEqual(peer.identities, [job["identity"]], "the identity in its header too")
                    self.assertNotIn("Traceback", out + err)
                    tail = out[out.index("✓ Converted."):]
                    for text in ending:
                        self.assertIn(text, tail)
                    if not ending:
                        self.assertNotIn("quations to check", tail)

    def test_notice_not_received(self):
        build = TREES["build"]
        with LocalServer(build.server, os.path.join(self.tmp, "real.db"), os.path.join(self.tmp, "real.log")) as real:
            peer = Peer(real.url, once=True)
            rc, out, err = finish(start_driver(self.out_dir, "--server", peer.url))
        self.assertEqual(rc, 1, out + err)
        self.assertIn("✗ the text is in the document, but the server was not told that the conversion is done", out)
        events = journal.read(os.path.join(self.out_dir, "journal.jsonl"), strict=True)
        self.assertEqual([key for key, _ in journal.alerts(events)][0], journal.COMPLETE)

    def test_pictures(self):
        png, jpg = (read_bytes(os.path.join(PICTURES, n)) for n in ("picture.png", "picture.jpg"))
        cases = [  # how the pictures route answers, exit status, what the report says, the pictures saved
            ("as the server keeps them", 0, ["3 of 3 embedded pictures saved in "],
             {"1.png": png, "3.jpg": jpg, "4.png": png}),
            ("404", 0, ["this server does not serve pictures (GET /jobs/", "/pictures/1.png answers 404): "
                        "3 embedded pictures not saved"], {}),
            ("403", 1, ["✗ 1.png: the server answered HTTP 403 for picture 1.png of job ",
                        "✗ 4.png: the server answered HTTP 403"], {}),
        ]
        build = TREES["build"]
        real_db = os.path.join(self.tmp, "real.db")
        with LocalServer(build.server, real_db, os.path.join(self.tmp, "real.log")) as real:
            for route, code, says, saved in cases:
                with self.subTest(route):
                    peer = Peer(real.url, 403 if route == "403" else 404, "", pictures=saved, db=real_db)
                    self.addCleanup(peer.stop)
                    rc, out, err = finish(start_driver(self.out_dir, "--server", peer.url,
                                                       hml=os.path.join(PICTURES, "pictures.hml")))
                    self.assertEqual(rc, code, out + err)
                    section = out[out.index("6. Pictures"):out.index("7. Equations")]
                    self.assertIn("not embedded (linked in the document, so the server has no data): [그림 2]",
                                  section)
                    for text in says:
                        self.assertIn(text, section)
                    folder = os.path.join(self.out_dir, "pictures")
                    got = {n: read_bytes(os.path.join(folder, n)) for n in os.listdir(folder)}
                    self.assertEqual(got, saved)
                    self.assertIn("✓ 0 of 0 equations rendered", out)

    def test_structure(self):
        """The job's structure kept beside the story for the preview; a server without the route
        gets a preview all the same, told not to tell tables apart."""
        build = TREES["build"]
        with LocalServer(build.server, os.path.join(self.tmp, "real.db"), os.path.join(self.tmp, "real.log")) as real:
            for route in ("the real server's", "404"):
                with self.subTest(route):
                    peer = Peer(real.url, structure=(404, b"") if route == "404" else None)
                    self.addCleanup(peer.stop)
                    rc, out, err = finish(start_driver(self.out_dir, "--server", peer.url))
                    self.assertEqual(rc, 0, out + err)
                    job = real.jobs()[-1]["id"]
                    with open(os.path.join(self.out_dir, "run.json"), encoding="utf-8") as f:
                        manifest = json.load(f)
                    section = out[out.index("7. Equations"):]
                    kept = os.path.join(self.out_dir, "structure.txt")
                    if route == "404":
                        self.assertIn(f"this server keeps no structure for job {job} (GET /jobs/{job}/structure "
                                      "answers 404): the preview does not tell table rows from paragraphs aligned "
                                      "by TABs", section)
                        self.assertFalse(os.path.exists(kept))
                        self.assertIsNone(manifest["structure"])
                    else:
                        self.assertIn(f"structure  22 paragraphs, 3 of them table rows ({kept})", section)
                        self.assertEqual(read_bytes(kept), b"spppppppprrrpppppnnnnn\n")
                        self.assertEqual(manifest["structure"], "structure.txt")
                        self.assertIn("structure.txt", manifest["files"])
                    self.assertTrue(os.path.isfile(os.path.join(self.out_dir, "preview.pdf")))

    def test_hwpx_document(self):
        """A HWPX package named .hwp: the server tells the format by its bytes."""
        png = read_bytes(os.path.join(PICTURES, "picture.png"))
        ns = 'xmlns:hs="urn:s" xmlns:hp="urn:p" xmlns:hc="urn:c"'
        section = (f'<hs:sec {ns}><hp:p paraPrIDRef="0"><hp:run><hp:t>꾸러미 문서 </hp:t>'
                   '<hp:equation><hp:script>a over b</hp:script></hp:equation>'
                   '<hp:pic><hc:img binaryItemIDRef="image1"/></hp:pic></hp:run></hp:p></hs:sec>')
        package = ('<opf:package xmlns:opf="http://www.idpf.org/2007/opf/"><opf:manifest>'
                   '<opf:item id="section0" href="Contents/section0.xml"/>'
                   '<opf:item id="image1" href="BinData/image1.png"/></opf:manifest>'
                   '<opf:spine><opf:itemref idref="section0"/></opf:spine></opf:package>')
        document = os.path.join(self.tmp, "꾸러미.hwp")
        with zipfile.ZipFile(document, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo("mimetype"), "application/hwp+zip", zipfile.ZIP_STORED)
            z.writestr("Contents/content.hpf", package)
            z.writestr("Contents/section0.xml", section)
            z.writestr("BinData/image1.png", png)
        rc, out, err = finish(start_driver(self.out_dir, hml=document))
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn("Traceback", out + err)
        events = journal.read(os.path.join(self.out_dir, "journal.jsonl"), strict=True)
        self.assertEqual([key for key, _ in journal.alerts(events)], [journal.COMPLETE])
        before = os.path.join(self.out_dir, "documents", "Kelvo Transform", "Before")
        self.assertEqual(len(os.listdir(before)), 1, "the package's one equation")
        self.assertEqual(read_bytes(os.path.join(self.out_dir, "pictures", "1.png")), png)

    def hold_in_upload(self, run, out_dir):
        """Stops the run's server once it listens and waits until the host is uploading to it.
        Returns the server's process id, for SIGCONT."""
        for line in iter(run.stdout.readline, b""):
            if text_of(line).strip().startswith("server "):
                break
        server = wait_for("conversion server", lambda: server_of(out_dir))
        os.kill(server, signal.SIGSTOP)
        journal_file = os.path.join(out_dir, "journal.jsonl")
        wait_for("upload", lambda: journal.of_kind(journal.read(journal_file), "dialog"))
        return server


class Rendering(unittest.TestCase):
    """After a conversion: the real renderer and TeX on a documents folder as the host leaves it."""

    def setUp(self):
        self.tmp = temp_folder(self, "kelvo-cli-render-")
        self.folder = OutputFolder(self.tmp)
        before = self.folder.join("documents", "Kelvo Transform", "Before")
        os.makedirs(before)
        for name, tex in (("eqn-1_1", "$\\frac{1}{2}$"), ("eqn-1_2", "$\\frac{1}$")):
            with open(os.path.join(before, name + ".tex"), "wb") as f:
                f.write(tex.encode("cp949") + b"\r\n")
        self.story = "1/a.hml/2/20261218\r\n첫째 <<eqn-1_1.eps>>\r둘째\n줄 <<eqn-1_2.eps>>\r"

    def render(self, **env):
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown), unittest.mock.patch.dict(os.environ, env):
            ok = after.render(Build(TREES["win"], TREES["native"]), self.folder, self.story)
        return ok, shown.getvalue()

    def test_refused_equation(self):
        ok, shown = self.render()
        self.assertFalse(ok, shown)
        self.assertIn("TeX refused eqn-1_2.eps: ", shown)
        self.assertIn("✗ 1 of 2 equations rendered: 1 refused by TeX; the preview shows them as text", shown)
        self.assertIn("The conversion itself completed", shown)
        after_dir = self.folder.join("documents", "Kelvo Transform", "After")
        self.assertEqual(sorted(n for n in os.listdir(after_dir) if n.endswith(".eps")), ["eqn-1_1.eps"])
        self.assertTrue(shown.rstrip().endswith("Before\\."), shown)
        for made in ("preview.pdf", "preview-1.png"):
            self.assertTrue(os.path.isfile(self.folder.join(made)), made)
        with open(self.folder.join("story-host.txt"), "rb") as f:
            self.assertEqual(f.read(), self.story.encode("utf-8"), "the renderer gets the host's CR and LF")

    def test_tex_missing(self):
        nothing = os.path.join(self.tmp, "no-programs")
        os.mkdir(nothing)
        ok, shown = self.render(PATH=nothing)
        self.assertFalse(ok, shown)
        self.assertIn("✗ rendering the equations failed: the renderer ended with exit 1", shown)
        self.assertIn("The conversion itself completed", shown)

    def test_picture_names_checked(self):
        # A name that is no picture file name never reaches a URL or a path: nothing listens at the address.
        story = "1/a.hml/0/20261218\r\n[그림 1: ../../x.png][그림 2: 2.png/..]\r"
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            ok = after.save_pictures(self.folder, "http://127.0.0.1:9", "1", "id::8", story)
        self.assertFalse(ok)
        self.assertIn("✗ [../../x.png] is not a picture file name; not fetched", shown.getvalue())
        self.assertIn("✗ [2.png/..] is not a picture file name", shown.getvalue())
        self.assertEqual(os.listdir(self.folder.join("pictures")), [])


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
