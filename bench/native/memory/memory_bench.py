#!/usr/bin/env python3
"""Peak memory of the conversion server for one large upload, as a ratio of
the upload's size: a document of about 100 MB and one of about 200 MB, each
one embedded picture (random bytes as a JPEG, base64 in the document as HML
stores it) with a paragraph of text. Each size runs on a fresh server
process; its peak resident size (VmHWM) is read after the answer, less what
the idle process held before the upload. Aim: at most 1.5x the upload.
"""

import base64
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tools", "cluster"))
from client import BOUNDARY, form  # noqa: E402

SIZES_MB = [int(v) for v in os.environ.get("KELVO_BENCH_MEMORY_MB", "100 200").split()]


def document(size):
    """An HML document of about SIZE bytes, nearly all of it one picture."""
    picture = b"\xff\xd8\xff\xe0" + os.urandom(size * 3 // 4)
    return (b'<HWPML><HEAD><MAPPINGTABLE><BINDATALIST><BINITEM BinData="1" Format="jpg" Type="Embedding"/>'
            b"</BINDATALIST></MAPPINGTABLE></HEAD><BODY><SECTION><P><TEXT><CHAR>peak memory</CHAR>"
            b'<PICTURE><IMAGE BinItem="1"/></PICTURE></TEXT></P></SECTION></BODY><TAIL><BINDATASTORAGE>'
            b'<BINDATA Encoding="Base64" Id="1">' + base64.b64encode(picture) +
            b"</BINDATA></BINDATASTORAGE></TAIL></HWPML>")


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one(server, folder, size_mb):
    data = document(size_mb << 20)
    body = form([("user_info", b"bench::8", None), ("fileUpload", data, "C:\\big.hml")])
    db, port_file = os.path.join(folder, f"m{size_mb}.db"), os.path.join(folder, f"m{size_mb}.port")
    proc = subprocess.Popen([server, "--port", "0", "--port-file", port_file, "--db", db,
                             "--max-upload", f"{2 * size_mb + 16}M", "--convert-timeout", "600"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(port_file):
            if proc.poll() is not None:
                raise RuntimeError(f"the server stopped at once (exit {proc.returncode})")
            time.sleep(0.05)
        port = int(open(port_file).read().strip())
        idle = peak_kb(proc.pid)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        started = time.monotonic()
        conn.request("POST", "/cgi-bin/hml2indesign.cgi", body=body,
                     headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
        res = conn.getresponse()
        answer = res.read()
        took = time.monotonic() - started
        if res.status != 200:
            raise RuntimeError(f"{size_mb} MB: answered {res.status}: {answer[:200]!r}")
        peak = peak_kb(proc.pid) - idle
        return len(body), peak * 1024, took
    finally:
        proc.terminate()
        proc.wait()


def main():
    server = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="kelvo-memory-bench-")
    try:
        worst = 0.0
        for size in SIZES_MB:
            upload, peak, took = one(server, folder, size)
            worst = max(worst, peak / upload)
            print(f"upload {upload / 2**20:7.1f} MB: server peak {peak / 2**20:7.1f} MB above idle "
                  f"= {peak / upload:.2f}x the upload ({took:.1f} s)")
        print(f"worst peak over upload: {worst:.2f}x (aim at most 1.5)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
