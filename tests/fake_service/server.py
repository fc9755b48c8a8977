"""A loopback stand-in for the service's storage: static files over HTTP.

Serves the files below a root folder on 127.0.0.1, on a free port, with
single byte ranges (206, and 416 with "Content-Range: bytes */<size>" when
unsatisfiable). Standard library only. Every request is recorded so that
tests can assert what the program asked for.

    server = FakeService(root)
    server.start()
    url = server.url("/builds/1/archive.zip")
    ...
    server.stop()

Other behaviour (API endpoints, login, faults) is added with routes, each
area in its own module of this folder:

    server.add_route("GET", r"^/profile$", handler)   # regex on the path
    def handler(h, match, req): h.send_json(200, {...})

A route's handler gets the request handler `h` (with send/send_json/body),
the regex match and the RecordedRequest; routes are tried in the order they
were added, before the static files.

Run as a program to serve a folder by hand: python3 server.py ROOT
"""

import http.server
import json
import os
import re
import sys
import threading
import urllib.parse

_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


class RecordedRequest:
    """What one request asked for: method, path (no query), query, headers."""

    def __init__(self, method, path, query, headers):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers

    def __repr__(self):
        return f"RecordedRequest({self.method} {self.path})"


def parse_range(header, size):
    """The (start, end) inclusive byte span a Range header asks for.

    None when the header should be ignored (absent, malformed, several
    ranges: the whole file is sent); "unsatisfiable" when no byte of the
    file is in it.
    """
    if not header:
        return None
    m = _RANGE.match(header.strip())
    if not m:
        return None
    first, last = m.group(1), m.group(2)
    if first == "" and last == "":
        return None
    if first == "":  # suffix: the last N bytes
        n = int(last)
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1) if size > 0 else "unsatisfiable"
    start = int(first)
    if start >= size:
        return "unsatisfiable"
    end = size - 1 if last == "" else min(int(last), size - 1)
    if end < start:
        return None  # an invalid range is ignored
    return (start, end)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-service/1"

    def log_message(self, format, *args):  # quiet unless asked
        if self.server.fake.verbose:
            sys.stderr.write("fake_service: " + (format % args) + "\n")

    def _record(self):
        parsed = urllib.parse.urlsplit(self.path)
        req = RecordedRequest(self.command, urllib.parse.unquote(parsed.path),
                              urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
                              dict(self.headers.items()))
        with self.server.fake.lock:
            self.server.fake.requests.append(req)
        return req

    def body(self):
        """The request body (read once, by Content-Length)."""
        if not hasattr(self, "_body"):
            n = int(self.headers.get("Content-Length") or 0)
            self._body = self.rfile.read(n) if n > 0 else b""
        return self._body

    def send(self, status, body=b"", headers=None, head=False):
        self._send(status, body, headers, head)

    def send_json(self, status, value, headers=None):
        body = json.dumps(value).encode()
        self._send(status, body, {"Content-Type": "application/json", **(headers or {})})

    def _dispatch(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        for m, pattern, fn in self.server.fake.routes:
            if m != method:
                continue
            match = pattern.match(path)
            if match:
                fn(self, match, self._record())
                return True
        return False

    def _send(self, status, body=b"", headers=None, head=False):
        self.send_response(status)
        headers = dict(headers or {})
        headers.setdefault("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def _file(self, head):
        req = self._record()
        path = self.server.fake.local_path(req.path)
        if path is None or not os.path.isfile(path):
            self._send(404, b"not found\n", {"Content-Type": "text/plain"}, head)
            return
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        span = parse_range(self.headers.get("Range"), size)
        common = {"Accept-Ranges": "bytes", "Content-Type": "application/octet-stream"}
        if span == "unsatisfiable":
            self._send(416, b"", {**common, "Content-Range": f"bytes */{size}"}, head)
        elif span is None:
            self._send(200, data, common, head)
        else:
            start, end = span
            self._send(206, data[start:end + 1],
                       {**common, "Content-Range": f"bytes {start}-{end}/{size}"}, head)

    def do_GET(self):
        if not self._dispatch("GET"):
            self._file(head=False)

    def do_HEAD(self):
        if not self._dispatch("HEAD"):
            self._file(head=True)

    def do_POST(self):
        if not self._dispatch("POST"):
            self._record()
            self._send(404, b"not found\n", {"Content-Type": "text/plain"})

    def do_PUT(self):
        if not self._dispatch("PUT"):
            self._record()
            self._send(404, b"not found\n", {"Content-Type": "text/plain"})

    def do_DELETE(self):
        if not self._dispatch("DELETE"):
            self._record()
            self._send(404, b"not found\n", {"Content-Type": "text/plain"})


class FakeService:
    """Static files below `root`, served on 127.0.0.1 on a free port."""

    def __init__(self, root, verbose=False):
        self.root = os.path.abspath(root)
        self.verbose = verbose
        self.requests = []
        self.routes = []
        self.lock = threading.Lock()
        self._httpd = None
        self._thread = None

    @property
    def port(self):
        return self._httpd.server_address[1]

    def url(self, path="/"):
        if not path.startswith("/"):
            path = "/" + path
        return f"http://127.0.0.1:{self.port}{urllib.parse.quote(path)}"

    def add_route(self, method, pattern, handler):
        """Serves `method` requests whose path matches `pattern` (a regex)."""
        self.routes.append((method, re.compile(pattern), handler))

    def put(self, path, data):
        """Writes `data` (bytes or text) as the file served at `path`."""
        target = self.local_path(path)
        if target is None:
            raise ValueError(f"path leads outside the root: {path}")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return self.url(path)

    def local_path(self, path):
        """The file below root for a URL path; None for one that leaves it."""
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if any(p == ".." for p in parts):
            return None
        return os.path.join(self.root, *parts)

    def start(self):
        os.makedirs(self.root, exist_ok=True)
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.fake = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="fake-service", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: server.py ROOT\n")
        return 2
    service = FakeService(argv[1], verbose=True).start()
    print(service.url("/"), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
