#!/usr/bin/env python3
"""Conversions per second through the balancer with 1, 2 and 4 server
instances on one PostgreSQL, measured in the same run, every cluster given
the same worker threads in all (so that more instances are not simply more
threads); prints each rate over the single instance's, and what the work
cost: the CPU of PostgreSQL's processes over the instances' for the same
uploads, and which resource limited the rate.

Each client is a process of its own (so the client is not what is measured)
sending the plug-in's upload one after another; the rate is the uploads
answered over the time from the first start to the last answer. The
clusters run side by side and are measured in turn, best round kept, so
that other work on the machine weighs on all alike.

What the CPU figures count, over every round's uploads (the same uploads
for both): the store's, PostgreSQL's postmaster and every process it
started (the backends serving the instances, its writers, checkpointer and
autovacuum, those that ended included); the instances', every thread of the
kelvo-server processes. Neither counts HAProxy or the clients. The time an
upload waited on the store is the instances' own count of their statements'
time (/metrics).
"""

import multiprocessing
import os
import shutil
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tools", "cluster"))
from client import document, upload  # noqa: E402
from cluster import Cluster  # noqa: E402

CLIENTS = int(os.environ.get("KELVO_BENCH_CLIENTS", "16"))
PER_CLIENT = int(os.environ.get("KELVO_BENCH_UPLOADS", "20"))
ROUNDS = int(os.environ.get("KELVO_BENCH_ROUNDS", "3"))
SIZES = (1, 2, 4)
# Worker threads of a whole cluster, shared out among its instances.
THREADS = int(os.environ.get("KELVO_BENCH_THREADS", "8"))
TICK = os.sysconf("SC_CLK_TCK")


def client(args):
    url, k, name, data = args
    start = time.monotonic()
    for _ in range(PER_CLIENT):
        status, body, _ = upload(url, f"B{k}::8", name, data)
        if status != 200:
            raise RuntimeError(f"upload answered {status}: {body[:200]}")
    return start, time.monotonic()


def warm(args):
    url, k, name, data = args
    for _ in range(2):
        upload(url, f"W{k}::8", name, data)


def cpu(pid, children=False):
    """CPU seconds of a process (with its waited-for children's when CHILDREN), 0 when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    ticks = int(fields[11]) + int(fields[12]) + (int(fields[13]) + int(fields[14]) if children else 0)
    return ticks / TICK


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        kids.append(int(entry))
            except OSError:
                pass
    return kids


def store_wait(instance):
    """Seconds the instance's statements on PostgreSQL took so far (0 when it does not answer)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{instance.port}/metrics", timeout=10) as r:
            for line in r.read().decode().splitlines():
                if line.startswith('kelvo_store_statement_seconds_total{backend="postgresql"}'):
                    return float(line.split()[-1])
    except OSError:
        pass
    return 0.0


def machine_busy():
    """(busy, total) jiffies of the whole machine."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


class Measured:
    """One cluster of N instances, and what its uploads cost."""

    def __init__(self, server, folder, instances, name, data):
        self.n = instances
        self.cluster = Cluster(server, os.path.join(folder, f"out-{instances}"), instances,
                               threads=max(1, THREADS // instances))
        self.url = self.cluster.start()
        # Uncounted: every connection of the pools opened, every statement prepared.
        with multiprocessing.Pool(CLIENTS) as pool:
            pool.map(warm, [(self.url, k, name, data) for k in range(CLIENTS)])
        self.best, self.busy, self.shares = 0.0, 0.0, (0.0, 0.0)
        self.store_cpu, self.server_cpu, self.waited, self.jobs = 0.0, 0.0, 0.0, 0

    def costs(self):
        postmaster = self.cluster.postgres.proc.pid
        store = cpu(postmaster, children=True) + sum(cpu(p) for p in children_of(postmaster))
        servers = sum(cpu(i.proc.pid) for i in self.cluster.instances)
        waited = sum(store_wait(i) for i in self.cluster.instances)
        return store, servers, waited

    def round(self, name, data):
        store0, servers0, waited0 = self.costs()
        busy0, total0 = machine_busy()
        with multiprocessing.Pool(CLIENTS) as pool:
            spans = pool.map(client, [(self.url, k, name, data) for k in range(CLIENTS)])
        busy1, total1 = machine_busy()
        store1, servers1, waited1 = self.costs()
        jobs = CLIENTS * PER_CLIENT
        seconds = max(e for _, e in spans) - min(s for s, _ in spans)
        # The costs of every round, so that more uploads make finer figures
        # than the clock ticks of one round's.
        self.store_cpu += store1 - store0
        self.server_cpu += servers1 - servers0
        self.waited += waited1 - waited0
        self.jobs += jobs
        if jobs / seconds > self.best:
            self.best = jobs / seconds
            capacity = max(1, total1 - total0) / TICK  # CPU seconds the machine had
            self.busy = (busy1 - busy0) / TICK / capacity
            self.shares = ((store1 - store0) / capacity, (servers1 - servers0) / capacity)

    def per_job(self, seconds):
        return 1000 * seconds / max(1, self.jobs)

    def limit(self):
        """The resource that limited the rate, in words."""
        if self.busy < 0.85:
            # A worker is held for an upload as long as the threads in all
            # over the rate: converting, and waiting on the store.
            threads = self.n * max(1, THREADS // self.n)
            held = 1000 * threads / self.best
            return (f"the instances' {threads} threads in all, not the machine's CPU ({self.busy:.0%} "
                    f"busy): an upload holds one {held:.1f} ms, {self.per_job(self.waited):.1f} ms "
                    "of it waiting on the store")
        # The machine may be shared: say whose CPU it was.
        store, servers = self.shares
        return (f"the machine's CPU ({self.busy:.0%} busy: PostgreSQL {store:.0%}, the instances "
                f"{servers:.0%}, the rest the clients and other work)")


def main():
    server = sys.argv[1]
    name, data = document()
    print(f"{name} ({len(data)} bytes), {CLIENTS} clients x {PER_CLIENT} uploads, best of {ROUNDS} "
          f"rounds taken in turn, {THREADS} worker threads a cluster shared by its instances, "
          f"{os.cpu_count()} cores; CPU per job over every round's uploads: the store's, PostgreSQL's "
          "postmaster and every process it started; the instances', their processes; neither HAProxy's "
          "nor the clients'")
    folder = tempfile.mkdtemp(prefix="kelvo-cluster-bench-")
    os.chmod(folder, 0o711)  # PostgreSQL, run as another user under root, passes through
    clusters = []
    try:
        for n in SIZES:
            clusters.append(Measured(server, folder, n, name, data))
        for _ in range(ROUNDS):
            for c in clusters:
                c.round(name, data)
    finally:
        for c in clusters:
            c.cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)
    for c in clusters:
        print(f"{c.n} instance{'s' if c.n > 1 else ' '} x {max(1, THREADS // c.n)} threads: "
              f"{c.best:8.1f} conversions/s, {c.best / clusters[0].best:5.2f}x of 1; "
              f"CPU per job: store {c.per_job(c.store_cpu):.2f} ms, instances "
              f"{c.per_job(c.server_cpu):.2f} ms; limited by {c.limit()}")
    first = clusters[0]
    print(f"store CPU per job over the instances' (1 instance): {first.store_cpu / max(1e-9, first.server_cpu):.2f}"
          " (aim at most 0.3)")
    print(f"ratio {SIZES[-1]}/1 with equal threads: {clusters[-1].best / first.best:.2f}x")


if __name__ == "__main__":
    main()
