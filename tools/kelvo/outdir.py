"""The output folder of one run of ./kelvo demo or ./kelvo convert.

Its marker file says that a run made the folder, so that the next run may
set aside what that one wrote, and it is the lock: the run holds an flock on it
from start to end and writes its process id into it. The lock goes with the
process, however it ends; the descriptor is not inherited, so Wine's
lingering service processes do not keep it."""

import fcntl
import json
import os
import re
import time

from . import Failure

MARKER = ".kelvo-output"
DOCUMENT = "document.json"
BATCH = "batch.txt"
RUN = "run.json"
EARLIER = "earlier"
DOCUMENTS = "documents"
# What a run leaves in its output folder. The documents folder stays for the
# next run, as a real one would: Before\ and After\ gather every run's
# equations, whose names never collide; so does the local server's database,
# whose job ids go on. The rest is one run's own, and the next run moves it
# aside into earlier/<when it started>/.
OUTPUTS = (DOCUMENTS, DOCUMENT, BATCH, "journal.jsonl", "host-output.txt", "story.txt",
           "server.db", "server.db-wal", "server.db-shm", "server.log", "job.json",
           "story-host.txt", "structure.txt", "pictures", "preview.pdf", "preview-1.png", "render.log", RUN)
KEPT = (DOCUMENTS, "server.db", "server.db-wal", "server.db-shm")
NOTE = ("Made by ./kelvo demo or ./kelvo convert; the next run keeps documents/ and server.db and moves the "
        "rest of what this one wrote into earlier/.\n")


class OutputFolder:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.marker = os.path.join(self.path, MARKER)
        self.fd = None
        self.finished = set()  # outputs of this run written whole

    def join(self, *names):
        return os.path.join(self.path, *names)

    def check(self):
        """Fails when the folder cannot take this run; changes nothing."""
        if os.path.exists(self.path) and not os.path.isdir(self.path):
            raise Failure(f"--out {self.path} is a file, not a folder")
        if not os.path.exists(self.path):
            self._check_can_make()
        if os.path.isdir(self.path) and not os.path.exists(self.marker) and os.listdir(self.path):
            raise Failure(f"{self.path} already holds other files; give an empty or new folder with --out")
        if os.path.exists(self.marker):
            fd = os.open(self.marker, os.O_RDONLY)
            try:
                self._take(fd, fcntl.LOCK_SH, wait=0)
            finally:
                os.close(fd)

    def _check_can_make(self):
        above = os.path.dirname(self.path)
        while not os.path.exists(above):
            above = os.path.dirname(above)
        if not os.path.isdir(above):
            raise Failure(f"--out {self.path} cannot be made: {above} is a file, not a folder")
        if not os.access(above, os.W_OK | os.X_OK):
            raise Failure(f"--out {self.path} cannot be made: {above} is not writable")

    def lock(self):
        """Takes the folder for this run, or fails naming the run that holds it."""
        self.check()
        os.makedirs(self.path, exist_ok=True)
        fd = os.open(self.marker, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            # A moment's wait rides out another run's look at the folder (its check above).
            self._take(fd, fcntl.LOCK_EX, wait=0.1)
        except BaseException:
            os.close(fd)
            raise
        os.ftruncate(fd, 0)
        os.pwrite(fd, (NOTE + f"process {os.getpid()}\n").encode(), 0)
        self.fd = fd

    def _take(self, fd, how, wait):
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(fd, how | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise Failure(f"{self.path}: folder in use by another run (process {self._holder()}); "
                                  "wait for it to end or give another folder with --out")
            time.sleep(0.02)

    def _holder(self):
        """The process id the holding run wrote, waited for a moment: it writes it just after locking."""
        deadline = time.monotonic() + 1.0
        while True:
            try:
                with open(self.marker, encoding="utf-8", errors="replace") as f:
                    m = re.search(r"^process (\d+)$", f.read(), re.M)
            except OSError:
                m = None
            if m or time.monotonic() > deadline:
                return m.group(1) if m else "unknown"
            time.sleep(0.02)

    def release(self):
        """Gives the folder up; its process id goes first, so that no later run is told of this one."""
        if self.fd is not None:
            os.ftruncate(self.fd, 0)
            os.pwrite(self.fd, NOTE.encode(), 0)
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        self.lock()
        return self

    def __exit__(self, *exc):
        self.release()

    def set_aside(self):
        """Moves the previous run's own files (all but documents/ and the server's database)
        into earlier/<when it started>/ and makes sure the documents folder is there. Returns the
        folder they went to, or None when there was nothing to move."""
        previous = [n for n in OUTPUTS if n not in KEPT and os.path.lexists(self.join(n))]
        os.makedirs(self.join(DOCUMENTS), exist_ok=True)
        if not previous:
            return None
        stamp = self._started_of_previous(previous)
        target = self.join(EARLIER, stamp)
        for k in range(2, 1000):
            if not os.path.lexists(target):
                break
            target = self.join(EARLIER, f"{stamp}-{k}")
        os.makedirs(target)
        for name in previous:
            os.replace(self.join(name), os.path.join(target, name))
        return target

    def _started_of_previous(self, names):
        """When the previous run started: its run.json says, else its oldest file's time."""
        try:
            with open(self.join(RUN), encoding="utf-8") as f:
                started = json.load(f).get("started", "")
            if re.fullmatch(r"\d{8}-\d{6}", started):
                return started
        except (OSError, ValueError, AttributeError):
            pass
        oldest = min(os.lstat(self.join(n)).st_mtime for n in names)
        return time.strftime("%Y%m%d-%H%M%S", time.localtime(oldest))

    def interrupted(self):
        """After an interrupted run: the document removed unless the host had saved it, and
        the other files the run left unfinished. Returns (their names, whether the document went)."""
        document = self.join(DOCUMENT)
        removed = DOCUMENT not in self.finished and os.path.lexists(document)
        if removed:
            os.remove(document)
        partial = [n + ("/" if os.path.isdir(self.join(n)) else "") for n in OUTPUTS
                   if n not in self.finished | {DOCUMENT, BATCH} and os.path.lexists(self.join(n))]
        return partial, removed
