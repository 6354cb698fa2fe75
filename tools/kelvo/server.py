"""The conversion server: one started for a run, or one given by address."""

import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse
from contextlib import closing

from . import Failure, httpget
from .host import die_with_parent, end_process


class LocalServer:
    """kelvo-server on a free loopback port with its own database, stopped on every path:
    use it as a context, or call stop()."""

    def __init__(self, binary, db, log):
        self.binary, self.db, self.log_path = binary, db, log
        self.proc = None
        self.url = None
        self.tmp = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self, timeout=20.0):
        """Starts the server and waits for its port file; stops it again on every failure."""
        self.tmp = tempfile.mkdtemp(prefix="kelvo-server-")
        port_file = os.path.join(self.tmp, "port")
        try:
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    # A run's own server drains for less than stop() waits.
                    [self.binary, "--host", "127.0.0.1", "--port", "0", "--port-file", port_file, "--db", self.db,
                     "--drain-timeout", "5"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
            self.url = "http://127.0.0.1:" + self.wait_for_port(port_file, timeout)
            return self.url
        except BaseException:
            self.stop()
            raise

    def wait_for_port(self, port_file, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"the conversion server stopped at once (exit {self.proc.returncode}):\n"
                              + tail(self.log_path))
            port = read_port(port_file)
            if port:
                return port
            time.sleep(0.05)
        raise Failure(f"the conversion server did not start listening within {timeout:.0f} s:\n"
                      + tail(self.log_path))

    def stop(self):
        if self.proc:
            end_process(self.proc, grace=10)
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def jobs(self):
        got = subprocess.run([self.binary, "--jobs", "--db", self.db], capture_output=True)
        if got.returncode != 0:
            raise Failure("cannot read the server's job records: " + got.stderr.decode("utf-8", "replace").strip())
        records = [json.loads(l) for l in got.stdout.decode("utf-8").splitlines() if l.strip()]
        return [r for r in records if r.get("record", "job") == "job"]  # rejections follow the jobs

    def rejections(self):
        """Uploads and notices the server refused, read from its database."""
        try:
            with closing(sqlite3.connect(f"file:{urllib.parse.quote(self.db)}?mode=ro", uri=True)) as db:
                db.row_factory = sqlite3.Row
                return [dict(r) for r in db.execute("SELECT endpoint, status, reason FROM rejections ORDER BY id")]
        except sqlite3.Error:
            return []


def read_port(path):
    """The port a server wrote into its port file, or None while it has not."""
    try:
        with open(path) as f:
            port = f.read().strip()
    except FileNotFoundError:
        return None
    return port if port.isdigit() else None


def check_address(url):
    """The server's base address without its final "/"; fails with a plain message when it is no such address."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise Failure(f"--server wants an address such as http://127.0.0.1:8080, not '{url}'")
    if parts.path not in ("", "/"):
        raise Failure(f"--server is the server's base address without a path (the plug-in adds /cgi-bin/...), not '{url}'")
    try:
        parts.port
    except ValueError:
        raise Failure(f"the port in '{url}' is not a number from 1 to 65535")
    return url.rstrip("/")


def check_reachable(url):
    """Fails with a plain message when nothing answers at the server's address."""
    parts = urllib.parse.urlsplit(check_address(url))
    port = parts.port or (443 if parts.scheme == "https" else 80)
    try:
        with socket.create_connection((parts.hostname, port), timeout=5):
            pass
    except OSError as e:
        raise Failure(f"cannot reach the conversion server at {url} ({e.strerror or e}); "
                      "start one with ./kelvo serve, or leave out --server to use a local one")
    return url.rstrip("/")


def identity_headers(identity):
    """The identity as the owner routes take it in a header, beside the query that
    carries it too (a server that does not read the header yet still finds it there).
    A header takes printable ASCII only: an identity with other characters goes in
    the query alone."""
    if identity and all(" " <= c <= "~" for c in identity):
        return {"X-Kelvo-Identity": identity}
    return {}


def job_get(url, job, route, identity, what, timeout=10):
    """The body of GET /jobs/JOB/ROUTE for the job's identity, or None when the server
    answers 404 (a server without the route). Fails with the reason otherwise."""
    query = urllib.parse.urlencode({"user_info": identity})
    address = f"{url}/jobs/{urllib.parse.quote(str(job))}/{route}?{query}"
    try:
        answer = httpget.get(address, identity_headers(identity), timeout=timeout)
    except httpget.HttpFailure as e:
        raise Failure(f"{what} could not be read: {e}")
    except OSError as e:
        raise Failure(f"{what} could not be read: {e}")
    if answer.status == 404:
        return None
    if not 200 <= answer.status <= 299:
        raise Failure(f"the server answered HTTP {answer.status} for {what}")
    return answer.body


def warnings(url, job, identity, timeout=10):
    """The translator's warnings the server keeps for a job: a list of
    {"equation", "script", "tex", "message"}, or None when the server has
    none to give (a server without the route answers 404). Fails with the
    reason when it answers otherwise."""
    what = f"the warnings of job {job}"
    body = job_get(url, job, "warnings", identity, what, timeout)
    if body is None:
        return None
    try:
        found = json.loads(body.decode("utf-8"))
    except ValueError as e:
        raise Failure(f"{what} could not be read: {e}")
    if not isinstance(found, list) or not all(isinstance(w, dict) for w in found):
        raise Failure(f"{what} are not a list of warnings")
    return found


def structure(url, job, identity, timeout=10):
    """The kinds of the job's paragraphs the server keeps, one letter a paragraph of the story
    (the status line's first; "r" a table row), or None on a 404 (a server without the route,
    or a job it keeps none for). Fails with the reason otherwise, or when the answer is no such
    letters."""
    what = f"the structure of job {job}"
    body = job_get(url, job, "structure", identity, what, timeout)
    if body is None:
        return None
    kinds = body.rstrip(b"\r\n")
    if not kinds.isalpha() or not kinds.isascii():
        raise Failure(f"{what} is not one letter a paragraph: {body[:40]!r}")
    return kinds.decode("ascii")


def picture(url, job, name, identity, timeout=30):
    """The bytes of the job's embedded picture NAME ("3.png"), or None on a 404."""
    return job_get(url, job, "pictures/" + urllib.parse.quote(name), identity,
                   f"picture {name} of job {job}", timeout)


def tail(path, lines=15):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
    except OSError:
        return ""
    return "\n".join("    " + l for l in text.splitlines()[-lines:])
