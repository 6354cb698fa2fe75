"""The plug-in's two requests, as a load client sends them, and the document it sends."""

import base64
import glob
import http.client
import os
import re
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOUNDARY = "--MULTI-PARTS-FORM-DATA-BOUNDARY"
SAMPLE = os.path.join(ROOT, "examples", "exam-sample.hml")


def document(corpus=None):
    """The largest document of the corpus (the most work a request), else the sample exam, which
    embeds a picture too. CORPUS: the folder (missing: none), else KELVO_CORPUS_DIR, else
    ../shared/corpus/hml beside the project."""
    if corpus is None:
        corpus = os.environ.get("KELVO_CORPUS_DIR") or os.path.join(ROOT, "..", "shared", "corpus", "hml")
    found = glob.glob(os.path.join(corpus, "*.hml"))
    path = max(found, key=os.path.getsize) if found else SAMPLE
    with open(path, "rb") as f:
        return os.path.basename(path), f.read()


def form(fields):
    """The plug-in's multipart body: its boundary, no part headers beyond Content-Disposition."""
    body = b""
    for name, value, filename in fields:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        body += f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\n\r\n".encode() + value + b"\r\n"
    return body + f"--{BOUNDARY}--\r\n".encode()


def exchange(url, method, target, body=None, headers=None):
    """(status, body bytes, instance that answered) or raises OSError/HTTPException."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, res.read(), res.getheader("X-Kelvo-Instance")
    finally:
        conn.close()


def post(url, path, fields):
    """(status, body text, instance that answered) or raises OSError/HTTPException."""
    status, body, instance = exchange(url, "POST", path, form(fields),
                                      {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    return status, body.decode("utf-8", "replace"), instance


def get(url, path, identity):
    """(status, body bytes, instance that answered) of a GET for the identity's job."""
    return exchange(url, "GET", path + "?user_info=" + urllib.parse.quote(identity, safe=""))


def embedded_pictures(data):
    """The decoded bytes of each BINDATA of an HML document."""
    text = data.decode("utf-8", "replace")
    found = re.findall(r'<BINDATA\b[^>]*Encoding="Base64"[^>]*>([^<]*)</BINDATA>', text)
    return {base64.b64decode("".join(b.split())) for b in found}


def upload(url, identity, name, data):
    return post(url, "/cgi-bin/hml2indesign.cgi",
                [("user_info", identity.encode(), None), ("fileUpload", data, "C:\\docs\\" + name)])


def notice(url, identity, status_line):
    # As the plug-in builds it: identity, then "/" and the status line's fields, the last with its CR.
    message = identity + "/" + status_line + "\r"
    return post(url, "/cgi-bin/terminate.cgi",
                [("user_info", identity.encode(), None), ("end_message", message.encode(), None)])
