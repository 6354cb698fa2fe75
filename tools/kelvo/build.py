"""The folders of a build: the Windows tree (Wine runner, prefix, install
tree) and the native tree (the conversion server).

KELVO_BUILD_DIR holds both trees (win/ and native/, default build/ in the
project); KELVO_WIN_BUILD and KELVO_NATIVE_BUILD name one tree apart, and
KELVO_HOST_DIR another install tree, as the tests do with their own copy."""

import os
import subprocess
import sys

from . import ROOT, Failure

# The demo and convert driver, as ./kelvo runs it.
DRIVER = [sys.executable, "-m", "kelvo"]


class Build:
    """NATIVE None: a build of the Windows side alone, without the server."""

    def __init__(self, win, native, install=None):
        self.win = os.path.abspath(win)
        self.native = native and os.path.abspath(native)
        self.install = os.path.abspath(install or os.path.join(self.win, "install"))
        self.server = native and os.path.join(self.native, "server", "kelvo-server")
        self.renderer = native and os.path.join(self.native, "render", "kelvo-render")
        self.wine_run = os.path.join(self.win, "wine-run")
        self.prefix = os.path.join(self.win, "wineprefix")
        self.host = os.path.join(self.install, "headless-host.exe")
        self.plugin = os.path.join(self.install, "Plug-Ins", "Kelvo Transform", "Kelvo.pln")

    @classmethod
    def from_env(cls, env=os.environ):
        both = env.get("KELVO_BUILD_DIR") or os.path.join(ROOT, "build")
        return cls(env.get("KELVO_WIN_BUILD") or os.path.join(both, "win"),
                   env.get("KELVO_NATIVE_BUILD") or os.path.join(both, "native"),
                   env.get("KELVO_HOST_DIR"))

    def driver_env(self, base=os.environ):
        """The environment in which DRIVER runs on this build, its report in plain text, 120 columns wide."""
        return dict(base, KELVO_WIN_BUILD=self.win, KELVO_NATIVE_BUILD=self.native, KELVO_HOST_DIR=self.install,
                    PYTHONPATH=os.path.join(ROOT, "tools"), NO_COLOR="1", COLUMNS="120")

    def check_host(self):
        for path, what in ((self.wine_run, "the Wine runner"), (self.host, "the headless host"),
                           (self.plugin, "the plug-in")):
            if not os.path.exists(path):
                raise Failure(f"{what} is missing ({path}): run ./kelvo build")

    def check_server(self):
        if not self.server or not os.access(self.server, os.X_OK):
            raise Failure(f"the conversion server is not built ({self.server}): run ./kelvo build")

    def check_renderer(self):
        if not self.renderer or not os.access(self.renderer, os.X_OK):
            raise Failure(f"the equation renderer is not built ({self.renderer}): run ./kelvo build")


def with_own_install(win, native, dest):
    """The build with its own copy of the Windows tree's install tree in DEST: tests
    need nothing more than a `cmake --build` before ctest."""
    subprocess.run(["cmake", "--install", win, "--prefix", dest], check=True, stdout=subprocess.DEVNULL)
    return Build(win, native, dest)
