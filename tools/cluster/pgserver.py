#!/usr/bin/env python3
"""A private PostgreSQL server in a folder: its own cluster, reached through a
Unix socket in that folder only, stopped with whoever started it.

    pgserver.py serve DIR    start (initialising DIR on first use), print the
                             database URL on a line, run until SIGTERM/SIGINT

PostgreSQL refuses to run as root: started as root, the server runs as the
system user "kelvo" (created on first use, no login, no home), through
setpriv. ./kelvo cluster imports this module; the store tests run it.
"""

import glob
import os
import pwd
import signal
import subprocess
import sys
import time
import urllib.parse

ACCOUNT = "kelvo"
DATABASE = "kelvo"
SOCKET_MAX = 100  # sun_path holds 108 bytes, with the socket's own name after the folder


class Failure(Exception):
    """A problem the user can act on; the message says what and where."""


def pg_bin(name):
    """The program from the newest PostgreSQL installed by Debian's packages."""
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    if not found:
        raise Failure(f"PostgreSQL's {name} is not installed (/usr/lib/postgresql/*/bin): run ./kelvo setup")
    return found[-1]


def die_with_parent(sig=signal.SIGTERM):
    """The child gets sig when the process that started it ends, even by SIGKILL."""
    import ctypes
    def arm():
        ctypes.CDLL(None).prctl(1, sig)  # PR_SET_PDEATHSIG
    return arm


def unprivileged_account():
    """The account PostgreSQL runs as when we are root; None when we are not root."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam(ACCOUNT)
    except KeyError:
        pass
    got = subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                          "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", ACCOUNT],
                         capture_output=True, text=True)
    try:
        return pwd.getpwnam(ACCOUNT)  # made by us, or by another run at the same moment
    except KeyError:
        raise Failure(f"cannot create the system user {ACCOUNT} to run PostgreSQL as: {got.stderr.strip()}")


def check_reachable_by(account, folder):
    """Every folder above DIR must let the account pass, or PostgreSQL cannot open its files."""
    path = os.path.dirname(os.path.abspath(folder))
    while True:
        st = os.stat(path) if os.path.exists(path) else None
        if st and st.st_uid != account.pw_uid and not st.st_mode & 0o001:
            raise Failure(f"PostgreSQL runs as the user {account.pw_name}, who cannot enter {path} "
                          f"(mode {st.st_mode & 0o777:o}); choose a folder under /tmp or another open place")
        if path == "/":
            return
        path = os.path.dirname(path)


class PostgresServer:
    """postgres on a Unix socket in FOLDER/socket, its cluster in FOLDER/data."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.data = os.path.join(self.folder, "data")
        self.socket = os.path.join(self.folder, "socket")
        self.log = os.path.join(self.folder, "postgres.log")
        self.account = unprivileged_account()
        self.proc = None
        if len(self.socket) > SOCKET_MAX:
            raise Failure(f"the folder {self.folder} is too deep for PostgreSQL's socket "
                          f"(at most {SOCKET_MAX - len('/socket')} characters): choose a shorter one")

    @property
    def url(self):
        return f"postgresql://{ACCOUNT}@/{DATABASE}?host={urllib.parse.quote(self.socket)}"

    def start(self, timeout=60.0):
        self._prepare_folder()
        if not os.path.exists(os.path.join(self.data, "PG_VERSION")):
            self._initdb()
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(self._as_owner([pg_bin("postgres"), "-D", self.data]),
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         cwd=self.folder, preexec_fn=self._death_signal(),
                                         # Ctrl-C reaches its owner, which stops it after its clients.
                                         start_new_session=True)
        self._wait_ready(timeout)
        self._ensure_database()
        return self.url

    def stop(self, timeout=20.0):
        """Fast shutdown (open sessions are ended), then immediate, then kill."""
        if not self.proc or self.proc.poll() is not None:
            return
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGKILL):
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
                return
            except subprocess.TimeoutExpired:
                pass

    def psql(self, sql, database="postgres"):
        got = subprocess.run([pg_bin("psql"), "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
                              "-h", self.socket, "-U", ACCOUNT, "-d", database, "-c", sql],
                             capture_output=True, text=True)
        if got.returncode != 0:
            raise Failure(f"psql failed: {got.stderr.strip()}")
        return got.stdout.strip()

    def _as_owner(self, cmd):
        if not self.account:
            return cmd
        return ["setpriv", "--reuid", str(self.account.pw_uid), "--regid", str(self.account.pw_gid),
                "--init-groups", "--pdeathsig", "INT", "--"] + cmd

    def _death_signal(self):
        # As root, setpriv arms the signal after changing user (a change of user clears it).
        return None if self.account else die_with_parent(signal.SIGINT)

    def _prepare_folder(self):
        if self.account:
            check_reachable_by(self.account, self.folder)
        os.makedirs(self.socket, exist_ok=True)
        if self.account:
            for path in (self.folder, self.socket):
                os.chown(path, self.account.pw_uid, self.account.pw_gid)
            if os.path.exists(self.log):
                os.chown(self.log, self.account.pw_uid, self.account.pw_gid)
        # Trust on the socket is safe only while no one else can reach it.
        os.chmod(self.socket, 0o700)

    def _initdb(self):
        got = subprocess.run(self._as_owner([pg_bin("initdb"), "-D", self.data, "-U", ACCOUNT,
                                             "--auth=trust", "-E", "UTF8", "--locale=C"]),
                             capture_output=True, text=True, cwd=self.folder)
        if got.returncode != 0:
            raise Failure(f"initdb failed in {self.data}: {got.stderr.strip() or got.stdout.strip()}")
        quoted = self.socket.replace("'", "''")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write("\n# Kelvo: a private server, reached through its socket folder only.\n"
                       f"listen_addresses = ''\nunix_socket_directories = '{quoted}'\n"
                       "max_connections = 300\n")

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"PostgreSQL stopped at once (exit {self.proc.returncode}):\n" + tail(self.log))
            ready = subprocess.run([pg_bin("pg_isready"), "-q", "-h", self.socket, "-U", ACCOUNT,
                                    "-d", "postgres"])
            if ready.returncode == 0:
                return
            time.sleep(0.1)
        self.stop()
        raise Failure(f"PostgreSQL did not accept connections within {timeout:.0f} s:\n" + tail(self.log))

    def _ensure_database(self):
        if self.psql(f"SELECT 1 FROM pg_database WHERE datname = '{DATABASE}'") != "1":
            self.psql(f"CREATE DATABASE {DATABASE}")


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no log)"


class Stop(BaseException):
    """A termination signal: unwinds like Ctrl-C so that the server is stopped."""


def on_signal(signum, frame):
    raise Stop()


def serve(folder):
    server = PostgresServer(folder)
    try:
        print(server.start(), flush=True)
        while server.proc.poll() is None:
            time.sleep(0.5)
        print(f"pgserver: PostgreSQL ended (exit {server.proc.returncode}):\n{tail(server.log)}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Stop):
        return 0
    finally:
        server.stop()


if __name__ == "__main__":
    # SIGINT too: a shell starts a background job with it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(serve(sys.argv[2]))
    except Failure as e:
        print(f"pgserver: {e}", file=sys.stderr)
        sys.exit(1)
