"""./kelvo demo and ./kelvo convert: the main job end to end.

Starts the conversion server (or uses the one given), makes a new document
with one empty text frame, drives the headless host under Wine through the
plug-in's panel button, and shows what happened: the host's dialogs, progress
and alerts from its journal, the story with its placeholders, the .tex files,
the saved document, the server's job record and the equations to check;
then saves the embedded pictures beside the document, renders the equations
into After\ and typesets the preview of the converted page (tools/kelvo/after.py).

    python3 -m kelvo [check] demo|convert ARGS

"check" only checks the arguments, the file and the output folder, so that
./kelvo answers a mistake before it builds anything. Exit status: 0 done,
1 failed, 2 bad arguments (./kelvo then prints the command's usage line),
130 interrupted."""

import json
import os
import signal
import sys
import time
from dataclasses import dataclass

from . import ROOT, Failure, after, journal, report, wine
from .build import Build
from .host import batch_arg, run_host
from .outcome import outcome
from .outdir import BATCH, DOCUMENT, RUN, OutputFolder
from .report import S, heading, out, shown_path
from .server import LocalServer, check_address, check_reachable, tail, warnings

CONVERT_BUTTON = "0x197A04"
FRAME = "Text"
SAMPLE = os.path.join(ROOT, "examples", "exam-sample.hml")
LOCALES = ("en_US", "ko_KR")
# The options each command takes, with what their value is.
VALUES = {"--server": "URL", "--out": "DIR", "--locale": "|".join(LOCALES)}
TAKES = {"demo": ("--out", "--locale"), "convert": ("--server", "--out", "--locale")}


class Usage(Failure):
    """Arguments the command does not take."""


class Stop(BaseException):
    """A termination signal: unwinds like Ctrl-C so that the server is stopped."""


@dataclass
class Plan:
    command: str
    hml: str
    label: str
    out: str
    server: str
    locale: str


# --- arguments ------------------------------------------------------------------------------

def parse(command, argv):
    """The options given (name -> value) and the other arguments."""
    opts, rest = {}, []
    args = iter(argv)
    for a in args:
        if a == "--":
            rest += list(args)
            break
        if not a.startswith("-") or a == "-":
            rest.append(a)
            continue
        name, eq, value = a.partition("=")
        if name not in TAKES[command]:
            raise Usage(f"unknown option {name}")
        if name in opts:
            raise Usage(f"{name} is given twice")
        if not eq:
            value = next(args, "")
        if not value:
            raise Usage(f"{name} needs a value ({VALUES[name]})")
        opts[name] = value
    locale = opts.get("--locale")
    if locale is not None and locale not in LOCALES:
        raise Usage(f"--locale is en_US or ko_KR, not '{locale}'")
    return opts, rest


def plan(command, argv):
    """What the command will do, its arguments checked; changes nothing."""
    if command not in TAKES:
        raise Usage(f"unknown command: {command}")
    opts, rest = parse(command, argv)
    if command == "demo":
        if rest:
            raise Usage(f"takes no file (got {' '.join(rest)}); ./kelvo convert FILE converts your own")
        if not os.path.isfile(SAMPLE):
            raise Failure(f"the sample document {SAMPLE} is missing")
        hml, label = SAMPLE, f"{os.path.basename(SAMPLE)}, the sample exam of examples/"
    else:
        if len(rest) != 1:
            raise Usage("which document? give one HWPX, HWP or HML file" if not rest else
                        f"one document at a time, not {len(rest)} ({', '.join(rest)})")
        hml = checked_file(rest[0])
        label = os.path.basename(hml)
    server = opts.get("--server")
    p = Plan(command, hml, label, opts.get("--out", f"kelvo-{command}-output"),
             check_address(server) if server else None, opts.get("--locale"))
    OutputFolder(p.out).check()
    return p


def checked_file(given):
    hml = os.path.abspath(given)
    if not os.path.exists(hml):
        raise Failure(f"{given}: no such file")
    if not os.path.isfile(hml):
        raise Failure(f"{given} is not a file")
    if not os.access(hml, os.R_OK):
        raise Failure(f"{given} cannot be read (permission denied)")
    outside = sorted({ch for ch in hml if not in_cp949(ch)})
    if outside:
        # The plug-in hands file names to Windows in the Korean code page: it could not open this one.
        raise Failure(f"{given}: the path holds characters the Korean code page (949) lacks "
                      f"({' '.join(outside)}), so the plug-in cannot open it; rename the file or copy it elsewhere")
    return hml


def in_cp949(ch):
    try:
        ch.encode("cp949")
        return True
    except UnicodeEncodeError:
        return False


# --- one run --------------------------------------------------------------------------------

def run(build, p):
    """One conversion into the locked output folder; returns the exit status for the user."""
    url = check_reachable(p.server) if p.server else None
    if not url:
        build.check_server()
    build.check_host()
    with OutputFolder(p.out) as folder:
        try:
            folder.moved = folder.set_aside()
            folder.started = time.strftime("%Y%m%d-%H%M%S")
            if url:
                return session(build, p, folder, url, None)
            with LocalServer(build.server, folder.join("server.db"), folder.join("server.log")) as server:
                return session(build, p, folder, server.url, server)
        except (KeyboardInterrupt, Stop):
            say_interrupted(p.command, folder)
            return 130


def session(build, p, folder, url, server):
    out(S.bold(f"Kelvo Transform {p.command}"))
    out(f"   document   {p.label} ({report.size_text(os.path.getsize(p.hml))})")
    out(f"   server     " + (f"kelvo-server at {url}, started for this run (database {shown_path(server.db)})"
                             if server else url))
    out(f"   output     {folder.path}{os.sep}")
    if folder.moved:
        out(f"              the previous run's files moved to {shown_path(folder.moved)}{os.sep}; "
            "documents/ keeps every run's equations")
    out(S.dim("   running the headless host under Wine: open, select the frame, press the convert button..."))
    # The local server's database holds earlier runs' records too: this run's come after these.
    known = (len(server.jobs()), len(server.rejections())) if server else (0, 0)
    code, events = convert_in_host(build, folder, p.hml, url, p.locale)
    story = show_results(events, folder)
    heading(5, "The server's job record")
    show_job_record(server, url, folder, known)
    host_output = folder.join("host-output.txt")
    problem = outcome(code, events, url, (shown_path(host_output), tail(host_output)))
    finish(problem, folder, server)
    job, identity = job_of(build, story)
    show_equations_to_check(url, job, identity)
    manifest = Manifest(p, folder, url, job, story)
    if problem or story is None:
        manifest.write(problem or "no story was printed")
        return 1
    saved = after.save_pictures(folder, url, job, identity, story)
    rendered = after.render(build, folder, story, url, job, identity)
    manifest.write(None if saved and rendered else
                   "the pictures, the structure or the equations did not all go through")
    return 0 if saved and rendered else 1


class Manifest:
    """DIR/run.json: what this run converted and which files of the folder are its own."""

    def __init__(self, p, folder, url, job, story):
        self.p, self.folder, self.url, self.job, self.story = p, folder, url, job, story

    def write(self, problem):
        work = os.path.join("documents", "Kelvo Transform")
        names = report.placeholders(self.story) if self.story else []
        equations = []
        for name in names:
            base = name[:-len(".eps")]
            e = {"placeholder": f"<<{name}>>", "source": os.path.join(work, "Before", base + ".tex")}
            if os.path.isfile(self.folder.join(work, "After", name)):
                e["eps"] = os.path.join(work, "After", name)
            equations.append(e)
        pictures = sorted(os.path.join(after.PICTURES, n) for n in os.listdir(self.folder.join(after.PICTURES))) \
            if os.path.isdir(self.folder.join(after.PICTURES)) else []
        made = {"command": self.p.command, "document": self.p.hml, "started": self.folder.started,
                "finished": time.strftime("%Y%m%d-%H%M%S"), "server": self.url,
                "job": int(self.job) if self.job else None, "outcome": problem or "converted",
                "equations": equations, "pictures": pictures,
                "preview": after.PREVIEW if after.PREVIEW in self.folder.finished else None,
                "structure": after.STRUCTURE if after.STRUCTURE in self.folder.finished else None,
                "files": sorted(self.folder.finished | {RUN})}
        with open(self.folder.join(RUN), "w", encoding="utf-8") as f:
            json.dump(made, f, ensure_ascii=False, indent=2)
            f.write("\n")
        self.folder.finished.add(RUN)
        out(f"  This run: {shown_path(self.folder.join(RUN))} lists its {len(equations)} equations "
            f"(Before\\ and After\\), {len(pictures)} pictures and its files")


def convert_in_host(build, folder, hml, url, locale):
    """The host opens a new document, converts HML into its frame, prints the story and saves.
    Returns the host's exit status and its journal."""
    doc = folder.join(DOCUMENT)
    with open(doc, "w", encoding="utf-8") as f:
        json.dump({"stories": {"s1": ""}, "frames": [{"name": FRAME, "kind": "text", "story": "s1"}]}, f, indent=2)
        f.write("\n")
    w = lambda path: wine.windows_path(path, build.prefix)
    batch = folder.join(BATCH)
    with open(batch, "w", encoding="utf-8") as f:
        f.write(f"# Convert {os.path.basename(hml)} into a new document with one empty text frame\n"
                f"open {batch_arg(w(doc))}\n"
                "panel show\n"
                f"select frames {FRAME}\n"
                f"dialog answer {batch_arg(w(hml))}\n"
                f"press {CONVERT_BUTTON}\n"
                f"print story {FRAME}\n"
                f"save {batch_arg(w(doc))}\n"
                "quit\n")
    journal_file = folder.join("journal.jsonl")
    args = ["--documents", w(folder.join("documents")), "--journal", w(journal_file), "--strict"]
    args += (["--locale", locale] if locale else []) + [w(batch)]
    code = run_host(build, args, cwd=folder.path, stdout=folder.join("host-output.txt"),
                    env=dict(os.environ, KELVO_SERVER_ADDRESS=url))
    folder.finished |= {"documents", DOCUMENT, "journal.jsonl", "host-output.txt"}
    return code, journal.read(journal_file)


def show_results(events, folder):
    """Sections 1 to 4 of the report; returns the story printed, or None."""
    heading(1, "What the host showed")
    report.show_events(events)
    story = journal.last_story(events)
    heading(2, f"The story of frame {FRAME}")
    if story is None:
        out(S.yellow("   no story was printed"))
    names = report.show_story(story, folder.join("story.txt")) if story is not None else []
    folder.finished.add("story.txt")
    heading(3, "Equation files")
    report.show_equation_files(folder.join("documents", "Kelvo Transform", "Before"), names)
    heading(4, "Saved document")
    report.show_document(folder.join(DOCUMENT))
    return story


def show_job_record(server, url, folder, known):
    """The job this run made, and the refusals if it made none; KNOWN: how many jobs and
    refusals the server's database held before the run."""
    if not server:
        out(f"   kept by the server at {url}")
        return
    jobs = server.jobs()[known[0]:]
    if not jobs:
        out(S.yellow("   the server recorded no job"))
        report.show_rejections(server.rejections()[known[1]:])
        return
    report.show_job(jobs[-1])
    with open(folder.join("job.json"), "w", encoding="utf-8") as f:
        json.dump(jobs[-1], f, ensure_ascii=False, indent=2)
        f.write("\n")
    folder.finished.add("job.json")


def finish(problem, folder, server):
    out()
    if problem:
        out(S.red("✗ ") + problem)
        out(f"  Journal, batch and the host's own output: {shown_path(folder.path)}{os.sep}")
        return
    out(S.green("✓ ") + f"Converted. Everything is in {shown_path(folder.path)}{os.sep} "
        "(document.json, documents/Kelvo Transform/Before/*.tex, journal.jsonl, story.txt"
        + (", job.json)" if server else ")"))


def job_of(build, story):
    """The job id the story's status line names and this machine's identity, or empty texts."""
    status = report.split_story(story)[0] if story else None
    job = status.split("/")[0] if status else ""
    return (job, wine.client_identity(build.prefix) or "") if job.isdigit() else ("", "")


def show_equations_to_check(url, job, identity):
    """The translator's warnings for the job, when the server keeps them."""
    if not job or not identity:
        return
    try:
        found = warnings(url, job, identity)
    except Failure as e:
        out(S.yellow(f"  (the equations to check could not be listed: {e})"))
        return
    if found:
        report.show_warnings(found)


def say_interrupted(command, folder):
    partial, removed = folder.interrupted()
    lines = [f"\nkelvo {command}: interrupted"]
    if partial:
        lines.append(f"  partial files in {shown_path(folder.path)}{os.sep}: {', '.join(partial)}")
    if removed:
        lines.append(f"  the unfinished document {DOCUMENT} was removed")
    print("\n".join(lines), file=sys.stderr, flush=True)


# --- entry ----------------------------------------------------------------------------------

def on_signal(signum, frame):
    # Once: a second Ctrl-C must not cut short the stopping of the server.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise KeyboardInterrupt() if signum == signal.SIGINT else Stop()


def main(argv):
    check = argv[:1] == ["check"]
    if check:
        argv = argv[1:]
    if not argv:
        raise Usage("which command? demo or convert")
    p = plan(argv[0], argv[1:])
    return 0 if check else run(Build.from_env(), p)


def entry():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    argv = sys.argv[1:]
    command = (argv[1:2] if argv[:1] == ["check"] else argv[:1]) or [""]
    prog = f"kelvo {command[0]}".strip()
    try:
        sys.exit(main(argv))
    except Usage as e:
        print(f"{prog}: {e}", file=sys.stderr)
        sys.exit(2)
    except Failure as e:
        print(f"{prog}: {e}", file=sys.stderr)
        sys.exit(1)
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say, and the server is already stopped.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
    except OSError as e:
        # A folder or file the system refuses (no permission, disk full): said plainly, not as a traceback.
        print(f"{prog}: {e.filename or ''}{': ' if e.filename else ''}{e.strerror or e}", file=sys.stderr)
        sys.exit(1)
    except (KeyboardInterrupt, Stop):
        print(f"\n{prog}: interrupted", file=sys.stderr)
        sys.exit(130)
