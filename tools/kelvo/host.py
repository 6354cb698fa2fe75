"""Running headless-host.exe under Wine, and writing the batches it reads."""

import contextlib
import ctypes
import signal
import subprocess


def die_with_parent():
    """Run in the child before exec: the child gets SIGTERM if this script dies, even by SIGKILL."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def batch_arg(text):
    """A text as one quoted batch argument."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def end_process(proc, grace=5):
    """Ends a child that is still running: asked first, then killed."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_host(build, args, cwd, stdout, stderr=None, stdin=None, env=None, timeout=None):
    """Runs the headless host of the build with ARGS and returns its exit status.

    Its output goes to files, not pipes: Wine's own service processes keep
    inherited pipes open after the host exits. stderr None joins stdout. The
    host is ended when this call is interrupted or times out."""
    with open(stdout, "wb") as out, (open(stderr, "wb") if stderr else contextlib.nullcontext(out)) as err:
        proc = subprocess.Popen([build.wine_run, build.host, *args], cwd=cwd, env=env,
                                stdin=stdin or subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=die_with_parent)
        try:
            return proc.wait(timeout=timeout)
        except BaseException:
            end_process(proc)
            raise
