"""Catalogue behaviour of the fake web API that tests of the daemon's fetches need.

Installed after api.py (it needs `service.api`); adds to the same `ApiState`:

    cat = service.catalogue
    cat.page_size = 50              # collection games and owned keys in pages of 50
    cat.endless = True              # past the last page, the last page again, for ever
    gate = cat.gate("GET", r"^/games/")   # matching replies wait ...
    gate.wait_arrivals(20)                # ... until 20 have arrived
    gate.release()                        # ... and then all go
    cat.peak                        # most API requests in flight at once
    cat.cut("GET", r"^/games/", 10)  # next reply: full Content-Length, 10 bytes, closed
    cat.fail_pages[3] = 500         # page 3 of the paged listings answers 500

Every route of api.py is wrapped (gates, the in-flight count, cut bodies);
the paged listings and "shards of build 0" (the file looked up by its id
alone) are routes of this module, tried before those of api.py.
"""

import json
import re
import socket
import threading

MEDIA_TYPE = "application/vnd.tovik.v2+json"


class Gate:
    """Holds matching replies until release(); counts arrivals."""

    def __init__(self, method, pattern):
        self.method = method
        self.re = re.compile(pattern)
        self._open = threading.Event()
        self._cond = threading.Condition()
        self.arrivals = 0

    def matches(self, method, path):
        return method == self.method and self.re.search(path) is not None

    def hold(self):
        with self._cond:
            self.arrivals += 1
            self._cond.notify_all()
        self._open.wait(60)

    def wait_arrivals(self, n, timeout=20):
        with self._cond:
            return self._cond.wait_for(lambda: self.arrivals >= n, timeout)

    def release(self):
        self._open.set()


class _CutSender:
    """Stands in for the request handler: sends the headers of the whole
    body, then only `cut` bytes, then drops the connection."""

    def __init__(self, h, cut):
        self._h = h
        self._cut = cut

    def __getattr__(self, name):
        return getattr(self._h, name)

    def send(self, status, body=b"", headers=None, head=False):
        h = self._h
        h.send_response(status)
        headers = dict(headers or {})
        headers["Content-Length"] = str(len(body))
        for name, value in headers.items():
            h.send_header(name, value)
        h.end_headers()
        h.wfile.write(body[:self._cut])
        h.wfile.flush()
        h.close_connection = True
        try:
            h.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_json(self, status, value, headers=None):
        self.send(status, json.dumps(value).encode(), {"Content-Type": "application/json", **(headers or {})})


class Catalogue:
    def __init__(self):
        self.lock = threading.Lock()
        self.page_size = None  # None: the whole list on page 1
        self.endless = False
        self.fail_pages = {}  # page number -> status of the paged listings
        self.gates = []
        self.cuts = []
        self.in_flight = 0
        self.peak = 0

    def gate(self, method, pattern):
        g = Gate(method, pattern)
        with self.lock:
            self.gates.append(g)
        return g

    def cut(self, method, pattern, nbytes, times=1):
        with self.lock:
            self.cuts.append({"method": method, "re": re.compile(pattern), "cut": nbytes, "left": times})

    def reset_peak(self):
        with self.lock:
            self.peak = self.in_flight

    def page(self, items, page):
        """Page `page` (from 1) of `items`."""
        if self.page_size is None:
            out = items if page == 1 else []
        else:
            n = self.page_size
            out = items[(page - 1) * n:page * n]
        if not out and self.endless and items:
            out = items[-(self.page_size or len(items)):]
        return out

    def _take_cut(self, method, path):
        with self.lock:
            for c in self.cuts:
                if c["left"] > 0 and c["method"] == method and c["re"].search(path):
                    c["left"] -= 1
                    return c["cut"]
        return None

    def wrap(self, method, fn):
        def handler(h, match, req):
            with self.lock:
                self.in_flight += 1
                self.peak = max(self.peak, self.in_flight)
                gates = [g for g in self.gates if g.matches(method, req.path)]
            try:
                for g in gates:
                    g.hold()
                cut = self._take_cut(method, req.path)
                fn(h if cut is None else _CutSender(h, cut), match, req)
            finally:
                with self.lock:
                    self.in_flight -= 1
        return handler


def _page_number(req):
    values = req.query.get("page") or ["1"]
    try:
        return int(values[-1] or 1)
    except ValueError:
        return 1


def install(service):
    api = getattr(service, "api", None)
    if api is None or hasattr(service, "catalogue"):
        return
    cat = Catalogue()
    service.catalogue = cat

    def reply(h, status, value):
        h.send(status, json.dumps(value).encode(), {"Content-Type": MEDIA_TYPE})

    def guarded(method, fn):
        """api.py's checks: scripted faults first, then the API key."""
        def handler(h, match, req):
            fault = api.take_fault(method, req.path)
            if fault is not None:
                if fault["errors"] is not None:
                    body = json.dumps({"errors": fault["errors"]}).encode()
                    h.send(fault["status"], body, {"Content-Type": MEDIA_TYPE, **fault["headers"]})
                elif fault["body"] is not None:
                    body = fault["body"]
                    h.send(fault["status"], body.encode() if isinstance(body, str) else body,
                           {"Content-Type": "text/html", **fault["headers"]})
                else:
                    h.send(fault["status"], b"{}", {"Content-Type": MEDIA_TYPE, **fault["headers"]})
                return
            if api.keys.get(req.headers.get("Authorization", "")) is None:
                return reply(h, 401, {"errors": ["invalid api key"]})
            fn(h, match, req)
        return handler

    def failed_page(h, page):
        status = cat.fail_pages.get(page)
        if status is not None:
            reply(h, status, {"errors": [f"page {page} failed"]})
        return status is not None

    def collection_games(h, m, req):
        c = api.collections.get(int(m.group(1)))
        if c is None:
            return reply(h, 404, {"errors": ["collection not found"]})
        page = _page_number(req)
        if failed_page(h, page):
            return
        reply(h, 200, {"page": page, "per_page": cat.page_size or 50,
                       "collection_games": cat.page(c.get("collection_games", []), page)})

    def owned_keys(h, m, req):
        page = _page_number(req)
        if failed_page(h, page):
            return
        reply(h, 200, {"page": page, "per_page": cat.page_size or 50,
                       "owned_keys": cat.page(api.owned_keys, page)})

    def shards_of_file(h, m, req):
        if (req.query.get("api_key") or [""])[-1] not in api.keys:
            return reply(h, 401, {"errors": ["invalid api key"]})
        file_id = int(m.group(1))
        for b in api.builds.values():
            for f in b["files"]:
                if f["id"] == file_id:
                    return reply(h, 200, {"shards": f.get("shards", [])})
        reply(h, 404, {"errors": ["build file not found"]})

    ours = [
        ("GET", r"^/collections/(\d+)/collection-games$", guarded("GET", collection_games)),
        ("GET", r"^/profile/owned-keys$", guarded("GET", owned_keys)),
        ("GET", r"^/quarn/builds/0/files/(\d+)/(?:shards|cached-shards)$", shards_of_file),
    ]
    with service.lock:
        wrapped = [(m, p, cat.wrap(m, fn)) for m, p, fn in service.routes]
        first = [(m, re.compile(p), cat.wrap(m, fn)) for m, p, fn in ours]
        service.routes[:] = first + wrapped
