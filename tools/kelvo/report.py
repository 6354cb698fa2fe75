"""The terminal report of a run: what the host showed, the story, the equation
files, the saved document, the server's job record and the equations to check."""

import json
import os
import re
import shutil
import sys
import unicodedata


class Style:
    def __init__(self, enabled):
        self.enabled = enabled

    def _wrap(self, code, text):
        return f"\033[{code}m{text}\033[0m" if self.enabled else text

    def bold(self, t): return self._wrap("1", t)
    def dim(self, t): return self._wrap("2", t)
    def red(self, t): return self._wrap("31", t)
    def green(self, t): return self._wrap("32", t)
    def yellow(self, t): return self._wrap("33", t)
    def cyan(self, t): return self._wrap("36", t)


S = Style(sys.stdout.isatty() and os.environ.get("NO_COLOR") is None and os.environ.get("TERM") != "dumb")

# An equation placeholder the plug-in leaves in the story, "<<name>>".
PLACEHOLDER = re.compile(r"<<(.*?)>>", re.S)


def out(line=""):
    print(line, flush=True)


def width(text):
    """Columns a text takes: Hangul and other wide characters take two."""
    n = 0
    for ch in text:
        if unicodedata.combining(ch):
            continue
        n += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return n


def heading(n, title):
    out()
    out(S.bold(f"{n}. {title}"))


def box(lines, footer):
    inner = max([width(l) for l in lines] + [width(footer)]) + 2
    out("   ┌" + "─" * inner + "┐")
    for l in lines:
        out("   │ " + l + " " * (inner - 1 - width(l)) + "│")
    out("   │" + " " * (inner - 1 - width(footer)) + footer + " │")
    out("   └" + "─" * inner + "┘")


def bar(value, lo, hi, cells=24):
    span = hi - lo
    frac = 1.0 if span <= 0 else max(0.0, min(1.0, (value - lo) / span))
    full = int(round(frac * cells))
    return "█" * full + "░" * (cells - full)


def size_text(n):
    if n < 1024:
        return f"{n} bytes"
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KB"
    return f"{n / 1024 / 1024:.1f} MB"


def shown_path(path):
    """A path as short as it can be while still found from here."""
    rel = os.path.relpath(path)
    return rel if not rel.startswith("..") and len(rel) < len(path) else path


def visible(text):
    """Control characters of a story line made visible without breaking the layout."""
    return text.replace("\t", S.dim("⇥") + " ")


def placeholders(text):
    return PLACEHOLDER.findall(text)


def highlight(text):
    return PLACEHOLDER.sub(lambda m: S.cyan(m.group(0)), text)


def show_events(events):
    """Dialogs, progress bars and alerts in the order the host showed them; a bar
    stands where it opened, indented inside the bar that was open around it."""
    lines = []   # strings, or ("bar", id) for a bar whose final state fills the place, or ("alert", event)
    bars = {}
    open_bars = []
    for e in events:
        kind = e.get("event")
        if kind == "dialog":
            filters = ", ".join(f.get("name", "") if isinstance(f, dict) else str(f) for f in e.get("filters") or [])
            answer = e.get("answer")
            lines.append(f"   {S.dim('dialog')}    {e.get('title', '')} [{filters}] → "
                         + (answer if answer else S.yellow("cancelled")))
        elif kind == "progress":
            track_bar(e, bars, open_bars, lines)
        elif kind == "alert":
            lines.append(("alert", e))
        elif kind == "script":
            lines.append(f"   {S.dim('script')}    {e.get('path', '')} (accepted: {e.get('accepted')})")
        elif kind == "error":
            lines.append(f"   {S.red('batch')}     line {e.get('line')}: {e.get('message', '')}")
    for item in lines:
        if isinstance(item, str):
            out(item)
        elif item[0] == "alert":
            show_alert(item[1])
        else:
            show_bar(bars[item[1]])


def track_bar(e, bars, open_bars, lines):
    key = e.get("bar", e.get("title"))
    if key not in bars or e.get("phase") == "open":
        bars[key] = {"depth": len(open_bars), "closed": False}
        open_bars.append(key)
        lines.append(("bar", key))
    bars[key].update({k: v for k, v in e.items() if v is not None})
    if e.get("phase") == "close":
        bars[key]["closed"] = True
        if key in open_bars:
            open_bars.remove(key)


def show_alert(e):
    text = e.get("text", "").replace("\r\n", "\n").replace("\r", "\n")
    box(text.split("\n"), "  ".join(f"[{b}]" for b in e.get("buttons") or ["OK"]))


def show_bar(b):
    lo, hi, v = b.get("min", 0) or 0, b.get("max", 0) or 0, b.get("value", 0) or 0
    pad = "  " * b["depth"]
    label = b.get("title", "") + (" · " + b["text"] if b.get("text") else "")
    state = "" if b["closed"] else S.yellow("  (never closed)")
    out(f"   {S.dim('progress')}  {pad}{label}")
    out(f"             {pad}{bar(v, lo, hi)} {v}/{hi}{state}")


def split_story(text):
    """The answer's status line the plug-in copies into the story (ended by CR LF), or None,
    and the story's paragraphs."""
    status = None
    if "\r\n" in text and "\r" not in text[:text.index("\r\n")]:
        status, text = text.split("\r\n", 1)
    paragraphs = text.split("\r")
    if paragraphs and paragraphs[-1] == "":
        paragraphs.pop()
    return status, paragraphs


def show_story(text, story_file, limit=40):
    names = placeholders(text)
    with open(story_file, "w", encoding="utf-8", newline="") as f:
        f.write(text.replace("\r\n", "\n").replace("\r", "\n"))
    status, paragraphs = split_story(text)
    out(f"   {len(text)} characters, {len(paragraphs)} paragraphs, {len(names)} equation placeholders")
    if status is not None:
        out(S.dim("   │ " + status + "   ← the answer's status line, kept by the plug-in"))
    lines = [("   │ " if k == 0 else "   ┆ ", line) for p in paragraphs for k, line in enumerate(p.split("\n"))]
    shown = i = 0
    while i < len(lines) and shown < limit:
        run = 0
        while i + run < len(lines) and lines[i + run][1] == "":
            run += 1
        if run > 2:  # a run of empty paragraphs takes one line
            out(S.dim(f"   │ ({run} empty lines)"))
            i += run
        else:
            gutter, line = lines[i]
            out(S.dim(gutter) + highlight(visible(line)))
            i += 1
        shown += 1
    rest = len(lines) - i
    if rest > 0:
        out(S.dim(f"   … {rest} more lines: the whole story is in {shown_path(story_file)}"))
    return names


def read_tex(path):
    """A .tex file as the platform (CP949) bytes the plug-in wrote: its text and whether it ends in CR LF."""
    with open(path, "rb") as f:
        data = f.read()
    crlf = data.endswith(b"\r\n")
    return (data[:-2] if crlf else data).decode("cp949", "replace"), crlf, len(data)


def show_equation_files(folder, names, limit=12):
    """The .tex file of each placeholder."""
    found = []
    for name in names:
        path = os.path.join(folder, (name[:-4] if name.endswith(".eps") else name) + ".tex")
        if os.path.exists(path):
            found.append(path)
    others = sorted(set(os.listdir(folder)) - {os.path.basename(p) for p in found}) if os.path.isdir(folder) else []
    out(f"   {len(found)} files in {shown_path(folder)}{os.sep}")
    for i, path in enumerate(found):
        if i == limit:
            out(S.dim(f"   … and {len(found) - limit} more"))
            break
        tex, crlf, size = read_tex(path)
        ending = "CR LF" if crlf else S.yellow("no CR LF")
        out(f"   {os.path.basename(path)}  {S.dim(f'({size} bytes, CP949, {ending})')}")
        out(f"      {S.green(tex)}")
    missing = len(names) - len(found)
    if missing:
        out(S.yellow(f"   {missing} placeholders have no .tex file"))
    if others:
        out(S.dim(f"   also there: {', '.join(others[:5])}{' …' if len(others) > 5 else ''}"))
    return found


def show_document(path):
    try:
        with open(path, encoding="utf-8") as f:
            saved = json.load(f)
    except (OSError, ValueError) as e:
        out(S.yellow(f"   {path} cannot be read back: {e}"))
        return
    stories = saved.get("stories", {})
    out(f"   {path}")
    for fr in saved.get("frames", []):
        story = stories.get(fr.get("story"), "") if fr.get("kind") == "text" else None
        what = f"{len(story)} characters in story {fr.get('story')}" if story is not None else fr.get("kind", "")
        out(S.dim(f"   frame {fr.get('name')}: {what}"))


def show_job(job):
    rows = [("job", job.get("id")), ("identity", job.get("identity")), ("file", job.get("file_name")),
            ("uploaded as", job.get("file_path")), ("size", f"{job.get('size')} bytes"),
            ("equations", job.get("equations")), ("warnings", job.get("warnings", "-")),
            ("received", job.get("created_at")),
            ("completed", job.get("completed_at") or S.yellow("no completion notice")),
            ("end message", repr(job.get("end_message")) if job.get("end_message") is not None else "-")]
    for k, v in rows:
        out(f"   {k:<12} {v}")


def show_rejections(rejections):
    for r in rejections:
        out(f"   refused      {r['endpoint']}: HTTP {r['status']}, {r['reason']}")


def has_hangul(text):
    return any("\uac00" <= ch <= "\ud7a3" for ch in text)


def split_warning(message):
    """A translator warning's Korean text and the English reason in parentheses at its end
    (which may hold parentheses of its own); the whole message and "" when it is not so made."""
    if message.endswith(")"):
        depth = 0
        for i in range(len(message) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(message[i], 0)
            if depth == 0:
                korean = message[:i].rstrip()
                if has_hangul(korean):
                    return korean, message[i:]
                break
    return message, ""


def wrapped(text, columns):
    """TEXT broken at its spaces into lines of at most COLUMNS columns; a longer word stands alone."""
    lines, line = [], ""
    for word in text.split():
        if line and width(line) + 1 + width(word) > columns:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return lines + [line]


def show_why(message, pad, columns):
    """A warning's why under its label: the Korean, then the English reason on lines of its own."""
    under = pad + " " * 8
    korean, english = split_warning(str(message))
    room = max(40, columns - 1 - len(under))
    why = wrapped(korean, room)
    out(f"{pad}{S.dim('why')}     {why[0]}")
    for line in why[1:]:
        out(under + line)
    for line in wrapped(english, room) if english else []:
        out(under + S.dim(line))


def show_warnings(found):
    """What the job's warnings say to check: the document's own first (equation 0: a
    paragraph that lost characters, a picture without a usable image), then the equations
    the translator warned about: number, script, TeX and why. The why is the Korean for
    the layout artist, then the English reason on lines of its own, both kept within the
    terminal's width under their label."""
    columns = shutil.get_terminal_size().columns
    document = [w for w in found if not w.get("equation")]
    found = [w for w in found if w.get("equation")]
    if document:
        out()
        out(S.bold(S.yellow(f"In the document, to check ({len(document)})")))
        for w in document:
            show_why(w.get("message", ""), "   ", columns)
    if not found:
        return
    out()
    out(S.bold(S.yellow(f"Equations to check ({len(found)})")))
    for w in found:
        number = f"#{w.get('equation')}"
        pad = "   " + " " * len(number) + "  "
        out(f"   {S.bold(number)}  {S.dim('script')}  {w.get('script', '')}")
        out(f"{pad}{S.dim('TeX')}     {S.green(w.get('tex', ''))}")
        show_why(w.get("message", ""), pad, columns)
