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

Storage behaviour for download tests (see FakeService): per-file extra
headers (`put(..., goog_hash=True)` adds "x-goog-hash: crc32c=..."),
scripted faults consumed one per request (`fault(path, cut=N)`, `stall=S`,
`status=500`, `ignore_range=True`), a byte rate per file (`slow(path, bps)`),
and redirects to expiring URLs: "/redirect/<ttl_ms>/<path>" answers 302 to
"/expiring/<deadline_ms>/<path>", which serves the file until the deadline
and answers 403 after it. `put_download(api_path, data, ttl_ms)` makes the
web API's download URL `api_path` ("/uploads/5/download", ...) answer a
request that carries a non-empty "api_key" with such a redirect to the
stored file.

Run as a program to serve a folder by hand: python3 server.py ROOT
"""

import http.server
import json
import os
import re
import sys
import threading
import time
import urllib.parse

_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")
_EXPIRING = re.compile(r"^/expiring/(\d+)(/.*)$")
_REDIRECT = re.compile(r"^/redirect/(\d+)(/.*)$")


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    """CRC-32C (Castagnoli) of `data`; pure Python, meant for test-sized files."""
    crc = 0xFFFFFFFF
    t = _CRC32C_TABLE
    for b in data:
        crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def goog_hash_value(data):
    """The "x-goog-hash" value for `data`: "crc32c=" and the big-endian digest in base64."""
    import base64
    return "crc32c=" + base64.b64encode(crc32c(data).to_bytes(4, "big")).decode()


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
    # Headers and body go out in two writes: with Nagle on, the body can
    # wait for the client's delayed ACK (~40 ms), as no real server lets it.
    disable_nagle_algorithm = True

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
        # One handler object serves every request of a kept-alive
        # connection: forget the last request's body, and read this one's
        # whole, so that an unread body never runs into the next request.
        self.__dict__.pop("_body", None)
        if method in ("POST", "PUT", "DELETE"):
            self.body()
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

    def _file(self, head, req=None, path=None):
        req = req or self._record()
        fake = self.server.fake
        url_path = path or req.path
        local = fake.local_path(url_path)
        if local is None or not os.path.isfile(local):
            self._send(404, b"not found\n", {"Content-Type": "text/plain"}, head)
            return
        fault = fake.next_fault(url_path)
        if fault.get("stall"):
            time.sleep(fault["stall"])
        if fault.get("status"):
            self._send(fault["status"], b"scripted failure\n", {"Content-Type": "text/plain"}, head)
            return
        size = os.path.getsize(local)
        span = None if fault.get("ignore_range") else parse_range(self.headers.get("Range"), size)
        common = {"Accept-Ranges": "bytes", "Content-Type": "application/octet-stream",
                  **fake.file_headers.get(url_path, {})}
        if span == "unsatisfiable":
            common = {k: v for k, v in common.items() if not isinstance(v, list)}
            self._send(416, b"", {**common, "Content-Range": f"bytes */{size}"}, head)
            return
        if span is None:
            start, end, status = 0, size - 1, 200
        else:
            (start, end), status = span, 206
            common["Content-Range"] = f"bytes {start}-{end}/{size}"
        self.send_response(status)
        common["Content-Length"] = str(end - start + 1)
        for name, value in common.items():
            for v in value if isinstance(value, list) else [value]:
                self.send_header(name, v)
        self.end_headers()
        if head:
            return
        self._stream(local, start, end - start + 1, fault.get("cut"), fake.rates.get(url_path))

    def _stream(self, local, start, n, cut, rate):
        """Writes n bytes of the file from start; stops (and drops the
        connection) after `cut` bytes; paces to `rate` bytes per second."""
        limit = n if cut is None else min(cut, n)
        chunk = 256 * 1024 if rate is None else max(1, min(64 * 1024, rate // 10))
        sent = 0
        began = time.monotonic()
        with open(local, "rb") as f:
            f.seek(start)
            while sent < limit:
                data = f.read(min(chunk, limit - sent))
                if not data:
                    break
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                    return
                sent += len(data)
                if rate:
                    ahead = sent / rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
        if sent < n:
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

    def _storage(self, head):
        """The expiring-URL routes; True when the path was one of them."""
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        download = self.server.fake.downloads.get(path)
        if download is not None:
            req = self._record()
            if not (req.query.get("api_key") or [""])[0]:
                self._send(401, b'{"errors":["invalid api key"]}', {"Content-Type": "application/json"}, head)
                return True
            fault = self.server.fake.next_fault(path)
            if fault.get("status"):
                self._send(fault["status"], b"scripted failure\n", {"Content-Type": "text/plain"}, head)
                return True
            storage_path, ttl_ms = download
            deadline = int(time.time() * 1000) + ttl_ms
            self._send(302, b"", {"Location": f"/expiring/{deadline}{urllib.parse.quote(storage_path)}"}, head)
            return True
        m = _REDIRECT.match(path)
        if m:
            self._record()
            deadline = int(time.time() * 1000) + int(m.group(1))
            target = f"/expiring/{deadline}{urllib.parse.quote(m.group(2))}"
            if parsed.query:
                target += "?" + parsed.query
            self._send(302, b"", {"Location": target}, head)
            return True
        m = _EXPIRING.match(path)
        if m:
            req = self._record()
            if time.time() * 1000 > int(m.group(1)):
                self._send(403, b"<Error><Code>ExpiredToken</Code></Error>", {"Content-Type": "application/xml"},
                           head)
            else:
                self._file(head, req, m.group(2))
            return True
        return False

    def do_GET(self):
        if not self._dispatch("GET") and not self._storage(False):
            self._file(head=False)

    def do_HEAD(self):
        if not self._dispatch("HEAD") and not self._storage(True):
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
        self.host = "127.0.0.1"  # the bind address; tests inside a network namespace set their own
        self.requests = []
        self.routes = []
        self.file_headers = {}  # URL path -> extra response headers
        self.faults = {}        # URL path -> list of scripted faults, one per request
        self.rates = {}         # URL path -> bytes per second
        self.downloads = {}     # API download path -> (storage path, ttl in ms)
        self.lock = threading.Lock()
        self._httpd = None
        self._thread = None

    @property
    def port(self):
        return self._httpd.server_address[1]

    def url(self, path="/"):
        if not path.startswith("/"):
            path = "/" + path
        return f"http://{self.host}:{self.port}{urllib.parse.quote(path)}"

    def add_route(self, method, pattern, handler):
        """Serves `method` requests whose path matches `pattern` (a regex)."""
        self.routes.append((method, re.compile(pattern), handler))

    def put(self, path, data, goog_hash=False):
        """Writes `data` (bytes or text) as the file served at `path`.

        goog_hash: True sends the data's "x-goog-hash: crc32c=..."; a text
        sends that value instead (a wrong digest, an md5 value, ...); a
        list sends each of its values."""
        target = self.local_path(path)
        if target is None:
            raise ValueError(f"path leads outside the root: {path}")
        data = data.encode() if isinstance(data, str) else data
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        if goog_hash is True:
            self.file_headers[path] = {"x-goog-hash": goog_hash_value(data)}
        elif goog_hash:
            self.file_headers[path] = {"x-goog-hash": goog_hash}
        return self.url(path)

    def put_download(self, api_path, data, ttl_ms=60000, goog_hash=False):
        """Stores `data` under "/storage" + api_path and makes the API's
        download URL `api_path` redirect to it through an expiring URL
        valid for ttl_ms. Returns the storage path."""
        storage_path = "/storage" + api_path + "/file.bin"
        self.put(storage_path, data, goog_hash)
        self.downloads[api_path] = (storage_path, ttl_ms)
        return storage_path

    def fault(self, path, **fault):
        """Queues one fault for the next request of `path`: cut=N (end the
        body after N bytes and drop the connection), stall=S (wait S seconds
        first), status=N (answer N), ignore_range=True (send the whole file)."""
        with self.lock:
            self.faults.setdefault(path, []).append(fault)

    def slow(self, path, bytes_per_second):
        """Serves `path` at about this rate from now on."""
        self.rates[path] = bytes_per_second

    def next_fault(self, path):
        with self.lock:
            queue = self.faults.get(path)
            return queue.pop(0) if queue else {}

    def requests_for(self, path):
        with self.lock:
            return [r for r in self.requests if r.path == path]

    def local_path(self, path):
        """The file below root for a URL path; None for one that leaves it."""
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if any(p == ".." for p in parts):
            return None
        return os.path.join(self.root, *parts)

    def start(self):
        os.makedirs(self.root, exist_ok=True)
        self._httpd = http.server.ThreadingHTTPServer((self.host, 0), _Handler)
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
