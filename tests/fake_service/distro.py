"""The two distribution services that `elfprops --analyze-distro` asks.

The release manifest is a static file (`service.put(path, text)` at
"/16.04.4/ubuntu-16.04.4-desktop-<arch>.manifest"). The package search
answers "/debsearch/by-file-path/ubuntu/<codeword>/<arch>?file=<path>":

    service.distro.packages["/lib/libfoo.so"] = ["libfoo-dbg", "libfoo1"]
    service.distro.status["/lib/libbar.so"] = 500    # any other status
    service.distro.raw["/lib/libbaz.so"] = b"not json"

A path it knows nothing of gets 404.
"""


class DistroState:
    def __init__(self):
        self.packages = {}
        self.status = {}
        self.raw = {}


def _search(h, match, req):
    state = h.server.fake.distro
    path = req.query.get("file", [""])[0]
    if path in state.status:
        h.send(state.status[path], b"", {"Content-Type": "text/plain"})
    elif path in state.raw:
        h.send(200, state.raw[path], {"Content-Type": "application/json"})
    elif path in state.packages:
        h.send_json(200, {"packages": state.packages[path]})
    else:
        h.send(404, b"", {"Content-Type": "text/plain"})


def install(service):
    service.distro = DistroState()
    service.add_route("GET", r"^/debsearch/by-file-path/ubuntu/[^/]+/[^/]+$", _search)
