#!/usr/bin/env python3
"""Conversions per second through the balancer, with 1 and with 3 server
instances on one PostgreSQL, measured in the same run; prints the ratio.

Each client is a process of its own (so the client is not what is
measured) sending the plug-in's upload one after another; the rate is the
uploads answered over the time from the first start to the last answer.
Both clusters run side by side and are measured in turn, best round kept,
so that other work on the machine weighs on both alike.
"""

import multiprocessing
import os
import sys
import tempfile
import shutil
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tools", "cluster"))
from client import document, upload  # noqa: E402
from cluster import Cluster  # noqa: E402

CLIENTS = int(os.environ.get("KELVO_BENCH_CLIENTS", "12"))
PER_CLIENT = int(os.environ.get("KELVO_BENCH_UPLOADS", "20"))
ROUNDS = int(os.environ.get("KELVO_BENCH_ROUNDS", "3"))
# Few threads an instance, so that an instance is what limits the rate and
# not this machine's cores, shared with the clients and PostgreSQL.
THREADS = int(os.environ.get("KELVO_BENCH_THREADS", "2"))


def client(args):
    url, k, name, data = args
    start = time.monotonic()
    for i in range(PER_CLIENT):
        status, body, _ = upload(url, f"B{k}::8", name, data)
        if status != 200:
            raise RuntimeError(f"upload answered {status}: {body[:200]}")
    return start, time.monotonic()


def rate(url, name, data):
    with multiprocessing.Pool(CLIENTS) as pool:
        spans = pool.map(client, [(url, k, name, data) for k in range(CLIENTS)])
    elapsed = max(e for _, e in spans) - min(s for s, _ in spans)
    return CLIENTS * PER_CLIENT / elapsed


def start(server, folder, instances, name, data):
    cluster = Cluster(server, os.path.join(folder, f"out-{instances}"), instances, threads=THREADS)
    url = cluster.start()
    upload(url, "warm::8", name, data)
    return cluster, url


def main():
    server = sys.argv[1]
    name, data = document()
    print(f"{name} ({len(data)} bytes), {CLIENTS} clients x {PER_CLIENT} uploads, best of {ROUNDS} "
          f"rounds taken in turn, {THREADS} threads an instance, {os.cpu_count()} cores")
    folder = tempfile.mkdtemp(prefix="kelvo-cluster-bench-")
    os.chmod(folder, 0o711)  # PostgreSQL, run as another user under root, passes through
    clusters = []
    try:
        for n in (1, 3):
            clusters.append(start(server, folder, n, name, data))
        best = [0.0, 0.0]
        for _ in range(ROUNDS):
            for k, (_, url) in enumerate(clusters):
                best[k] = max(best[k], rate(url, name, data))
    finally:
        for cluster, _ in clusters:
            cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"1 instance:  {best[0]:8.1f} conversions/s")
    print(f"3 instances: {best[1]:8.1f} conversions/s")
    print(f"ratio 3/1:   {best[1] / best[0]:8.2f}x")


if __name__ == "__main__":
    main()
