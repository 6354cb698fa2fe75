#!/usr/bin/env python3
"""seeds.py CORPUS_DIR OUT_DIR: fuzz seeds in both of the fuzz input's forms
(HwpxFuzzInput.h): parts split at NUL, and whole packages. From the HWPX
corpus the packages and parts of at most 64 KiB, and a few small sections
written here (numbering, a table, notes, an equation, a picture)."""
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
    parts = [p if len(p) <= 1 << 16 else b"" for p in parts]
    if parts[0]:
        with open(os.path.join(out, name + ".parts"), "wb") as f:
            f.write(b"\x00" + b"\x00".join(p.replace(b"\x00", b"") for p in parts))

NS = b'xmlns:hs="urn:s" xmlns:hp="urn:p" xmlns:hc="urn:c" xmlns:hh="urn:h"'
HEADER = (b'<hh:head ' + NS + b'><hh:refList><hh:numberings><hh:numbering id="1" start="0">'
          b'<hh:paraHead start="1" level="1" numFormat="DIGIT">^1.</hh:paraHead>'
          b'<hh:paraHead start="1" level="2" numFormat="HANGUL_SYLLABLE">^1.^2)</hh:paraHead>'
          b'</hh:numbering></hh:numberings><hh:bullets><hh:bullet id="1" char="*"/></hh:bullets>'
          b'<hh:paraProperties><hh:paraPr id="1"><hh:heading type="NUMBER" idRef="1" level="0"/>'
          b'</hh:paraPr><hh:paraPr id="2"><hp:switch><hp:case><hh:heading type="BULLET" idRef="1" '
          b'level="1"/></hp:case><hp:default/></hp:switch></hh:paraPr></hh:paraProperties>'
          b'</hh:refList></hh:head>')
RUN = b'<hp:p paraPrIDRef="%d"><hp:run>%s</hp:run></hp:p>'
BODIES = [
    RUN % (1, b'<hp:secPr outlineShapeIDRef="1"/><hp:t>a<hp:tab/>b<hp:lineBreak/>c</hp:t>') +
    RUN % (2, b'<hp:t>d</hp:t>'),
    RUN % (0, b'<hp:tbl><hp:tr><hp:tc><hp:subList>' + RUN % (1, b'<hp:t>x</hp:t>') +
           b'</hp:subList></hp:tc><hp:tc>' + RUN % (0, b'<hp:t>y</hp:t>') + b'</hp:tc></hp:tr></hp:tbl>'),
    RUN % (0, b'<hp:t>n</hp:t><hp:ctrl><hp:footNote><hp:subList>' + RUN % (0, b'<hp:ctrl><hp:autoNum '
           b'num="1" numType="FOOTNOTE"/></hp:ctrl><hp:t>f</hp:t>') + b'</hp:subList></hp:footNote>'
           b'<hp:endNote><hp:subList>' + RUN % (0, b'<hp:t>e</hp:t>') + b'</hp:subList></hp:endNote></hp:ctrl>'),
    RUN % (0, b'<hp:equation><hp:shapeComment>c</hp:shapeComment><hp:script>a over b $ x</hp:script>'
           b'</hp:equation><hp:pic><hc:img binaryItemIDRef="image1"/></hp:pic><hp:t>$5</hp:t>'),
]
for i, body in enumerate(BODIES):
    with open(os.path.join(out, "small-%d.parts" % i), "wb") as f:
        f.write(b"\x00<hs:sec " + NS + b">" + body + b"</hs:sec>\x00" + HEADER + b"\x00\x00\x89PNG")
