"""Publishing on the fake service: the storage side of new build files.

`install(service)` puts a `PublishState` at `service.publish`. A build file
created through the web API (POST /quarn/builds/<id>/files) then gets an
upload spec from here:

    pub = service.publish
    pub.provider = "s3"                       # "" or "gcs": resumable sessions
    pub.upload_params = {"x-goog-signature": "sig"}
    pub.session_status = [200]                # answers to the next session POSTs
    pub.fail(status=410)                      # the next chunk PUT answers 410
    pub.fail(commit=262144)                   # ... commits only that much (308)
    pub.fail(cut=True) / pub.fail(stall=2)    # drops the connection / waits
    pub.fail(then=503)                        # ... commits the chunk, answers 503
    pub.bytes_of(build_id, file_id)           # bytes of a completed upload

Resumable sessions: a POST to the file's upload URL (with the reply's
upload headers) answers 201 and a Location "/storage-sessions?upload_id=<id>"; PUTs
there carry "Content-Range: bytes a-b/*" (more to come), "bytes a-b/n"
(final) or "bytes */*" (status query). Committed bytes are kept; a chunk
that does not start at the committed end gets 400. Non-final chunks are
answered 308 with "Range: bytes=0-<last committed>", the final one 200.

S3: provider "s3" hands out an `awsSession` for the fake store of s3.py
(credentials registered there, so every request's signature is checked);
the object key is "builds/<build>/<file>-<type>".

With `discard` set, sessions count bytes without keeping them, and PUT
/sink takes any body (benchmarks). Either way, once the bytes are
complete the build file's download URL
(/quarn/builds/<b>/files/<f>/download?api_key=...) serves them, as the
storage routes of server.py serve `put_download` files.
"""

import re
import threading
import time
import uuid

_RANGE = re.compile(r"^bytes (\d+)-(\d+)/(\*|\d+)$")


class PublishState:
    """How new build files are uploaded; tests may set every member."""

    def __init__(self, service):
        self.service = service
        self.lock = threading.Lock()
        self.provider = ""
        self.upload_url = None     # replaces every upload URL handed out
        self.discard = False       # count committed bytes without keeping them (benchmarks)
        self.upload_params = {}
        self.upload_headers = {"content-type": "application/octet-stream", "x-goog-meta-origin": "push"}
        self.session_status = []   # statuses for the next session POSTs (201 when empty)
        self.sessions = {}         # session id -> {"build", "file", "type", "data", "done"}
        self.session_posts = []    # the headers of each session POST
        self.chunks = []           # (session id, Content-Range) of each PUT, in order
        self.faults = []           # scripted answers to chunk PUTs
        self.uploaded = {}         # (build id, file id) -> bytes
        self.s3_keys = {}          # (build id, file id) -> (bucket, key)
        self.aws = {"access_key_id": "AKIDPUSH", "access_key": "push/secret+key",
                    "session_token": "push-session-token", "region": "eu-west-3", "bucket": "builds"}

    def fail(self, status=None, commit=None, cut=False, stall=0, range=None, then=None, type=None, after=0,
             times=1):
        """Scripts the next `times` chunk PUTs (of files of `type` when given,
        once `after` such PUTs went through): answer `status`, or commit only
        `commit` bytes of the chunk (308), or drop the connection after
        reading the body (`cut`), or send `range` as the 308's Range header,
        or commit the chunk as usual and answer `then` all the same; `stall`
        seconds are waited first."""
        with self.lock:
            self.faults.append({"status": status, "commit": commit, "cut": cut, "stall": stall,
                                "range": range, "then": then, "type": type, "after": after, "left": times})

    def _take_fault(self, file_type):
        with self.lock:
            for f in self.faults:
                if f["left"] <= 0 or (f["type"] and f["type"] != file_type):
                    continue
                if f["after"] > 0:
                    f["after"] -= 1
                    return None
                f["left"] -= 1
                return f
        return None

    def bytes_of(self, build_id, file_id):
        """The completed upload of a build file (resumable or S3), or None."""
        key = (build_id, file_id)
        if key in self.uploaded:
            return self.uploaded[key]
        s3_key = self.s3_keys.get(key)
        return self.service.s3.objects.get(s3_key) if s3_key else None

    def session_for(self, build_id, file_id):
        with self.lock:
            return next((s for s in self.sessions.values()
                         if s["build"] == build_id and s["file"] == file_id), None)


def install(service):
    state = PublishState(service)
    service.publish = state
    api = service.api

    def upload_reply(build_id, f, reply):
        reply = dict(reply)
        reply["upload_params"] = dict(state.upload_params)
        reply["upload_headers"] = dict(state.upload_headers)
        reply["provider"] = state.provider
        # Upload rights travel in the query, as with signed storage URLs.
        reply["upload_url"] = state.upload_url or reply["upload_url"] + "?X-Goog-Signature=" + uuid.uuid4().hex
        if state.provider == "s3":
            aws = dict(state.aws)
            aws["key"] = f"builds/{build_id}/{f['id']}-{f['type']}"
            service.s3.add_credentials(aws["access_key_id"], aws["access_key"], aws["session_token"])
            reply["aws_session"] = aws
            state.s3_keys[(build_id, f["id"])] = (aws["bucket"], aws["key"])
        return reply

    api.upload_reply = upload_reply

    def file_type(build_id, file_id):
        f = api.find_file(build_id, file_id)
        return f["type"] if f else ""

    def complete(session):
        data = bytes(session["data"])
        session["done"] = True
        key = (session["build"], session["file"])
        state.uploaded[key] = data
        service.put_download(f"/quarn/builds/{key[0]}/files/{key[1]}/download", data)

    def open_session(h, m, req):
        with state.lock:
            state.session_posts.append(dict(req.headers))
            status = state.session_status.pop(0) if state.session_status else 201
        if status != 201:
            h.send(status, b"no session for you\n", {"Content-Type": "text/plain"})
            return
        build_id, file_id = int(m.group(1)), int(m.group(2))
        sid = uuid.uuid4().hex
        with state.lock:
            state.sessions[sid] = {"build": build_id, "file": file_id, "type": file_type(build_id, file_id),
                                   "data": bytearray(), "size": 0, "done": False}
        h.send(201, b"", {"Location": service.url("/storage-sessions") + "?upload_id=" + sid})

    def committed_headers(session):
        n = session["size"]
        return {"Range": f"bytes=0-{n - 1}"} if n > 0 else {}

    def put_chunk(h, m, req):
        sid = (req.query.get("upload_id") or [""])[0]
        session = state.sessions.get(sid)
        if session is None:
            h.send(404, b"no such session\n", {"Content-Type": "text/plain"})
            return
        content_range = h.headers.get("Content-Range", "")
        body = h.body()
        with state.lock:
            state.chunks.append((sid, content_range))
        if content_range == "bytes */*":
            if session["done"]:
                h.send(200, b"")
            else:
                h.send(308, b"", committed_headers(session))
            return
        fault = state._take_fault(session["type"]) or {}
        if fault.get("stall"):
            time.sleep(fault["stall"])
        if fault.get("cut"):
            h.close_connection = True
            try:
                h.connection.shutdown(2)
            except OSError:
                pass
            return
        if fault.get("status"):
            h.send(fault["status"], b"scripted failure\n", {"Content-Type": "text/plain"})
            return
        if fault.get("range"):
            h.send(308, b"", {"Range": fault["range"]})
            return
        parsed = _RANGE.match(content_range)
        if not parsed or int(parsed.group(1)) != session["size"] or \
                int(parsed.group(2)) - int(parsed.group(1)) + 1 != len(body):
            h.send(400, f"bad Content-Range {content_range!r}\n".encode(), {"Content-Type": "text/plain"})
            return
        take = body if fault.get("commit") is None else body[:fault["commit"]]
        session["size"] += len(take)
        if not state.discard:
            session["data"] += take
        final = parsed.group(3) != "*" and len(take) == len(body)
        completed = final and int(parsed.group(3)) == session["size"]
        if completed:
            complete(session)
        if fault.get("then"):
            h.send(fault["then"], b"stored, but answered in error\n", {"Content-Type": "text/plain"})
            return
        if completed:
            h.send(200, b"{}", {"Content-Type": "application/json"})
            return
        h.send(308, b"", committed_headers(session))

    def download(head):
        def handler(h, m, req):
            key = (int(m.group(1)), int(m.group(2)))
            s3_key = state.s3_keys.get(key)
            path = req.path
            if s3_key and path not in service.downloads and s3_key in service.s3.objects:
                data = service.s3.objects[s3_key]
                state.uploaded[key] = data
                service.put_download(path, data)
            if not h._storage(head):
                h._file(head)
        return handler

    def sink(h, m, req):
        h.send(200, b"")

    service.add_route("POST", r"^/storage-uploads/(\d+)/(\d+)$", open_session)
    service.add_route("PUT", r"^/sink$", sink)
    service.add_route("PUT", r"^/storage-sessions$", put_chunk)
    service.add_route("GET", r"^/quarn/builds/(\d+)/files/(\d+)/download$", download(False))
    service.add_route("HEAD", r"^/quarn/builds/(\d+)/files/(\d+)/download$", download(True))
