"""Paths and the machine as the plug-in sees them under the build's Wine prefix."""

import os
import re
import subprocess

from . import Failure

# The client code the plug-in puts after the machine identifier in its identity.
CLIENT_CODE = "8"


def windows_path(path, prefix):
    """The path as a program under Wine sees it. Wine maps Z: to / unless the prefix says otherwise."""
    path = os.path.abspath(path)
    z = os.path.join(prefix, "dosdevices", "z:")
    if not os.path.lexists(z) or (os.path.islink(z) and os.readlink(z) == "/"):
        return "Z:" + path.replace("/", "\\")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    got = subprocess.run(["winepath", "-w", path], env=env, capture_output=True, text=True)
    if got.returncode != 0 or not got.stdout.strip():
        raise Failure(f"winepath cannot turn {path} into a Windows path: {got.stderr.strip()}")
    return got.stdout.strip()


def unix_path(path):
    """A Z: path back on this side; other paths as they are."""
    return path[2:].replace("\\", "/") if path[:2].upper() == "Z:" else path


def registry_value(prefix, hive, key, name):
    """A string value from the prefix's registry file (system.reg or user.reg), or None."""
    try:
        with open(os.path.join(prefix, hive), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    section = re.escape("[" + key.replace("\\", "\\\\") + "]")
    m = re.search(section + r'[^\[]*?"' + re.escape(name) + r'"="([^"]*)"', text, re.IGNORECASE)
    return m.group(1) if m else None


def machine_guid(prefix):
    """The MachineGuid the plug-in reads from the prefix's registry, or None before Wine made one."""
    return registry_value(prefix, "system.reg", "Software\\Microsoft\\Cryptography", "MachineGuid")


def client_identity(prefix):
    """The identity the plug-in sends as user_info: the machine's identifier, else the
    identifier the plug-in made for the user (ClientId); None when there is neither yet."""
    guid = machine_guid(prefix)
    if not (guid or "").strip():
        guid = (registry_value(prefix, "user.reg", "Software\\Kelvo Transform", "ClientId") or "").strip()
    return f"{guid}::{CLIENT_CODE}" if guid else None
