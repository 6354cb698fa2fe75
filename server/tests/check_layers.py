#!/usr/bin/env python3
"""The server's include graph by layer, and a failure for any include that
runs back up: transport knows nothing of ours but core, documents only the equation
translator and the UTF-8/JSON library (text), store the documents, service
all of them and the renderer; every layer may use the ground floor (core:
how failure travels).

usage: check_layers.py SERVER-DIR   (prints the graph; exit 1 on a wrong-way include)
"""
import re
import sys
from pathlib import Path

# What each layer may include besides itself.
ALLOWED = {
    "transport": {"core"},
    "documents": {"core", "eqn", "text"},
    "store": {"core", "documents"},
    "service": {"core", "transport", "documents", "store", "eqn", "render", "text"},
}
# Includes with a folder name ("eqn/Translate.h") belong to that library.
LIBRARIES = {"core", "eqn", "render", "text"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = Path(argv[1])
    owner = {}  # header name -> layer
    files = []
    for layer in ALLOWED:
        folder = root / layer
        if not folder.is_dir():
            print(f"check_layers: no folder {folder}", file=sys.stderr)
            return 2
        # A layer's subfolders are its own (documents/hwpx/): their files are
        # included by name from beside them, by "hwpx/Name.h" from the layer.
        for f in sorted(folder.rglob("*")):
            if f.suffix in (".h", ".cpp"):
                files.append((layer, f))
                owner[f.name] = layer
                owner[f.relative_to(folder).as_posix()] = layer
    edges = {}
    wrong = []
    for layer, f in files:
        for name in INCLUDE.findall(f.read_text(encoding="utf-8")):
            first = name.split("/")[0]
            target = first if "/" in name and first in LIBRARIES else owner.get(name)
            if target is None:
                wrong.append(f"{f.relative_to(root)} includes \"{name}\", which no layer holds")
                continue
            if target == layer:
                continue
            edges.setdefault((layer, target), []).append(f"{f.name} -> {name}")
            if target not in ALLOWED[layer]:
                may = ", ".join(sorted(ALLOWED[layer])) or "nothing of ours"
                wrong.append(f"{layer}/{f.name} includes \"{name}\" of {target}; "
                             f"{layer} may include: {may}")
    for (a, b), uses in sorted(edges.items()):
        uses = sorted(set(uses))
        print(f"{a} -> {b}: {len(uses)} ({', '.join(uses)})")
    for w in wrong:
        print("wrong way: " + w)
    if wrong:
        return 1
    print(f"{len(files)} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
