"""One GET from the conversion server, read by hand.

http.client refuses a status line or a header line longer than 64 KB with an
exception of its own; a server that sends one (a proxy's error page, a broken
instance) must get a plain message, not a traceback. This reader takes lines
of any length up to MAX_HEAD in all, and the body as Content-Length, chunked
transfer or the end of the connection says."""

import socket
import ssl
import urllib.parse

# The most an answer's status line and headers may take together.
MAX_HEAD = 16 * 1024 * 1024


class HttpFailure(Exception):
    """The exchange failed; the text says why, for a person."""


class Answer:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name):
        return self.headers.get(name.lower())


class _Reader:
    def __init__(self, sock):
        self.sock, self.buffer, self.taken = sock, bytearray(), 0

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buffer += data
        return True

    def line(self, limit, what):
        """The next line without its CR LF (or LF); None when the connection ended first.
        LIMIT bounds the bytes taken as lines so far, this one included; WHAT names them."""
        start = 0
        while True:
            at = self.buffer.find(b"\n", start)
            end = at + 1 if at >= 0 else len(self.buffer)
            if self.taken + end > limit:
                raise HttpFailure(f"{what} is longer than {_size(limit)}")
            if at >= 0:
                line = bytes(self.buffer[:at])
                del self.buffer[:at + 1]
                self.taken += at + 1
                return line[:-1] if line.endswith(b"\r") else line
            start = len(self.buffer)
            if not self._more():
                return None

    def exactly(self, n):
        while len(self.buffer) < n:
            if not self._more():
                raise HttpFailure(f"the connection ended {n - len(self.buffer)} bytes before the body's end")
        data = bytes(self.buffer[:n])
        del self.buffer[:n]
        return data

    def rest(self):
        while self._more():
            pass
        data = bytes(self.buffer)
        self.buffer.clear()
        return data


def _size(n):
    return f"{n // (1024 * 1024)} MB" if n >= 1024 * 1024 else f"{n} bytes"


def _status(line):
    """(code, reason) of a status line such as "HTTP/1.1 200 OK", whatever its length."""
    text = line.decode("latin-1")
    parts = text.split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit() or len(parts[1]) != 3:
        shown = text[:80] + ("..." if len(text) > 80 else "")
        raise HttpFailure(f"its answer does not start with an HTTP status line: {shown!r}")
    return int(parts[1]), parts[2] if len(parts) > 2 else ""


def _chunked(reader):
    body = bytearray()
    while True:
        size_line = reader.line(reader.taken + 4096, "a chunk's size line")
        if size_line is None:
            raise HttpFailure("the connection ended inside a chunked body")
        try:
            size = int(size_line.split(b";")[0].strip() or b"x", 16)
        except ValueError:
            raise HttpFailure(f"a chunk's size is not a number: {size_line[:40]!r}")
        if size == 0:
            while reader.line(reader.taken + MAX_HEAD, "the trailer"):  # up to the empty line
                pass
            return bytes(body)
        body += reader.exactly(size)
        reader.exactly(2)


def get(url, headers=None, timeout=10):
    """GET URL with the extra HEADERS; the Answer. Raises HttpFailure, or OSError for the network."""
    parts = urllib.parse.urlsplit(url)
    secure = parts.scheme == "https"
    port = parts.port or (443 if secure else 80)
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    host = parts.hostname if parts.port is None else f"{parts.hostname}:{parts.port}"
    lines = [f"GET {target} HTTP/1.1", f"Host: {host}", "Accept: */*", "Connection: close"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    request = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    with socket.create_connection((parts.hostname, port), timeout=timeout) as raw:
        sock = ssl.create_default_context().wrap_socket(raw, server_hostname=parts.hostname) if secure else raw
        sock.sendall(request)
        reader = _Reader(sock)
        while True:  # an interim answer (1xx) comes before the real one
            status_line = reader.line(MAX_HEAD, "its status line")
            if status_line is None:
                raise HttpFailure("the server closed the connection without an answer")
            status, reason = _status(status_line)
            found = {}
            while True:
                line = reader.line(MAX_HEAD, "its status line and headers")
                if line is None:
                    raise HttpFailure("the connection ended inside the answer's headers")
                if not line:
                    break
                name, _, value = line.decode("latin-1").partition(":")
                found[name.strip().lower()] = value.strip()
            if status >= 200:
                break
        if "chunked" in found.get("transfer-encoding", "").lower():
            body = _chunked(reader)
        elif found.get("content-length", "").isdigit():
            body = reader.exactly(int(found["content-length"]))
        else:
            body = reader.rest()
        return Answer(status, reason, found, body)
