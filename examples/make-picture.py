#!/usr/bin/env python3
"""Draws the sample exam's picture (a right triangle, legs 3 and 4, the
hypotenuse x) with Ghostscript as a grey PNG, keeps only the chunks a
picture needs, and writes it into exam-sample.hml as the word processor
embeds one: base64 in TAIL/BINDATASTORAGE/BINDATA Id="1", wrapped at 72
columns, its Size the byte count.

    python3 examples/make-picture.py    (needs gs; rewrites the BINDATA in place)
"""

import base64
import os
import re
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "exam-sample.hml")
DRAWING = b"""
1 setlinejoin 2 setlinewidth
20 20 moveto 140 20 lineto 20 110 lineto closepath stroke
1 setlinewidth 20 32 moveto 32 32 lineto 32 20 lineto stroke
/Helvetica findfont 16 scalefont setfont
76 4 moveto (4) show 6 60 moveto (3) show 86 70 moveto (x) show
showpage
"""


def draw():
    with tempfile.TemporaryDirectory(prefix="kelvo-picture-") as work:
        png = os.path.join(work, "1.png")
        subprocess.run(["gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pnggray",
                        "-dDEVICEWIDTHPOINTS=160", "-dDEVICEHEIGHTPOINTS=120", "-r72",
                        "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4", "-sOutputFile=" + png, "-"],
                       input=DRAWING, check=True)
        with open(png, "rb") as f:
            return f.read()


def essential(png):
    """The PNG without its colour profile and text chunks: the same pixels, a third of the bytes."""
    out, at = png[:8], 8
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        if kind in (b"IHDR", b"IDAT", b"IEND"):
            out += png[at:at + 12 + length]
        at += 12 + length
    return out


def main():
    png = essential(draw())
    data = base64.b64encode(png).decode()
    wrapped = "\n".join(data[i:i + 72] for i in range(0, len(data), 72))
    with open(SAMPLE, encoding="utf-8") as f:
        text = f.read()
    text, n = re.subn(r'<BINDATA Encoding="Base64" Id="1" Size="\d+">[^<]*</BINDATA>',
                      f'<BINDATA Encoding="Base64" Id="1" Size="{len(png)}">{wrapped}</BINDATA>', text)
    if n != 1:
        raise SystemExit(f"{SAMPLE}: no BINDATA Id=\"1\" to fill")
    with open(SAMPLE, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    print(f"{SAMPLE}: picture 1, {len(png)} bytes of PNG")


if __name__ == "__main__":
    main()
