#!/usr/bin/env python3
"""The main job end to end: ./kelvo convert on a corpus document, through the
real conversion server, the real Kelvo.pln in the headless host under Wine,
checked against the story, the .tex files and the server's job record.

usage: e2e_main.py --cross-build DIR --server BIN --root DIR
Exit 77 (skipped) when the native server is not built.
"""

import argparse
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request
from contextlib import closing

FIXTURE = "corpus-equations.hml"
# Hangul and a blank in the uploaded name: the server must decode the
# plug-in's CP949 file name, and the host must take the quoted path whole.
UPLOAD_NAME = "수식 시험.hml"
BOUNDARY = "--MULTI-PARTS-FORM-DATA-BOUNDARY"
PLACEHOLDER = re.compile(r"<<(eqn-(\d+)_(\d+))\.eps>>")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def read_text(path):
    """The file's text, or "" while it is not there."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Server:
    def __init__(self, binary, db, log):
        self.tmp = tempfile.mkdtemp(prefix="e2e-port-")
        port_file = os.path.join(self.tmp, "port")
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([binary, "--port", "0", "--port-file", port_file, "--db", db],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        for _ in range(400):
            port = read_text(port_file).strip()
            if port.isdigit():
                self.url = "http://127.0.0.1:" + port
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the reference server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def reference_answer(server_bin, hml, work):
    """The answer the server gives for the fixture, fetched the way the plug-in posts it."""
    server = Server(server_bin, os.path.join(work, "reference.db"), os.path.join(work, "reference.log"))
    try:
        data = open(hml, "rb").read()
        body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"user_info\"\r\n\r\nreference::8\r\n"
                f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"fileUpload\"; filename=\"x.hml\"\r\n\r\n"
                ).encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()
        request = urllib.request.Request(server.url + "/cgi-bin/hml2indesign.cgi", data=body,
                                         headers={"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        return urllib.request.urlopen(request, timeout=60).read().decode("utf-8")
    finally:
        server.stop()


def expected_from(answer):
    """Status line, the text after it with each equation's place kept, and the equation sources."""
    status, _, rest = answer.partition("\r\n")
    pieces = re.split(r"\$1(.*?)\$1", rest, flags=re.S)
    return status, pieces[0::2], ["$" + body + "$" for body in pieces[1::2]]


def machine_guid(prefix):
    text = open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace").read()
    m = re.search(r'\[Software\\\\Microsoft\\\\Cryptography\][^\[]*?"MachineGuid"="([^"]+)"', text)
    return m.group(1) if m else None


def run_convert(root, env, *args):
    got = subprocess.run([sys.executable, os.path.join(root, "examples", "run"), "convert", *args],
                         env=env, capture_output=True, stdin=subprocess.DEVNULL)
    return got.returncode, got.stdout.decode("utf-8", "replace") + got.stderr.decode("utf-8", "replace")


def journal(out_dir):
    with open(os.path.join(out_dir, "journal.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def strings(root, key):
    texts = set()
    for locale in ("en_US", "ko_KR"):
        for line in open(os.path.join(root, "resources", f"strings.{locale}.txt"), encoding="utf-8"):
            k, sep, v = line.partition("=")
            if sep and k.strip() == key:
                texts.add(v.strip())
    return texts


def test_conversion(root, env, prefix, hml, reference, work):
    out_dir = os.path.join(work, "out")
    rc, output = run_convert(root, env, hml, "--out", out_dir)
    print(output)
    check(rc == 0, f"convert exits 0 (got {rc})")
    status, texts, equations = expected_from(reference)
    n = len(equations)
    check(n > 0 and status.split("/")[2] == str(n), f"the reference answer counts its {n} equations")
    try:
        "".join(texts + equations).encode("cp949")
    except UnicodeEncodeError:
        check(False, "the fixture's answer is all in CP949, so that the story can be compared exactly")

    events = journal(out_dir)
    kinds = [e["event"] for e in events]
    dialogs = [e for e in events if e["event"] == "dialog"]
    check(len(dialogs) == 1 and dialogs[0].get("answer") == windows_path(hml),
          f"one open-file dialog answered with the file: {dialogs}")
    alerts = [e["text"] for e in events if e["event"] == "alert"]
    check(len(alerts) == 1 and alerts[0] in strings(root, "0x197a00kCompleteConversionKey"),
          f"the completion message is the only alert: {alerts}")
    check(any(e["event"] == "progress" and e.get("phase") == "close" for e in events), "progress bars shown and closed")
    check("leak" not in kinds and "error" not in kinds, f"no leak and no batch error: {kinds}")

    stories = [e for e in events if e["event"] == "story"]
    if not check(len(stories) == 1, "the story is printed once"):
        return
    story = stories[0]["text"]
    first, _, body = story.partition("\r\n")
    check(re.fullmatch(r"\d+/" + re.escape(UPLOAD_NAME) + f"/{n}/\\d{{8}}", first) is not None,
          f"the status line opens the story: {first!r}")
    names = PLACEHOLDER.findall(body)
    check([int(c) for _, _, c in names] == list(range(1, n + 1)),
          f"placeholders _1 .. _{n} in order: {[m[0] for m in names]}")
    check(PLACEHOLDER.split(body)[0::4] == texts, "the text around the placeholders is the server's text")
    check("$1" not in story and "부분 압력은" in story, "no equation mark left, the document's text present")

    before = os.path.join(out_dir, "documents", "Kelvo Transform", "Before")
    files = sorted(os.listdir(before)) if os.path.isdir(before) else []
    check(len(files) == n, f"{n} .tex files written: {files}")
    for (name, _, counter), source in zip(names, equations):
        path = os.path.join(before, name + ".tex")
        if check(os.path.exists(path), f"{name}.tex exists"):
            data = open(path, "rb").read()
            check(data == source.encode("cp949") + b"\r\n",
                  f"{name}.tex holds the equation in CP949 with CR LF: {data!r} for {source!r}")
    check(any(re.search(rb"[\x80-\xff]", open(os.path.join(before, f), "rb").read()) for f in files),
          "an equation with Hangul is written in CP949 bytes")

    saved = json.load(open(os.path.join(out_dir, "document.json"), encoding="utf-8"))
    check(saved["stories"][saved["frames"][0]["story"]].rstrip("\r") == story.rstrip("\r"),
          "the saved document holds the converted story")

    with closing(sqlite3.connect(os.path.join(out_dir, "server.db"))) as db:
        jobs = db.execute("SELECT id, identity, file_name, file_path, size, equations FROM jobs").fetchall()
        if not check(len(jobs) == 1, f"one job recorded: {jobs}"):
            return
        job_id, identity, file_name, file_path, size, count = jobs[0]
        guid = machine_guid(prefix)
        check(identity == f"{guid}::8", f"identity decoded: {identity!r} (machine {guid})")
        check(file_name == UPLOAD_NAME and file_path == windows_path(hml), f"file name decoded: {file_name!r} {file_path!r}")
        check(size == os.path.getsize(hml) and count == n, f"size {size} and {count} equations recorded")
        check(first.split("/")[0] == str(job_id), "the story's status line names the job")
        done = db.execute("SELECT job_id, identity, end_message, completed_at FROM completions").fetchall()
        expected_end = identity + "/" + "/".join(f for f in first.split("/") if f)
        check(len(done) == 1 and done[0][0] == job_id and done[0][3] and done[0][2].rstrip("\r") == expected_end,
              f"the completion recorded once with the end message: {done} (expected {expected_end!r})")
        check(db.execute("SELECT count(*) FROM rejections").fetchone()[0] == 0, "nothing refused")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_refusals(root, env, work):
    """What convert tells the user when the file, the server or the answer is wrong."""
    missing = os.path.join(work, "missing.hml")
    not_hml = os.path.join(work, "not-hml.hml")
    with open(not_hml, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?><html><body>no HML here</body></html>\n')
    outside = os.path.join(work, "시험-😀.hml")
    shutil.copyfile(not_hml, outside)
    cases = [
        ("missing file", [missing], "missing.hml: no such file", False),
        ("name outside CP949", [outside], "the Korean code page (949) lacks (😀)", False),
        ("unreachable server", [not_hml, "--server", f"http://127.0.0.1:{free_port()}"],
         "cannot reach the conversion server", False),
        ("error answer", [not_hml], "the conversion server refused the file: error[", True),
    ]
    for name, args, message, ran in cases:
        out_dir = os.path.join(work, "out-" + name.replace(" ", "-"))
        rc, output = run_convert(root, env, *args, "--out", out_dir)
        check(rc == 1, f"{name}: exit 1 (got {rc})")
        check(message in output, f"{name}: says '{message}':\n{output}")
        if not ran:
            check(not os.path.exists(os.path.join(out_dir, "journal.jsonl")), f"{name}: the host is not started")
            continue
        events = journal(out_dir)
        story = [e["text"] for e in events if e["event"] == "story"]
        check(story and story[0].strip("\r") == "", f"{name}: the story stays empty: {story}")
        before = os.path.join(out_dir, "documents", "Kelvo Transform", "Before")
        check(not os.listdir(before), f"{name}: no .tex file written")
        with closing(sqlite3.connect(os.path.join(out_dir, "server.db"))) as db:
            check(db.execute("SELECT count(*) FROM jobs").fetchone()[0] == 0 and
                  db.execute("SELECT count(*) FROM rejections").fetchone()[0] == 1,
                  f"{name}: no job, one refusal recorded")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cross-build", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--root", required=True)
    a = p.parse_args()
    if not os.access(a.server, os.X_OK):
        print(f"SKIP: the native conversion server is not built at {a.server} "
              "(./kelvo build builds the native tree before this one)")
        return 77
    build_root = os.path.dirname(os.path.abspath(a.cross_build))
    if os.path.realpath(os.path.join(build_root, "native", "server", "kelvo-server")) != os.path.realpath(a.server):
        print(f"FAIL: {a.server} is not the native tree beside {a.cross_build}")
        return 1
    work = tempfile.mkdtemp(prefix="kelvo-e2e-")
    try:
        install = os.path.join(work, "install")
        subprocess.run(["cmake", "--install", a.cross_build, "--prefix", install], check=True,
                       stdout=subprocess.DEVNULL)
        hml = os.path.join(work, UPLOAD_NAME)
        shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", FIXTURE), hml)
        env = dict(os.environ, KELVO_BUILD_DIR=build_root, KELVO_HOST_DIR=install, NO_COLOR="1")
        env.pop("KELVO_SERVER_ADDRESS", None)
        reference = reference_answer(a.server, hml, work)
        test_conversion(a.root, env, os.path.join(a.cross_build, "wineprefix"), hml, reference, work)
        test_refusals(a.root, env, work)
    except Exception:
        traceback.print_exc()
        failures.append("exception")
    finally:
        if failures:
            print(f"{len(failures)} checks failed; the run is kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
