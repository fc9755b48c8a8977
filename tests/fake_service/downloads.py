"""Download-driver helpers of the fake service.

- "/static/ping.txt": the connectivity check the download driver probes
  while it waits for the network.
- `service.bytes_served[path]`: body bytes written per file path (the path
  as requested, without query; an expiring URL counts under the path it
  serves), counted as they go out, so a resumed download shows how much it
  fetched again.
- `service.refuse_connections()` / `service.release_connections()`: close
  the listening socket (connections are refused, as by a host that went
  away) and open it again on the same port.
"""

import collections
import re
import threading
import urllib.parse

PING_TEXT = b"  pong from the fake service\n"
_EXPIRING = re.compile(r"^/expiring/\d+(/.*)$")


class _CountingWriter:
    def __init__(self, real, count):
        self._real = real
        self._count = count

    def write(self, data):
        n = self._real.write(data)
        self._count(len(data))
        return n

    def flush(self):
        self._real.flush()


def _patch(handler_class):
    """Makes the handler count what _stream writes; once per class."""
    if getattr(handler_class, "_counts_bytes", False):
        return
    original = handler_class._stream

    def _stream(self, local, start, n, cut, rate):
        fake = self.server.fake
        counter = getattr(fake, "bytes_served", None)
        if counter is None:
            return original(self, local, start, n, cut, rate)
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        m = _EXPIRING.match(path)
        if m:
            path = m.group(1)

        def count(k):
            with fake.lock:
                counter[path] += k

        real = self.wfile
        self.wfile = _CountingWriter(real, count)
        try:
            return original(self, local, start, n, cut, rate)
        finally:
            self.wfile = real

    handler_class._stream = _stream
    handler_class._counts_bytes = True


def install(service):
    service.bytes_served = collections.Counter()
    state = {"refused": False}
    swap = threading.Lock()

    def ping(h, match, req):
        h.send(200, PING_TEXT, {"Content-Type": "text/plain"})

    service.add_route("GET", r"^/static/ping\.txt$", ping)

    original_start = service.start

    def start():
        result = original_start()
        _patch(service._httpd.RequestHandlerClass)
        return result

    def refuse_connections():
        with swap:
            if state["refused"]:
                return
            httpd = service._httpd
            state["port"] = httpd.server_address[1]
            state["handler"] = httpd.RequestHandlerClass
            state["server_class"] = type(httpd)
            httpd.shutdown()
            httpd.server_close()
            service._thread.join()
            state["refused"] = True

    def release_connections():
        with swap:
            if not state["refused"]:
                return
            httpd = state["server_class"]((service.host, state["port"]), state["handler"])
            httpd.daemon_threads = True
            httpd.fake = service
            service._httpd = httpd
            service._thread = threading.Thread(target=httpd.serve_forever, name="fake-service", daemon=True)
            service._thread.start()
            state["refused"] = False

    def bytes_for(path):
        with service.lock:
            return service.bytes_served[path]

    service.start = start
    service.refuse_connections = refuse_connections
    service.release_connections = release_connections
    service.bytes_for = bytes_for
