#!/usr/bin/env python3
"""Runs one batch through headless-host.exe under Wine and checks the result.

The host runs in a fresh application folder (headless-host.exe, host.dll and
the --file copies) with a fresh documents folder, a journal and --strict.

In the batch and the expect file these are replaced first:
  ${APP}   the application folder      ${DOCS}  the documents folder
  ${TMP}   the test's own folder       ${HERE}  the folder of the batch file
each as a Windows path (Z:\\...); inside JSON lines, JSON-escaped.

The expect file, one directive a line ('#' lines are comments):
  exit N            the exit code (default 0)
  options ARGS...   more host options (--no-documents drops the default
                    --documents; nostrict drops --strict)
  stdin             hand the batch over on standard input, not by name
  only KIND...      for these event kinds the journal holds exactly the
                    expected events of that kind, in order
  stdout TEXT       standard output contains TEXT (stderr: the same)
  exists PATH / missing PATH   a file there after the run
  {json}            an expected event: the journal has events with these
                    fields (others may be there too), in this order
"""
import argparse
import json
import os
import shlex
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kelvo import journal, wine  # noqa: E402
from kelvo.build import Build  # noqa: E402
from kelvo.host import run_host  # noqa: E402


def read_output(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").replace("\r\n", "\n")


def substitute(text, names, in_json):
    for key, value in names.items():
        text = text.replace("${" + key + "}", json.dumps(value)[1:-1] if in_json else value)
    return text


def matches(expected, event):
    return all(k in event and event[k] == v for k, v in expected.items())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--host-dll", required=True)
    ap.add_argument("--batch", required=True)
    ap.add_argument("--expect", required=True)
    ap.add_argument("--file", action="append", default=[])
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="kelvo-host-\ud55c-")
    app, docs = os.path.join(tmp, "app"), os.path.join(tmp, "docs")
    os.makedirs(app)
    os.makedirs(docs)
    shutil.copy(a.host, os.path.join(app, "headless-host.exe"))
    shutil.copy(a.host_dll, app)
    for mapping in a.file:
        dest, _, src = mapping.partition("=")
        target = os.path.join(app, dest)
        if not src:
            os.makedirs(target, exist_ok=True)
            continue
        if dest.endswith("/"):
            target = os.path.join(target, os.path.basename(src))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(src, target)

    # The Wine runner lies in the Windows tree, beside its prefix; the host runs from its own folder.
    build = Build(os.path.dirname(os.path.abspath(a.wine)), None, app)
    win = lambda path: wine.windows_path(path, build.prefix)
    names = {"APP": win(app), "DOCS": win(docs), "TMP": win(tmp), "HERE": win(os.path.dirname(a.batch))}
    with open(a.batch, encoding="utf-8") as f:
        batch = substitute(f.read(), names, False)
    batch_file = os.path.join(tmp, "batch.txt")
    with open(batch_file, "w", encoding="utf-8") as f:
        f.write(batch)

    want_exit, options, only, expected, out_has, err_has, exists, missing = 0, [], set(), [], [], [], [], []
    strict, on_stdin = True, False
    with open(a.expect, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("{"):
                expected.append(json.loads(substitute(line, names, True)))
                continue
            word, _, rest = line.partition(" ")
            rest = substitute(rest, names, False)
            if word == "exit":
                want_exit = int(rest)
            elif word == "options":
                options += shlex.split(rest)
            elif word == "nostrict":
                strict = False
            elif word == "stdin":
                on_stdin = True
            elif word == "only":
                only |= set(rest.split())
            elif word == "stdout":
                out_has.append(rest)
            elif word == "stderr":
                err_has.append(rest)
            elif word == "exists":
                exists.append(rest)
            elif word == "missing":
                missing.append(rest)
            else:
                sys.exit(f"{a.expect}:{number}: unknown directive {word!r}")

    journal_file = os.path.join(tmp, "journal.jsonl")
    args = ["--journal", win(journal_file)]
    if strict:
        args.append("--strict")
    if "--no-documents" not in options and "--documents" not in options:
        args += ["--documents", win(docs)]
    args += options + ([] if on_stdin else [win(batch_file)])
    out_file, err_file = os.path.join(tmp, "stdout.txt"), os.path.join(tmp, "stderr.txt")
    with open(batch_file, "rb") as given:
        code = run_host(build, args, cwd=tmp, stdout=out_file, stderr=err_file,
                        stdin=given if on_stdin else None, timeout=110)
    stdout, stderr = read_output(out_file), read_output(err_file)
    events = journal.read(journal_file, strict=True)

    problems = []
    if code != want_exit:
        problems.append(f"exit code {code}, expected {want_exit}")
    at = 0
    for e in expected:
        while at < len(events) and not matches(e, events[at]):
            at += 1
        if at == len(events):
            problems.append("no event (in order) like " + json.dumps(e, ensure_ascii=False))
            break
        at += 1
    for kind in sorted(only):
        got = [e for e in events if e.get("event") == kind]
        want = [e for e in expected if e.get("event") == kind]
        if len(got) != len(want) or not all(matches(w, g) for w, g in zip(want, got)):
            problems.append(f"the {kind} events differ: expected {len(want)}, got {len(got)}")
    problems += [f"stdout lacks {t!r}" for t in out_has if t not in stdout]
    problems += [f"stderr lacks {t!r}" for t in err_has if t not in stderr]
    problems += [f"no file {p}" for p in exists if not os.path.exists(wine.unix_path(p))]
    problems += [f"file {p} should not exist" for p in missing if os.path.exists(wine.unix_path(p))]

    if problems:
        print("FAILED: " + "\n        ".join(problems))
        print("--- journal"), [print(json.dumps(e, ensure_ascii=False)) for e in events]
        print("--- stdout\n" + stdout + "--- stderr\n" + stderr)
        print("(kept " + tmp + ")")
        return 1
    if not os.environ.get("KELVO_KEEP_TEST_DIR"):
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
