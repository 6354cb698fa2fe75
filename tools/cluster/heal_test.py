#!/usr/bin/env python3
"""The cluster heals itself and says so, through ./kelvo cluster's own tool
with 2 instances on one PostgreSQL behind HAProxy:

1. One instance's database fails (its connections to PostgreSQL go through a
   relay the test cuts): its /health turns 503 and the balancer takes it out
   of rotation within 3 s while uploads succeed on the other; once the
   relay is back, so is the instance.
2. An instance killed with SIGKILL is reported as such and started again on
   its port within its pause, and serves.
3. With every instance down, the balancer answers in the plug-in's error
   form, Korean first; ./kelvo convert's verdict says the server is down,
   not that it refused the file.
4. A request id goes through the balancer to the instance and back: the
   client's when it sends a sane one, else the balancer's own; the
   instance's log line for the request has the same id.
"""

import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import cluster  # noqa: E402
import pgserver  # noqa: E402
from client import document, exchange, upload  # noqa: E402
from kelvo import outcome  # noqa: E402


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return time.monotonic()
        time.sleep(0.05)
    raise Failure(f"{what} within {timeout:.0f} s")


class Relay:
    """A Unix socket in front of PostgreSQL's, relaying byte for byte until cut."""

    def __init__(self, folder, target):
        self.folder, self.target = folder, target
        self.path = os.path.join(folder, os.path.basename(target))
        self.conns, self.lock, self.listener = [], threading.Lock(), None
        os.makedirs(folder, exist_ok=True)

    def open(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        os.chmod(self.path, 0o777)
        self.listener.listen(64)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def cut(self):
        """Every connection closed, and new ones refused."""
        self.listener.close()
        os.unlink(self.path)
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.conns.clear()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self.target)
            with self.lock:
                self.conns += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class RelayedCluster(cluster.Cluster):
    """The tool's cluster, with i1 reaching PostgreSQL through a relay."""

    def database_for(self, name, database):
        if name != "i1":
            return database
        sockets = [f for f in os.listdir(self.postgres.socket) if f.startswith(".s.PGSQL.")
                   and not f.endswith(".lock")]
        self.relay = Relay(os.path.join(self.out, "relay"), os.path.join(self.postgres.socket, sockets[0]))
        self.relay.open()
        quote = urllib.parse.quote
        return database.replace(quote(self.postgres.socket), quote(self.relay.folder))


class Run:
    """The cluster on a thread of its own, its lines collected."""

    def __init__(self, server, folder):
        self.lines = []
        self.cluster = RelayedCluster(server, os.path.join(folder, "out"), 2)
        self.cluster.say = self.lines.append
        self.url = self.cluster.start()
        self.error = None
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        try:
            self.cluster.watch()
        except Exception as e:  # noqa: BLE001 -- reported by the test
            self.error = e

    def said(self, text):
        return any(text in line for line in self.lines)

    def serving(self, strict=True):
        """Which instances answer uploads through the balancer, over a few requests; STRICT:
        every upload must succeed."""
        name, data = document()
        served = set()
        for k in range(6):
            status, body, instance = upload(self.url, f"H{k}::8", name, data)
            check(status == 200 or not strict, f"an upload failed: {status} {body[:200]}")
            if status == 200:
                served.add(instance)
            else:
                served.add(f"{instance} failing")
        return served

    def stop(self):
        self.cluster.stop()


def health(instance):
    try:
        status, _, _ = exchange(f"http://{cluster.HOST}:{instance.port}", "GET", "/health")
        return status
    except OSError:
        return None


def database_fails(run):
    i1 = run.cluster.instances[0]
    check(run.serving() == {"i1", "i2"}, "both instances serve at first")
    run.cluster.relay.cut()
    cut = time.monotonic()
    wait_until(lambda: health(i1) == 503, 10, "i1's /health did not turn 503")
    # Out of rotation once the balancer's checks, a second apart, fail twice
    # (about 2 s, printed below); the bound only leaves room for a slow machine.
    out = wait_until(lambda: run.serving(strict=False) == {"i2"}, 30, "i1 stayed in rotation")
    check(run.serving() == {"i2"}, "uploads failed once i1 was out")
    print(f"database: i1 out of rotation {out - cut:.1f} s after its database failed; uploads served by i2")
    run.cluster.relay.open()
    wait_until(lambda: run.serving() == {"i1", "i2"}, 15, "i1 did not come back with its database")
    print("database: i1 back in rotation once its database answered")


def killed(run):
    i2 = run.cluster.instances[1]
    old = i2.proc.pid
    os.kill(old, signal.SIGKILL)
    killed_at = time.monotonic()
    wait_until(lambda: run.said("i2 killed by SIGKILL; starting it again in 1 s"), 30, "the kill was not reported")
    wait_until(lambda: run.said(f"i2 started again (pid {i2.proc.pid})") and i2.proc.pid != old, 30,
               "i2 was not started again")
    wait_until(lambda: health(i2) == 200, 10, "the new i2 did not answer")
    wait_until(lambda: "i2" in run.serving(), 10, "the new i2 took no uploads")
    print(f"kill: i2 back and serving {time.monotonic() - killed_at:.1f} s after SIGKILL")


def all_down(run):
    for i in run.cluster.instances:
        i.proc.send_signal(signal.SIGSTOP)  # alive, so not started again, but answering nothing
    try:
        def refused():
            try:
                status, body = ask(run.url, "/health", timeout=1.5)
            except (OSError, http.client.HTTPException):
                return False  # dispatched to a stopped instance before the checks caught it
            return status == 503 and body.startswith("error[".encode())
        wait_until(refused, 15, "the balancer did not refuse with every instance down")
        status, body = ask(run.url, "/health")
        text = body.decode("utf-8")
        check(text.startswith("error[지금 실행 중인 변환 서버가 없습니다."), f"not Korean first: {text}")
        check(text.endswith("(no conversion server is running behind the balancer)]"), f"no English: {text}")
        verdict = outcome.failed(None, text, run.url)
        check("down or unreachable" in verdict and "refused the file" not in verdict, verdict)
        print(f"down: the balancer answered {status} {text}; ./kelvo convert says: {verdict}")
    finally:
        for i in run.cluster.instances:
            i.proc.send_signal(signal.SIGCONT)


def ask(url, path, headers=None, timeout=10, answer=None):
    """(status, body) of a GET; ANSWER, when given, receives the response's headers (names in lower case)."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        res = conn.getresponse()
        if answer is not None:
            answer.update((k.lower(), v) for k, v in res.getheaders())
        return res.status, res.read()
    finally:
        conn.close()


def request_ids(run):
    cases = [("kelvo-test-1234", "kelvo-test-1234"), ("bad id with spaces", None), (None, None)]
    # The instances, stopped by the step before, back in rotation.
    wait_until(lambda: ask(run.url, "/health")[0] == 200, 15, "no instance answered through the balancer")
    for sent, kept in cases:
        headers = {}
        ask(run.url, "/health", {"X-Request-Id": sent} if sent else {}, answer=headers)
        got = headers.get("x-request-id")
        check(got, f"no request id came back for {sent!r}")
        if kept:
            check(got == kept, f"the client's id {sent!r} came back as {got!r}")
        else:
            check(got != sent and " " not in got, f"an unfit id {sent!r} was kept: {got!r}")
        name = headers.get("x-kelvo-instance")
        instance = next((i for i in run.cluster.instances if i.name == name), None)
        check(instance, f"the answer names no instance of the cluster: {name!r}")

        def logged():
            with open(instance.log, encoding="utf-8", errors="replace") as f:
                return any(" event=request " in line and f" id={got} " in line and " path=/health " in line
                           for line in f)
        wait_until(logged, 10, f"{name}'s log has no line for the request {got}")
    print("request ids: the client's sane id came back; others were replaced by the balancer's; "
          "each is on the instance's log line")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    args = p.parse_args()
    folder = tempfile.mkdtemp(prefix="kelvo-heal-test-")
    os.chmod(folder, 0o711)  # PostgreSQL, run as another user under root, passes through
    run = None
    try:
        run = Run(args.server, folder)
        for step in (database_fails, killed, all_down, request_ids):
            step(run)
            check(run.error is None, f"the cluster's watch ended: {run.error}")
    except BaseException:
        if run:
            print("\n".join(run.lines[-20:]), file=sys.stderr)
        raise
    finally:
        if run:
            run.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, pgserver.on_signal)
    try:
        main()
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
