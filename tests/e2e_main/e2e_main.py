#!/usr/bin/env python3
"""The main job end to end: ./kelvo convert on a corpus document, through the
real conversion server, the real Kelvo.pln in the headless host under Wine,
checked against the story, the .tex files and the server's job record, then
the equations rendered into After\ and the page preview, by the real TeX,
its table set as a table by the job's structure.

usage: e2e_main.py --cross-build DIR --native-build DIR
Fails when the native tree's server is not built.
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
import traceback
import urllib.request
from contextlib import closing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kelvo import journal, wine  # noqa: E402
from kelvo.build import DRIVER, with_own_install  # noqa: E402
from kelvo.server import LocalServer  # noqa: E402

FIXTURE = "corpus-equations.hml"
# Hangul and a blank in the uploaded name: the server must decode the
# plug-in's CP949 file name, and the host must take the quoted path whole.
UPLOAD_NAME = "수식 시험.hml"
BOUNDARY = "--MULTI-PARTS-FORM-DATA-BOUNDARY"
PLACEHOLDER = re.compile(r"<<(eqn-(\d+)_(\d+))\.eps>>")
# Words of the text and numbers, as they must come back from the preview.
WORD = re.compile(r"[가-힣]{2,}|\d{2,}")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def reference_answer(server_bin, hml, work):
    """The answer the server gives for the fixture, fetched the way the plug-in posts it."""
    with LocalServer(server_bin, os.path.join(work, "reference.db"), os.path.join(work, "reference.log")) as server:
        data = open(hml, "rb").read()
        body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"user_info\"\r\n\r\nreference::8\r\n"
                f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"fileUpload\"; filename=\"x.hml\"\r\n\r\n"
                ).encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()
        request = urllib.request.Request(server.url + "/cgi-bin/hml2indesign.cgi", data=body,
                                         headers={"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        return urllib.request.urlopen(request, timeout=60).read().decode("utf-8")


def expected_from(answer):
    """Status line, the text after it with each equation's place kept, and the equation sources."""
    status, _, rest = answer.partition("\r\n")
    pieces = re.split(r"\$1(.*?)\$1", rest, flags=re.S)
    return status, pieces[0::2], ["$" + body + "$" for body in pieces[1::2]]


def run_convert(build, *args, command="convert"):
    got = subprocess.run([*DRIVER, command, *args], env=build.driver_env(), capture_output=True,
                         stdin=subprocess.DEVNULL)
    return got.returncode, got.stdout.decode("utf-8", "replace") + got.stderr.decode("utf-8", "replace")


def events_of(out_dir):
    return journal.read(os.path.join(out_dir, "journal.jsonl"), strict=True)


def test_conversion(build, hml, reference, work):
    out_dir = os.path.join(work, "out")
    rc, output = run_convert(build, hml, "--out", out_dir)
    print(output)
    check(rc == 0, f"convert exits 0 (got {rc})")
    status, texts, equations = expected_from(reference)
    n = len(equations)
    check(n > 0 and status.split("/")[2] == str(n), f"the reference answer counts its {n} equations")
    try:
        "".join(texts + equations).encode("cp949")
    except UnicodeEncodeError:
        check(False, "the fixture's answer is all in CP949, so that the story can be compared exactly")

    events = events_of(out_dir)
    kinds = [e["event"] for e in events]
    dialogs = [e for e in events if e["event"] == "dialog"]
    check(len(dialogs) == 1 and dialogs[0].get("answer") == wine.windows_path(hml, build.prefix),
          f"one open-file dialog answered with the file: {dialogs}")
    alerts = journal.alerts(events)
    check([key for key, _ in alerts] == [journal.COMPLETE], f"the completion message is the only alert: {alerts}")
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

    test_rendered(out_dir, output, story)

    saved = json.load(open(os.path.join(out_dir, "document.json"), encoding="utf-8"))
    check(saved["stories"][saved["frames"][0]["story"]].rstrip("\r") == story.rstrip("\r"),
          "the saved document holds the converted story")

    with closing(sqlite3.connect(os.path.join(out_dir, "server.db"))) as db:
        jobs = db.execute("SELECT id, identity, file_name, file_path, size, equations FROM jobs").fetchall()
        if not check(len(jobs) == 1, f"one job recorded: {jobs}"):
            return
        job_id, identity, file_name, file_path, size, count = jobs[0]
        guid = wine.machine_guid(build.prefix)
        check(identity == f"{guid}::8", f"identity decoded: {identity!r} (machine {guid})")
        check(file_name == UPLOAD_NAME and file_path == wine.windows_path(hml, build.prefix), f"file name decoded: {file_name!r} {file_path!r}")
        check(size == os.path.getsize(hml) and count == n, f"size {size} and {count} equations recorded")
        check(first.split("/")[0] == str(job_id), "the story's status line names the job")
        done = db.execute("SELECT job_id, identity, end_message, completed_at FROM completions").fetchall()
        expected_end = identity + "/" + "/".join(f for f in first.split("/") if f)
        check(len(done) == 1 and done[0][0] == job_id and done[0][3] and done[0][2].rstrip("\r") == expected_end,
              f"the completion recorded once with the end message: {done} (expected {expected_end!r})")
        check(db.execute("SELECT count(*) FROM rejections").fetchone()[0] == 0, "nothing refused")


def test_demo(build, work):
    """./kelvo demo on the sample exam leaves what a conversion does, rendered."""
    out_dir = os.path.join(work, "demo")
    rc, output = run_convert(build, "--out", out_dir, command="demo")
    check(rc == 0, f"demo exits 0 (got {rc}):\n{output}")
    stories = [e["text"] for e in events_of(out_dir) if e["event"] == "story"]
    if check(len(stories) == 1, "the demo's story is printed once"):
        test_rendered(out_dir, output, stories[0])
        test_structure(build, out_dir, stories[0], work)


# The sample's table: its rows as the story holds them.
TABLE_ROWS = ["물건\t가격", "공책\t1500원", "연필\t300원\n(낱개)"]


def words_of(pdf):
    """The words of a PDF where pdftotext -bbox finds them: (text, x0, y0, x1, y1) in points."""
    xml = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True).stdout.decode()
    found = re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>', xml)
    return [(t, float(a), float(b), float(c), float(d)) for a, b, c, d, t in found]


def table_words(words):
    """The words of the sample's table, by text, from its first cell on."""
    start = next((i for i, w in enumerate(words) if w[0] == "물건"), None)
    return {} if start is None else {w[0]: w for w in words[start:start + 7]}


def test_structure(build, out_dir, story, work):
    """The run fetched the job's structure into structure.txt, a letter for each paragraph of the
    story, and the preview made with it keeps the table's cells in their columns while the
    numbered question before it, aligned by TABs, stays a paragraph; without it the cell's
    second line falls back to the margin."""
    path = os.path.join(out_dir, "structure.txt")
    if not check(os.path.isfile(path), "the run saved the job's structure"):
        return
    kinds = open(path, encoding="ascii").read().rstrip("\n")
    paragraphs = story.replace("\r\n", "\r").split("\r")
    paragraphs = paragraphs[:-1] if paragraphs[-1] == "" else paragraphs
    check(len(kinds) == len(paragraphs) and kinds[0] == "s", f"one letter a paragraph, the status line's first: {kinds}")
    rows = [p for k, p in zip(kinds, paragraphs) if k == "r"]
    check(rows == TABLE_ROWS, f"the table's rows and nothing else are rows: {rows}")
    check(all(k == "p" for k, p in zip(kinds, paragraphs) if re.match(r"\d\.\t", p)),
          "numbered questions are paragraphs")
    with closing(sqlite3.connect(os.path.join(out_dir, "server.db"))) as db:
        kept = db.execute("SELECT kinds FROM structures").fetchall()
    check(kept == [(kinds,)], f"the structure is the job's as the server keeps it: {kept}")
    with open(os.path.join(out_dir, "run.json"), encoding="utf-8") as f:
        check(json.load(f).get("structure") == "structure.txt", "run.json names the structure")

    words = words_of(os.path.join(out_dir, "preview.pdf"))
    cells = table_words(words)
    if not check(set(cells) >= {"물건", "가격", "공책", "1500원", "연필", "300원", "(낱개)"},
                 f"the table's words in the preview: {sorted(cells)}"):
        return
    x0 = lambda w: cells[w][1]
    check(max(x0(w) for w in ("가격", "1500원", "300원", "(낱개)")) - min(x0(w) for w in ("가격", "1500원", "300원", "(낱개)")) < 0.5
          and abs(x0("물건") - x0("연필")) < 0.5, f"the cells stay in their columns: {cells}")
    check(cells["물건"][2] < cells["공책"][2] < cells["연필"][2] < cells["(낱개)"][2], "a row a line, the cell's second line below")
    number = next((i for i, w in enumerate(words) if w[0] == "3."), None)
    if check(number is not None, "question 3's number in the preview"):
        after_number = words[number + 1]
        check(abs(after_number[1] - x0("가격")) > 5 and words[number][4] <= cells["물건"][2] + 0.5,
              f"question 3 is no row of the table: its text at {after_number}, the table's second column at {x0('가격')}")
        # Question 3's text names 공책 too: the same word as wide in the table as in the text.
        width = lambda w: w[3] - w[1]
        in_text = next(w for w in words[number:] if w[0] == "공책")
        check(abs(width(cells["공책"]) - width(in_text)) < 0.2,
              f"the table is set at the text's size, not scaled down to a joined paragraph's width: "
              f"{cells['공책']} against {in_text}")

    # The same story without the structure: the cell's second line is a line of its own.
    plain = os.path.join(work, "unstructured", "preview.pdf")
    os.makedirs(os.path.dirname(plain), exist_ok=True)
    got = subprocess.run([build.renderer, "preview", "--story", os.path.join(out_dir, "story-host.txt"),
                          "--documents", os.path.join(out_dir, "documents"), "--out", plain],
                         capture_output=True)
    if check(got.returncode == 0, f"the preview without the structure is made: {got.stdout[-300:]!r}"):
        loose = table_words(words_of(plain))
        check("(낱개)" in loose and "300원" in loose and abs(loose["(낱개)"][1] - loose["300원"][1]) > 5,
              f"without the structure the cell's lines are not stacked in a column: {loose}")


def test_rendered(out_dir, output, story):
    """After\\ holds each placeholder's EPS under its name; the preview holds the story's words and
    numbers and one typeset equation per placeholder; its first page is a PNG; the report ends
    saying how many were rendered and where."""
    names = [m.group(1) + ".eps" for m in PLACEHOLDER.finditer(story)]
    after = os.path.join(out_dir, "documents", "Kelvo Transform", "After")
    eps = sorted(f for f in os.listdir(after) if f.endswith(".eps")) if os.path.isdir(after) else []
    check(eps == sorted(names), f"one EPS per placeholder, named as it names it: {eps} for {names}")
    for name in eps:
        with open(os.path.join(after, name), "rb") as f:
            check(re.match(rb"%!PS-Adobe-\d\.\d EPSF-\d\.\d\n", f.read(40)) is not None, f"{name} is an EPS")
    preview = os.path.join(out_dir, "preview.pdf")
    text = subprocess.run(["pdftotext", "-enc", "UTF-8", preview, "-"], capture_output=True).stdout.decode()
    flat = re.sub(r"\s+", "", text)
    words = WORD.findall(PLACEHOLDER.sub(" ", story.partition("\r\n")[2]))
    missing = [w for w in words if w not in flat]
    check(len(words) >= 2 and not missing, f"the preview holds the story's words and numbers; missing {missing}")
    dests = subprocess.run(["pdfinfo", "-dests", preview], capture_output=True).stdout.decode()
    found = re.findall(r'"kelvo-eqn-(\d+)"', dests)
    check(sorted(map(int, found)) == list(range(1, len(names) + 1)),
          f"one typeset equation per placeholder in the preview: {found}")
    with open(os.path.join(out_dir, "preview-1.png"), "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "preview-1.png is a PNG")
    ending = output.rstrip().splitlines()[-4:]
    run_json = os.path.join(out_dir, "run.json")
    check(len(ending) == 4 and ending[0] == f"✓ {len(names)} of {len(names)} equations rendered"
          and after in ending[1] and preview in ending[2]
          and ending[3].startswith(f"  This run: {run_json} lists its {len(names)} equations"),
          f"the report ends with the count, where, and the run's manifest: {ending}")
    with open(run_json, encoding="utf-8") as f:
        manifest = json.load(f)
    check([e["placeholder"] for e in manifest["equations"]] == [f"<<{n}>>" for n in names]
          and all(os.path.isfile(os.path.join(out_dir, e["eps"])) for e in manifest["equations"]),
          f"run.json names the run's equations and their EPS files: {manifest['equations'][:2]}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_refusals(build, work):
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
        rc, output = run_convert(build, *args, "--out", out_dir)
        check(rc == 1, f"{name}: exit 1 (got {rc})")
        check(message in output, f"{name}: says '{message}':\n{output}")
        if not ran:
            check(not os.path.exists(os.path.join(out_dir, "journal.jsonl")), f"{name}: the host is not started")
            continue
        events = events_of(out_dir)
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
    p.add_argument("--native-build", required=True)
    a = p.parse_args()
    server = os.path.join(a.native_build, "server", "kelvo-server")
    if not os.access(server, os.X_OK):
        print(f"FAIL: the native conversion server is not built at {server} "
              "(./kelvo build builds the native tree before this one)")
        return 1
    work = tempfile.mkdtemp(prefix="kelvo-e2e-")
    try:
        build = with_own_install(a.cross_build, a.native_build, os.path.join(work, "install"))
        hml = os.path.join(work, UPLOAD_NAME)
        shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", FIXTURE), hml)
        reference = reference_answer(build.server, hml, work)
        test_conversion(build, hml, reference, work)
        test_demo(build, work)
        test_refusals(build, work)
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
