#!/usr/bin/env python3
"""The cluster under load, through ./kelvo cluster's own tool: 3 instances on
one PostgreSQL behind HAProxy.

1. 300 uploads of a real document (the corpus's largest, else the sample
   exam of examples/; both embed a picture) from 30 concurrent clients through the
   balancer, each completion notice sent straight to another instance than
   the one that took the upload, every picture of every job fetched through
   the balancer: no 5xx, ids unique, every job and every completion recorded
   once, the pictures' bytes those of the document.
2. The same load again with one instance killed part-way: only requests in
   flight at the kill fail, each cleanly; everything answered before or
   after is in the database, and the others carry on.
3. Ctrl-C, and SIGTERM, stop the instances, the balancer and PostgreSQL.
4. SIGTERM while an upload through the balancer is half sent: the instance
   drains, the upload is answered 200, and the tool stops within its limits.
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from client import BOUNDARY, document, embedded_pictures, form, get, notice, upload  # noqa: E402

CLIENTS = 30
UPLOADS = 300
KILLED = "i2"


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class ClusterRun:
    """The cluster tool as a user runs it, in a temporary folder."""

    def __init__(self, server, folder, instances=3):
        self.out = os.path.join(folder, "out")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "cluster.py"), "--instances", str(instances),
                                      "--out", self.out, "--server", server],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.url = self._wait_for_address()
        with open(os.path.join(self.out, "cluster.json")) as f:
            self.info = json.load(f)
        self.instances = {i["name"]: i for i in self.info["instances"]}
        threading.Thread(target=self._drain, daemon=True).start()

    def _wait_for_address(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            if line.startswith("cluster at http://"):
                return line.split()[2]
        raise Failure("the cluster did not start:\n" + "".join(self.lines))

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def pids(self):
        return ([i["pid"] for i in self.info["instances"]] + [self.info["balancer"]["pid"]]
                + [self.info["postgres"]["pid"]])

    def jobs(self, server):
        got = subprocess.run([server, "--jobs", "--db", self.info["database"]], capture_output=True, text=True)
        check(got.returncode == 0, "--jobs failed: " + got.stderr)
        return [json.loads(line) for line in got.stdout.splitlines() if line.strip()]


class Load:
    """Uploads through the balancer and their notices sent straight to another instance."""

    def __init__(self, cluster, name, data):
        self.cluster, self.name, self.data = cluster, name, data
        self.killed_at = None  # monotonic time of the kill, once done
        self.results = []
        self.lock = threading.Lock()

    def other_instance(self, served):
        names = sorted(self.cluster.instances)
        alive = [n for n in names if n != served and not (self.killed_at and n == KILLED)]
        return self.cluster.instances[alive[hash(served) % len(alive)]]

    def one(self, identity):
        r = {"identity": identity, "started": time.monotonic()}
        try:
            status, body, served = upload(self.cluster.url, identity, self.name, self.data)
        except (OSError, http.client.HTTPException) as e:
            r.update(upload=None, error=repr(e))
            return self._keep(r)
        r.update(upload=status, body=body[:200], served=served,
                 pictures=re.findall(r"\[그림 \d+: (\d+\.\w+)\]", body))
        if status == 200:
            line = body.split("\r\n", 1)[0]
            r["id"] = int(line.split("/")[0])
            r["notice"] = self.send_notice(r, identity, line, served)
        return self._keep(r)

    def send_notice(self, r, identity, line, served):
        """The notice to another instance; one in flight at the kill is sent again elsewhere."""
        for _ in range(2):
            target = self.other_instance(served)
            r["noticed_by"] = target["name"]
            try:
                status, body, _ = notice(target["url"], identity, line)
                return {"status": status, "body": body}
            except (OSError, http.client.HTTPException) as e:
                r["notice_error"] = repr(e)
                served = target["name"]
        return None

    def _keep(self, r):
        with self.lock:
            self.results.append(r)
        return r

    def run(self, count, offset, kill_after=None):
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            futures = [pool.submit(self.one, f"C{offset + k}::8") for k in range(count)]
            if kill_after is not None:
                while len(self.results) < kill_after:
                    time.sleep(0.005)
                pid = self.cluster.instances[KILLED]["pid"]
                os.kill(pid, signal.SIGKILL)
                # Dying takes a moment: until then it still takes connections.
                # The main thread is a zombie first; the last thread unmaps the
                # memory before it closes the sockets, and the kernel goes on
                # accepting connections for it meanwhile (tens of ms under load).
                port = int(self.cluster.instances[KILLED]["url"].rsplit(":", 1)[1])
                while pid_alive(pid) or accepting(port):
                    time.sleep(0.001)
                self.killed_at = time.monotonic()
            for f in futures:
                f.result()
        return self.results


def check_answered(results, jobs):
    """Everything the clients were told is what the database holds."""
    by_id = {j["id"]: j for j in jobs}
    ok = [r for r in results if r.get("upload") == 200]
    ids = [r["id"] for r in ok]
    check(len(ids) == len(set(ids)), "a job id was given twice")
    for r in ok:
        job = by_id.get(r["id"])
        check(job is not None, f"job {r['id']} was answered but is not in the database")
        check(job["identity"] == r["identity"], f"job {r['id']} belongs to {job['identity']}, not {r['identity']}")
        n = r.get("notice")
        if n and n["status"] == 200:
            check(n["body"] == f"ok/{r['id']}\r\n", f"notice answer for {r['id']}: {n['body']!r}")
            check(job["completed_at"] is not None and job["end_message"].startswith(r["identity"] + "/"),
                  f"job {r['id']}: the completion is not recorded")
    return ok


def phase_one(cluster, server, name, data):
    load = Load(cluster, name, data)
    results = load.run(UPLOADS, 0)
    bad = [r for r in results if r.get("upload") != 200 or (r.get("notice") or {}).get("status") != 200]
    check(not bad, f"{len(bad)} of {UPLOADS} uploads or notices failed, e.g. {bad[:2]}")
    served = {r["served"] for r in results}
    check(served == set(cluster.instances), f"the balancer used only {sorted(served)}")
    check(all(r["served"] != r["noticed_by"] for r in results), "a notice went to the instance of its upload")
    jobs = cluster.jobs(server)
    check(len(jobs) == UPLOADS, f"{len(jobs)} jobs recorded for {UPLOADS} uploads")
    check_answered(results, jobs)
    # A second notice, through yet another instance, finds the first one kept.
    for r in results[:30]:
        third = next(i for n, i in sorted(cluster.instances.items()) if n not in (r["served"], r["noticed_by"]))
        status, body, _ = notice(third["url"], r["identity"], f"{r['id']}/{name}/0/20260101")
        check(status == 409, f"a second notice of job {r['id']} got {status}: {body}")
    pictures = check_pictures(cluster, results, data)
    print(f"phase 1: {UPLOADS} uploads over {sorted(served)}, {UPLOADS} completions, "
          f"{pictures} pictures fetched, ids unique, no 5xx")


def check_pictures(cluster, results, data):
    """Every picture of every job, through the balancer, is one the document embeds."""
    expected = embedded_pictures(data)
    check(expected and all(r["pictures"] for r in results), "the document's pictures are not in the answers")
    wanted = [(r, name) for r in results for name in r["pictures"]]

    def fetch(job):
        r, name = job
        return get(cluster.url, f"/jobs/{r['id']}/pictures/{name}", r["identity"])

    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        got = list(pool.map(fetch, wanted))
    bad = [(r["id"], name, status, body[:100]) for (r, name), (status, body, _) in zip(wanted, got)
           if status != 200 or body not in expected]
    check(not bad, f"{len(bad)} of {len(wanted)} pictures not served as embedded, e.g. {bad[:2]}")
    check({served for _, _, served in got} == set(cluster.instances), "the pictures came from fewer instances")
    return len(wanted)


def phase_two(cluster, server, name, data):
    before = len(cluster.jobs(server))
    load = Load(cluster, name, data)
    results = load.run(UPLOADS // 2, UPLOADS, kill_after=UPLOADS // 8)
    failed = [r for r in results if r.get("upload") != 200]
    for r in failed:
        check(r["started"] < load.killed_at, f"a request started after the kill failed: {r}")
        check(r.get("upload") is None or (r["upload"] in (502, 503) and r["body"].startswith("error[")),
              f"a request failed without a clear answer: {r}")
    check(len(failed) <= CLIENTS, f"{len(failed)} failures: more than were in flight")
    after = [r for r in results if r["started"] > load.killed_at]
    check(after and all(r.get("upload") == 200 for r in after), "the other instances did not carry on")
    lost = [r for r in results if r.get("upload") == 200 and (r.get("notice") or {}).get("status") not in (200, 409)]
    check(not lost, f"notices lost: {lost[:2]}")
    jobs = cluster.jobs(server)
    ok = check_answered(results, jobs)
    added = len(jobs) - before
    # A job committed just before its instance died has no answer; it still counts.
    check(len(ok) <= added <= len(results), f"{added} jobs recorded for {len(ok)} answered of {len(results)}")
    print(f"phase 2: {KILLED} killed after {UPLOADS // 8} answers; {len(failed)} in-flight requests failed "
          f"cleanly, {len(after)} later ones all served, {added} jobs recorded for {len(ok)} answered")


def stop(cluster, sig=signal.SIGINT, meanwhile=None):
    """The signal to the tool, then meanwhile() if given, while it stops."""
    what = signal.Signals(sig).name
    cluster.proc.send_signal(sig)
    if meanwhile:
        meanwhile()
    try:
        cluster.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        cluster.proc.kill()
        raise Failure(f"the cluster did not stop within 30 s of {what}")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        alive = [p for p in cluster.pids() if pid_alive(p)]
        if not alive:
            break
        time.sleep(0.1)
    check(not alive, f"processes left after {what}: {alive}")
    check(cluster.proc.returncode == 0, f"the cluster tool exited with {cluster.proc.returncode}")
    print(f"stop: {what} ended the instances, the balancer and PostgreSQL")


class HalfSentUpload:
    """An upload through the balancer, its body half sent. It asks "100 Continue", which the
    instance sends once it holds the request: from then on the instance has it in progress."""

    def __init__(self, url, name, data):
        host, port = url.split("//")[1].split(":")
        self.body = form([("user_info", b"drain::8", None), ("fileUpload", data, name)])
        head = (f"POST /cgi-bin/hml2indesign.cgi HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
                f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                f"Content-Length: {len(self.body)}\r\nExpect: 100-continue\r\n\r\n").encode()
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        self.sock.sendall(head)
        interim = b""
        while b"\r\n\r\n" not in interim:
            got = self.sock.recv(1)
            check(got, f"the balancer closed the upload before its body: {interim!r}")
            interim += got
        check(interim.startswith(b"HTTP/1.1 100 "), f"no 100 Continue: {interim!r}")
        self.half = len(self.body) // 2
        self.sock.sendall(self.body[:self.half])

    def finish(self):
        """The rest of the body; (status, answer text)."""
        self.sock.sendall(self.body[self.half:])
        answer = b""
        while got := self.sock.recv(65536):
            answer += got
        self.sock.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 "), f"no answer: {answer[:200]!r}")
        return int(head[9:12]), body.decode("utf-8", "replace")


def read_from(path, offset):
    """What a log holds past offset: the cluster's logs grow across runs in one folder."""
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def wait_for_line(path, offset, pattern, timeout):
    """Waits until the log says what PATTERN (a regular expression) matches."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if re.search(pattern, read_from(path, offset)):
            return
        time.sleep(0.01)
    raise Failure(f"{path} did not say {pattern!r} within {timeout} s")


def drain_on_stop(server, folder, name, data):
    """SIGTERM with an upload in flight: the instance finishes it before the tool stops the
    balancer and the database."""
    log_path = os.path.join(folder, "out", "i1.log")
    offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    cluster = ClusterRun(server, folder, instances=1)
    instance = cluster.instances["i1"]
    in_flight = HalfSentUpload(cluster.url, name, data)
    answers = []

    def finish_while_draining():
        # The balancer's health check may be in progress beside the upload.
        wait_for_line(instance["log"], offset, r"kelvo-server: draining: [1-9]\d* requests? in progress", 10)
        check(not accepting(int(instance["url"].rsplit(":", 1)[1])), "the draining instance took a connection")
        answers.append(in_flight.finish())

    started = time.monotonic()
    stop(cluster, signal.SIGTERM, finish_while_draining)
    took = time.monotonic() - started
    status, body = answers[0]
    check(status == 200 and re.match(r"\d+/", body), f"the upload in flight got {status}: {body[:200]}")
    job = body.split("/", 1)[0]
    log = read_from(instance["log"], offset)
    check(f" status=200 job={job} " in log, f"job {job} is not in the instance's log")
    check(re.search(r" s: [1-9]\d* requests? finished, 0 cut, ", log), "the drain's end is not logged:\n" + log[-500:])
    print(f"drain: an upload half sent at SIGTERM was answered 200 (job {job}) through the balancer; "
          f"the tool stopped {took:.1f} s after the signal")


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def under_load(server, folder, name, data):
    cluster = ClusterRun(server, folder)
    try:
        print(f"cluster at {cluster.url}, uploading {name} ({len(data)} bytes)")
        phase_one(cluster, server, name, data)
        phase_two(cluster, server, name, data)
    except BaseException:
        print("".join(cluster.lines[-20:]), file=sys.stderr)
        raise
    finally:
        if cluster.proc.poll() is None:
            stop(cluster)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--corpus", help="folder of HML documents; without one, the sample exam of examples/")
    args = p.parse_args()
    name, data = document(args.corpus)
    folder = tempfile.mkdtemp(prefix="kelvo-cluster-test-")
    os.chmod(folder, 0o711)  # PostgreSQL, run as another user under root, passes through
    try:
        under_load(args.server, folder, name, data)
        # The same database again, one instance, stopped as a service manager would.
        stop(ClusterRun(args.server, folder, instances=1), signal.SIGTERM)
        drain_on_stop(args.server, folder, name, data)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
