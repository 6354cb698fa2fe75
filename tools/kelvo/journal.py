"""The host's journal (one JSON event a line) and what its alerts say.

An alert is matched by its string key: the journal's "key" field where the
host writes it, else the key whose text in one of the plug-in's string tables
is the text shown. Computed texts (the server's answers) have no key."""

import functools
import json
import os

from . import ROOT

COMPLETE = "0x197a00kCompleteConversionKey"
CONNECTION_FAILED = "0x197a00kConnectionFailedKey"
LOCALES = ("en_US", "ko_KR")


def read(path, strict=False):
    """The events of a journal file, [] when there is none. A line cut short by
    an interrupted host is passed over, or raises ValueError when strict."""
    events = []
    try:
        f = open(path, encoding="utf-8", errors="strict" if strict else "replace")
    except FileNotFoundError:
        return events
    with f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                events.append(json.loads(line))
            except ValueError as e:
                if strict:
                    raise ValueError(f"{path}:{number}: not a JSON event ({e}): {line.strip()!r}")
    return events


def of_kind(events, kind):
    return [e for e in events if e.get("event") == kind]


def shown(text):
    """A text as the host shows it, for comparing: line breaks made alike, no outer blanks."""
    return text.replace("\r\n", "\n").replace("\r", "\n").strip()


@functools.lru_cache(maxsize=None)
def string_table(locale):
    """key -> text of one of the plug-in's string tables."""
    table = {}
    with open(os.path.join(ROOT, "resources", f"strings.{locale}.txt"), encoding="utf-8") as f:
        for line in f:
            key, sep, text = line.partition("=")
            if sep and not line.lstrip().startswith("#"):
                table[key.strip()] = shown(text.strip().replace("\\n", "\n"))
    return table


def key_of(alert):
    """The string key of an alert event, or None for a computed text."""
    if "key" in alert:
        return alert["key"]
    text = shown(alert.get("text", ""))
    for locale in LOCALES:
        for key, value in string_table(locale).items():
            if value == text:
                return key
    return None


def alerts(events):
    """(key, text) of each alert, in the order shown."""
    return [(key_of(e), shown(e.get("text", ""))) for e in of_kind(events, "alert")]


def last_story(events):
    """The text of the last story printed, or None."""
    stories = of_kind(events, "story")
    return stories[-1].get("text", "") if stories else None
