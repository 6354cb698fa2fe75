#!/usr/bin/env python3
"""seeds.py CORPUS_DIR OUT_DIR: fuzz seeds from the HWPX corpus, in both of
the fuzz input's forms (HwpxFuzzInput.h): parts split at NUL, and whole
packages. Parts longer than 64 KiB are cut there."""
import os
import sys
import zipfile

corpus, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
for name in sorted(os.listdir(corpus)):
    path = os.path.join(corpus, name)
    if not name.endswith(".hwpx"):
        continue
    with open(path, "rb") as f:
        whole = f.read()
    if len(whole) <= 1 << 16:
        with open(os.path.join(out, name + ".zip"), "wb") as f:
            f.write(b"\x01" + whole)
    try:
        z = zipfile.ZipFile(path)
        parts = [z.read(p) if p in z.namelist() else b""
                 for p in ("Contents/section0.xml", "Contents/header.xml")]
    except (zipfile.BadZipFile, KeyError):
        continue
    with open(os.path.join(out, name + ".parts"), "wb") as f:
        f.write(b"\x00" + b"\x00".join(p[:1 << 16].replace(b"\x00", b"") for p in parts))
