"""What follows a completed conversion: the embedded pictures fetched from the
server beside the document, the equations of Before\\ rendered into After\\ and
the preview of the converted page, its tables told from the other paragraphs
by the job's structure. Each step says what it left, and a step
that fails says so after the conversion's own verdict: the result is whether
everything went through."""

import json
import os
import re
import subprocess

from . import Failure
from .report import S, heading, out, placeholders, shown_path
from .server import picture, structure, tail

# A picture placeholder of the story: "[그림 n: n.ext]" embedded, "[그림 n]" linked.
PICTURE = re.compile(r"\[그림 (\d+)(?:: ([^\]\r\n]*))?\]")
# The file name of an embedded picture, as the server makes it: it becomes a URL and a
# path here, so nothing else passes.
PICTURE_NAME = re.compile(r"\d{1,9}\.[a-z0-9]{1,8}")
PICTURES = "pictures"
HOST_STORY = "story-host.txt"
STRUCTURE = "structure.txt"
NOT_TOLD = "the preview does not tell table rows from paragraphs aligned by TABs"
PREVIEW = "preview.pdf"
RENDER_LOG = "render.log"
# A generous bound for rendering a document's equations and its preview; they take seconds.
RENDER_TIMEOUT = 600


def save_pictures(folder, url, job, identity, story):
    """Saves each embedded picture the story places into pictures/; True unless one failed."""
    found = PICTURE.findall(story)
    heading(6, "Pictures")
    if not found:
        out("   the story places no picture")
        return True
    linked = [n for n, name in found if not name]
    if linked:
        out(f"   not embedded (linked in the document, so the server has no data): "
            + ", ".join(f"[그림 {n}]" for n in linked))
    embedded = [name for _, name in found if name]
    if not embedded:
        return True
    if not job:
        out(S.yellow(f"   {len(embedded)} embedded pictures not fetched: the story's status line names no job"))
        return False
    return fetch_pictures(folder, url, job, identity, embedded)


def fetch_pictures(folder, url, job, identity, names):
    os.makedirs(folder.join(PICTURES), exist_ok=True)
    saved, ok = 0, True
    for name in names:
        if not PICTURE_NAME.fullmatch(name):
            out(S.red(f"   ✗ [{name}] is not a picture file name; not fetched"))
            ok = False
            continue
        try:
            data = picture(url, job, name, identity)
        except Failure as e:
            out(S.red(f"   ✗ {name}: {e}"))
            ok = False
            continue
        if data is None and not saved:
            out(S.yellow(f"   this server does not serve pictures (GET /jobs/{job}/pictures/{name} "
                         f"answers 404): {len(names)} embedded pictures not saved"))
            break
        if data is None:
            out(S.red(f"   ✗ {name}: the server has no such picture of job {job} (HTTP 404)"))
            ok = False
            continue
        with open(folder.join(PICTURES, name), "wb") as f:
            f.write(data)
        saved += 1
    folder.finished.add(PICTURES)
    if saved:
        out(f"   {saved} of {len(names)} embedded pictures saved in {shown_path(folder.join(PICTURES))}{os.sep}")
    return ok


def render(build, folder, story, url=None, job="", identity=""):
    """Renders Before\\ into After\\ and the story into preview.pdf and preview-1.png, its table
    rows as the job's structure on the server at URL gives them; True when the structure was
    there or the server keeps none, every equation rendered and both files were made."""
    heading(7, "Equations and the preview")
    kinds, told = save_structure(folder, url, job, identity, story)
    # The renderer gets the story as the host holds it: CR ends a paragraph, LF breaks a line.
    story_file = folder.join(HOST_STORY)
    with open(story_file, "w", encoding="utf-8", newline="") as f:
        f.write(story)
    folder.finished.add(HOST_STORY)
    documents = folder.join("documents")
    after = os.path.join(documents, "Kelvo Transform", "After")
    try:
        run_renderer(build, folder, story_file, documents, kinds)
    except Failure as e:
        return failed(f"rendering the equations failed: {e}")
    names = placeholders(story)
    rendered, refused = tally(after, names)
    for name, error in refused:
        out(S.red(f"   TeX refused {name}: {error}"))
    missing = len(names) - len(rendered) - len(refused)
    out()
    if refused or missing:
        out(S.red("✗ ") + f"{len(rendered)} of {len(names)} equations rendered: {len(refused)} refused by TeX"
            + (f", {missing} without a source or an entry in equations.json" if missing else "")
            + "; the preview shows them as text")
    else:
        out(S.green("✓ ") + f"{len(rendered)} of {len(names)} equations rendered")
    out(f"  After\\     {shown_path(after)}{os.sep} (one EPS per placeholder, their measures in equations.json)")
    out(f"  preview    {shown_path(folder.join(PREVIEW))}, first page {shown_path(folder.join('preview-1.png'))}")
    if refused or missing or not told:
        completed()
        return False
    return True


def story_paragraphs(story):
    """How many paragraphs the preview finds in the story: CR or CR LF ends one, LF alone does not."""
    paragraphs = story.replace("\r\n", "\r").split("\r")
    return len(paragraphs) - (paragraphs[-1] == "")


def save_structure(folder, url, job, identity, story):
    """Fetches the job's structure into structure.txt when it fits the story. Returns the file
    (None when the preview goes without) and False when the server failed or sent one that
    does not fit."""
    if not url or not job or not identity:
        why = "the story's status line names no job" if not job else "no server or identity to ask"
        out(S.yellow(f"   no structure fetched ({why}): {NOT_TOLD}"))
        return None, True
    try:
        kinds = structure(url, job, identity)
    except Failure as e:
        out(S.red(f"   ✗ {e}; {NOT_TOLD}"))
        return None, False
    if kinds is None:
        out(S.yellow(f"   this server keeps no structure for job {job} (GET /jobs/{job}/structure answers 404): "
                     + NOT_TOLD))
        return None, True
    paragraphs = story_paragraphs(story)
    if len(kinds) != paragraphs:
        out(S.red(f"   ✗ the structure of job {job} gives {len(kinds)} paragraphs, the story holds {paragraphs}: "
                  f"not used; {NOT_TOLD}"))
        return None, False
    path = folder.join(STRUCTURE)
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(kinds + "\n")
    folder.finished.add(STRUCTURE)
    rows = kinds.count("r")
    out(f"   structure  {len(kinds)} paragraphs, {rows} of them table rows ({shown_path(path)})")
    return path, True


def run_renderer(build, folder, story_file, documents, kinds=None):
    build.check_renderer()
    preview = folder.join(PREVIEW)
    log = folder.join(RENDER_LOG)
    told = ["--structure", kinds] if kinds else []
    with open(log, "wb") as f:
        try:
            got = subprocess.run([build.renderer, "preview", "--story", story_file, "--documents", documents,
                                  "--out", preview, *told], stdin=subprocess.DEVNULL, stdout=f,
                                 stderr=subprocess.STDOUT, timeout=RENDER_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the renderer did not end within {RENDER_TIMEOUT} s (its output: {shown_path(log)})")
    folder.finished.add(RENDER_LOG)
    if got.returncode != 0:
        raise Failure(f"the renderer ended with exit {got.returncode}:\n" + tail(log, 8))
    for made in (preview, folder.join("preview-1.png")):
        if not os.path.isfile(made):
            raise Failure(f"the renderer made no {os.path.basename(made)}:\n" + tail(log, 8))
    folder.finished |= {PREVIEW, "preview-1.png"}


def tally(after, names):
    """The placeholders whose EPS is in After\\, and (name, TeX's error) of the refused ones."""
    try:
        with open(os.path.join(after, "equations.json"), encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError):
        entries = {}
    rendered = [n for n in names if os.path.isfile(os.path.join(after, n))]
    refused = [(n, entries[n].get("error")) for n in names
               if n not in rendered and isinstance(entries.get(n), dict) and entries[n].get("error")]
    return rendered, refused


def failed(message):
    out()
    out(S.red("✗ ") + message)
    completed()
    return False


def completed():
    out("  The conversion itself completed: the story is in the document and the equations' TeX in Before\\.")

