#!/usr/bin/env python3
"""./kelvo cluster: the conversion server as several instances behind a load
balancer, sharing one PostgreSQL.

Starts PostgreSQL (its own cluster in OUT/postgres), N kelvo-server instances
on free loopback ports, and HAProxy in front on one port; prints
"cluster at http://HOST:PORT" and runs until Ctrl-C or SIGTERM, then stops
everything, on every path: the instances first, each draining its requests in
progress while the balancer and the database still serve them, then HAProxy,
then PostgreSQL. OUT/cluster.json says where each part is. The balancer
takes an instance whose /health fails out of rotation, and an instance that
ends is started again on its port after a growing pause.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from http import HTTPStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgserver  # noqa: E402
from pgserver import Failure, Stop, die_with_parent, tail  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from kelvo.host import end_process  # noqa: E402
from kelvo.server import read_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = "127.0.0.1"
PROG = "kelvo cluster"
# Each instance's --drain-timeout: on one machine an upload in flight ends
# well within it, and Ctrl-C should not keep the user long. After it, time
# for a conversion at work to end before the instance is killed.
DRAIN_SECONDS = 5
INSTANCE_GRACE = DRAIN_SECONDS + 5

# Answers the balancer makes itself, in the plug-in's error form and the
# service's wording (Korean first, then the English reason), so that the
# user reads why instead of an HTML page.
BALANCER_ERRORS = {
    502: ("변환 서버가 답하는 도중에 멈췄습니다. 잠시 후 다시 보내 주세요.",
          "the conversion server stopped while answering; send the request again"),
    503: ("지금 실행 중인 변환 서버가 없습니다. 잠시 후 다시 해 보고, 계속되면 서버 관리자에게 "
          "알려 주세요.", "no conversion server is running behind the balancer"),
    504: ("변환 서버가 제때 답하지 않았습니다. 잠시 후 다시 보내 주세요.",
          "the conversion server took too long to answer"),
}
# An instance that ended is started again after a pause that doubles each
# time it ends again soon, up to the last; one that stayed up this long
# starts over from the first.
RESTART_PAUSES = (1, 2, 4, 8, 16, 30)
STAYED_UP = 60.0


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_for(check, timeout, what, log):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise Failure(f"{what} did not start within {timeout:.0f} s:\n" + tail(log))


class Instance:
    """One kelvo-server on a free port, its log and port file in OUT."""

    def __init__(self, binary, out, name, database, threads):
        self.binary, self.name, self.database, self.threads = binary, name, database, threads
        self.log = os.path.join(out, f"{name}.log")
        self.port_file = os.path.join(out, f"{name}.port")
        self.proc = None
        self.port = None

    def start(self):
        """Starts the instance; again on the port it had, which the balancer names."""
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        # Every connection comes from the balancer's address: the share one
        # client may hold is the whole of the instance's connections.
        cmd = [self.binary, "--host", HOST, "--port", str(self.port or 0), "--port-file", self.port_file,
               "--db", self.database, "--drain-timeout", str(DRAIN_SECONDS),
               "--max-connections-per-client", "4096"]
        if self.threads:
            cmd += ["--threads", str(self.threads)]
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=die_with_parent(), start_new_session=True)

    def wait_listening(self, timeout=30.0):
        def listening():
            if self.proc.poll() is not None:
                raise Failure(f"{self.name} stopped at once (exit {self.proc.returncode}):\n" + tail(self.log))
            port = read_port(self.port_file)
            self.port = int(port) if port else None
            return self.port is not None
        wait_for(listening, timeout, self.name, self.log)


def stop_process(proc, timeout=10.0):
    if proc:
        end_process(proc, grace=timeout)


def stop_instances(instances, grace=INSTANCE_GRACE):
    """SIGTERM to every instance at once: each closes its port (the balancer marks it down)
    and drains; killed if still running after grace. Asked to stop again meanwhile, each
    gets a second SIGTERM, which stops it at once."""
    procs = [i.proc for i in instances if i.proc and i.proc.poll() is None]
    for p in procs:
        p.terminate()
    deadline = time.monotonic() + grace
    for p in procs:
        while p.poll() is None:
            try:
                p.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            except Stop:
                for q in procs:
                    if q.poll() is None:
                        q.terminate()


class Balancer:
    """HAProxy in the foreground: round robin over the instances, a /health
    check every second, and a request whose connection failed sent to another
    instance (safe: it never reached the first one)."""

    def __init__(self, out, port):
        self.out, self.port = out, port
        self.config = os.path.join(out, "haproxy.cfg")
        self.log = os.path.join(out, "haproxy.log")
        self.proc = None

    def start(self, instances, tries=3):
        # Debian puts it in /usr/sbin, which a user's PATH may lack.
        haproxy = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")
        if not haproxy:
            raise Failure("HAProxy is not installed: run ./kelvo setup")
        for attempt in range(tries):
            port = self.port or free_port()
            self._write_config(port, instances)
            with open(self.log, "ab") as log:
                self.proc = subprocess.Popen([haproxy, "-db", "-f", self.config], stdin=subprocess.DEVNULL,
                                             stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent(),
                                             start_new_session=True)
            try:
                wait_for(lambda: self._accepting(port), 10.0, "HAProxy", self.log)
                return port
            except Failure:
                stop_process(self.proc)
                if self.port or attempt == tries - 1:
                    raise
        raise Failure("HAProxy could not listen")

    def _accepting(self, port):
        if self.proc.poll() is not None:
            raise Failure(f"HAProxy stopped at once (exit {self.proc.returncode}):\n" + tail(self.log))
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            return False

    def _write_config(self, port, instances):
        # Each instance's /health every second: two failures take it out of
        # rotation (its database failing, say), two successes bring it back.
        # A refused connection marks it down at once, so that a retry is not
        # dispatched to it again before the next check.
        servers = "".join(f"    server {i.name} {HOST}:{i.port} check inter 1s fall 2 rise 2"
                          " observe layer4 error-limit 1 on-error mark-down\n"
                          for i in instances)
        errors = ""
        for status, (korean, reason) in BALANCER_ERRORS.items():
            path = os.path.join(self.out, f"haproxy-{status}.http")
            write_error_answer(path, status, f"{korean} ({reason})")
            errors += f"    errorfile {status} {path}\n"
        with open(self.config, "w") as f:
            f.write(f"""global
    log stdout format raw local0
    maxconn 2000

defaults
    mode http
    log global
    # The request's path without its query, which holds the identity.
    log-format "%ci:%cp [%tr] %ft %b/%s %TR/%Tw/%Tc/%Tr/%Ta %ST %B %tsc %ac/%fc/%bc/%sc/%rc %sq/%bq %HM %{{+Q}}HPO %[var(txn.request_id)]"
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    # A kept-alive connection holds only a socket on the instance, but the instance closes it
    # after 5 s idle, and a request sent on it just then would meet a closed connection.
    option http-server-close
    retries 2
    option redispatch 1
    retry-on conn-failure
{errors}
frontend kelvo
    bind {HOST}:{port}
    # Every request carries an id to the instance and back: the client's when
    # it is a sane token, else one the balancer makes.
    unique-id-format %{{+X}}o%ci%cp%fp%Ts%rt%pid
    http-request set-header X-Request-Id %[unique-id] unless {{ req.hdr(X-Request-Id) -m reg ^[A-Za-z0-9._:-]{{1,64}}$ }}
    http-request set-var(txn.request_id) req.hdr(X-Request-Id)
    http-response set-header X-Kelvo-Instance %s
    http-after-response set-header X-Request-Id %[var(txn.request_id)]
    default_backend instances

backend instances
    balance roundrobin
    option httpchk GET /health
    http-check expect status 200
{servers}""")

    def stop(self):
        stop_process(self.proc)


def ending(returncode):
    """How a process ended, in words: "killed by SIGKILL", "ended with exit 1"."""
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"ended with exit {returncode}"


def write_error_answer(path, status, reason):
    body = f"error[{reason}]".encode()
    head = (f"HTTP/1.0 {status} {HTTPStatus(status).phrase}\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with open(path, "wb") as f:
        f.write(head + body)


class Cluster:
    def __init__(self, binary, out, instances, port=None, threads=None):
        self.out = os.path.abspath(out)
        # The folder is made by PostgreSQL's start, once it is known to suit.
        self.postgres = pgserver.PostgresServer(os.path.join(self.out, "postgres"))
        self.binary, self.count, self.threads = binary, instances, threads
        self.instances = []
        self.balancer = Balancer(self.out, port)
        self.url = None
        self._tries = {}  # name -> restarts in a row without staying up

    def start(self):
        database = self.postgres.start()
        # The first instance takes the schema's steps; the rest find them done.
        self.instances = [Instance(self.binary, self.out, f"i{n + 1}", self.database_for(f"i{n + 1}", database),
                                   self.threads) for n in range(self.count)]
        for i in self.instances:
            i.start()
        for i in self.instances:
            i.wait_listening()
        port = self.balancer.start(self.instances)
        self.url = f"http://{HOST}:{port}"
        self._describe(database)
        return self.url

    def database_for(self, name, database):
        """The database URL instance NAME is given: the cluster's own."""
        return database

    def say(self, line):
        print(f"{PROG}: {line}", flush=True)

    def _describe(self, database):
        path = os.path.join(self.out, "cluster.json")
        with open(path + ".new", "w") as f:
            json.dump({"url": self.url, "database": database,
                       "instances": [{"name": i.name, "url": f"http://{HOST}:{i.port}", "pid": i.proc.pid,
                                      "log": i.log} for i in self.instances],
                       "balancer": {"pid": self.balancer.proc.pid, "log": self.balancer.log},
                       "postgres": {"pid": self.postgres.proc.pid, "log": self.postgres.log}}, f, indent=2)
        os.replace(path + ".new", path)  # a reader never sees half of it

    def stop(self):
        # Children run in sessions of their own, so that Ctrl-C reaches only
        # this tool and they stop in this order, not all at once.
        stop_instances(self.instances)
        self.balancer.stop()
        self.postgres.stop()

    def watch(self):
        """Runs until interrupted. An instance that ends is started again on its port after
        a pause (the balancer routes around it meanwhile and takes it back once its
        /health answers); the balancer or PostgreSQL ending ends the cluster."""
        healing = {}  # name -> (when to start it again, how many pauses so far)
        started = {i.name: time.monotonic() for i in self.instances}
        while True:
            if self.balancer.proc.poll() is not None:
                raise Failure("HAProxy ended:\n" + tail(self.balancer.log))
            if self.postgres.proc.poll() is not None:
                raise Failure("PostgreSQL ended:\n" + tail(self.postgres.log))
            now = time.monotonic()
            for i in self.instances:
                if i.name in healing:
                    due, tries = healing[i.name]
                    if now >= due:
                        i.start()
                        del healing[i.name]
                        started[i.name] = now
                        self._describe(self.postgres.url)
                        self.say(f"{i.name} started again (pid {i.proc.pid})")
                    continue
                if i.proc.poll() is None:
                    continue
                tries = self._tries.get(i.name, 0) if now - started[i.name] < STAYED_UP else 0
                pause = RESTART_PAUSES[min(tries, len(RESTART_PAUSES) - 1)]
                self._tries[i.name] = tries + 1
                healing[i.name] = (now + pause, tries + 1)
                self.say(f"{i.name} {ending(i.proc.returncode)}; starting it again in {pause} s, "
                         "the others carry on")
            time.sleep(0.2)


def parse(argv):
    p = argparse.ArgumentParser(prog="./kelvo cluster", description=__doc__.split("\n\n")[0])
    p.add_argument("--instances", type=int, default=3, metavar="N", help="server instances (default 3)")
    p.add_argument("--port", type=int, metavar="PORT", help="the balancer's port (default: a free one)")
    p.add_argument("--threads", type=int, metavar="N", help="requests each instance serves at once (its default: 8)")
    p.add_argument("--out", default="kelvo-cluster-output", metavar="DIR", help="folder for the database and logs")
    p.add_argument("--server", default=os.path.join(os.environ.get("KELVO_BUILD_DIR") or os.path.join(ROOT, "build"),
                                                    "native", "server", "kelvo-server"),
                   help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if not 1 <= args.instances <= 64:
        p.error("--instances takes 1 to 64")
    if args.port is not None and not 1 <= args.port <= 65535:
        p.error("--port takes 1 to 65535")
    if not os.access(args.server, os.X_OK):
        raise Failure(f"the conversion server is not built ({args.server}): run ./kelvo build")
    return args


def main(argv):
    args = parse(argv)
    cluster = Cluster(args.server, args.out, args.instances, args.port, args.threads)
    try:
        url = cluster.start()
        print(f"cluster at {url}", flush=True)
        for i in cluster.instances:
            print(f"  {i.name}: http://{HOST}:{i.port} (log {i.log})", flush=True)
        print(f"  database: {cluster.postgres.url}\n  Ctrl-C stops everything.", flush=True)
        cluster.watch()
    finally:
        cluster.stop()


if __name__ == "__main__":
    # SIGINT too: a shell starts a background job with it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, pgserver.on_signal)
    try:
        main(sys.argv[1:])
    except Failure as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        sys.exit(1)
    except (KeyboardInterrupt, Stop):
        print(f"\n{PROG}: stopped", file=sys.stderr)
        sys.exit(0)
