"""The service's side of peer-to-peer sharing: cached shards of build files
and their downloads ("/quarn/builds/<b>/files/<f>/cached-shards/<i>/download").

    p2p.add_sharded_file(service, build_id, file_id, data, [1000, 500, 2000])

lists the file's shards (ids: SHA-256 of each piece) for both shard routes
of api.py and serves each piece at its download path; requests are recorded
by the server as usual.
"""

import hashlib
import re


def add_sharded_file(service, build_id, file_id, data, sizes):
    """Cuts `data` into pieces of `sizes` (which must add up to its length)."""
    assert sum(sizes) == len(data)
    api = service.api
    build = api.builds.get(build_id) or api.add_build(id=build_id)
    f = next((x for x in build["files"] if x["id"] == file_id), None) or api.add_build_file(build["id"], id=file_id)
    f["size"] = len(data)
    f["shards"] = []
    off = 0
    for i, n in enumerate(sizes):
        piece = data[off:off + n]
        off += n
        f["shards"].append({"id": hashlib.sha256(piece).hexdigest(), "size": n})
        service.p2p_shards[(build_id, file_id, i)] = piece
    return f


def shard_path(build_id, file_id, index):
    return f"/quarn/builds/{build_id}/files/{file_id}/cached-shards/{index}/download"


def install(service):
    service.p2p_shards = {}

    def download(head):
        def handler(h, m, req):
            piece = service.p2p_shards.get((int(m.group(1)), int(m.group(2)), int(m.group(3))))
            if piece is None:
                h.send(404, b'{"errors":["shard not found"]}', {"Content-Type": "application/json"}, head=head)
                return
            headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}
            r = re.match(r"bytes=(\d+)-(\d*)$", h.headers.get("Range", "") or "")
            if r and piece:
                start = int(r.group(1))
                end = min(int(r.group(2)) if r.group(2) else len(piece) - 1, len(piece) - 1)
                if start >= len(piece):
                    h.send(416, b"", {"Content-Range": f"bytes */{len(piece)}"}, head=head)
                    return
                headers["Content-Range"] = f"bytes {start}-{end}/{len(piece)}"
                h.send(206, piece[start:end + 1], headers, head=head)
                return
            h.send(200, piece, headers, head=head)
        return handler

    pattern = r"^/quarn/builds/(\d+)/files/(\d+)/cached-shards/(\d+)/download$"
    service.add_route("GET", pattern, download(False))
    service.add_route("HEAD", pattern, download(True))
