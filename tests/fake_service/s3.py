"""S3 multipart uploads on the fake service, path style below "/s3".

`install(service)` adds the routes and puts an `S3State` at `service.s3`.
Point the program at it with AWS_ENDPOINT_URL_S3=service.s3.endpoint();
objects then live at "/s3/<bucket>/<key>".

    s3 = service.s3
    s3.add_credentials("AKID", "secret", token="tok")  # the keys it accepts
    s3.fail("part", status=500, part=2, times=1)        # scripted faults
    s3.fail("create", status=307, location="http://elsewhere/")
    s3.objects[("bucket", "key")]                       # completed objects
    s3.aborts                                           # (bucket, key, upload id)

Every request must carry a valid signature version 4 Authorization header
for known credentials: "host", "x-amz-date" and "x-amz-content-sha256" (the
body's SHA-256) signed, and, for credentials with a session token,
"x-amz-security-token" equal to it and signed. A bad or missing signature,
an unknown key or a wrong token gets 403 with an S3 Error document. Parts
but the last must hold at least `min_part_size` bytes when completing.
Standard library only.
"""

import hashlib
import hmac
import re
import threading
import urllib.parse
import uuid
import xml.etree.ElementTree as ElementTree

PREFIX = "/s3"
_AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/,\s]+)/(\d{8})/([^/,\s]+)/s3/aws4_request,\s*"
                   r"SignedHeaders=([a-z0-9;-]+),\s*Signature=([0-9a-f]{64})$")


class S3State:
    """What the fake store holds and how it fails; tests may set every member."""

    def __init__(self, service):
        self.service = service
        self.lock = threading.Lock()
        self.credentials = {}  # access key id -> (secret, session token or "")
        self.uploads = {}      # upload id -> {"bucket", "key", "parts": {n: (etag, bytes)}}
        self.objects = {}      # (bucket, key) -> bytes
        self.aborts = []       # (bucket, key, upload id)
        self.regions = []      # the region of each accepted request
        self.faults = []       # {"op", "status", "part", "times", "location"}
        self.min_part_size = 5 * 1024 * 1024

    def endpoint(self):
        return self.service.url(PREFIX)

    def add_credentials(self, access_key_id, secret, token=""):
        self.credentials[access_key_id] = (secret, token)

    def fail(self, op, status=500, part=None, times=1, location=None):
        """The next `times` requests of `op` ("create", "part", "complete",
        "abort"; for "part" only part number `part` when given) answer
        `status`; a `location` is sent as the Location header."""
        with self.lock:
            self.faults.append({"op": op, "status": status, "part": part, "times": times,
                                "location": location})

    def _take_fault(self, op, part):
        with self.lock:
            for f in self.faults:
                if f["op"] == op and f["times"] > 0 and (f["part"] is None or f["part"] == part):
                    f["times"] -= 1
                    return f
        return None


def _error(h, status, code, message):
    body = (f"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{code}</Code>"
            f"<Message>{message}</Message></Error>").encode()
    h.send(status, body, {"Content-Type": "application/xml"})


def _xml(h, text):
    h.send(200, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text).encode(),
           {"Content-Type": "application/xml"})


def _uri_encode(s, keep_slash):
    return urllib.parse.quote(s, safe="/~" if keep_slash else "~")


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def _check_signature(state, h):
    """None when the request is signed right; else (status, code, message)."""
    m = _AUTH.match(h.headers.get("Authorization", ""))
    if not m:
        return 403, "AccessDenied", "missing or malformed signature"
    key_id, day, region, signed, signature = m.groups()
    creds = state.credentials.get(key_id)
    if creds is None:
        return 403, "InvalidAccessKeyId", "unknown access key id"
    secret, token = creds
    names = signed.split(";")
    for required in ("host", "x-amz-date", "x-amz-content-sha256"):
        if required not in names:
            return 403, "AccessDenied", f"{required} is not signed"
    if token:
        if h.headers.get("x-amz-security-token") != token or "x-amz-security-token" not in names:
            return 403, "InvalidToken", "the session token is missing, wrong or unsigned"
    amz_date = h.headers.get("x-amz-date", "")
    if amz_date[:8] != day:
        return 403, "AccessDenied", "credential date does not match x-amz-date"
    payload_hash = h.headers.get("x-amz-content-sha256", "")
    if payload_hash != hashlib.sha256(h.body()).hexdigest():
        return 400, "XAmzContentSHA256Mismatch", "payload hash does not match the body"

    raw = urllib.parse.urlsplit(h.path)
    path = _uri_encode(urllib.parse.unquote(raw.path), True)
    query = sorted((_uri_encode(k, False), _uri_encode(v, False))
                   for k, v in urllib.parse.parse_qsl(raw.query, keep_blank_values=True))
    lines = []
    for name in names:
        values = h.headers.get_all(name) or []
        lines.append(name + ":" + ",".join(" ".join(v.split()) for v in values))
    canonical = "\n".join([h.command, path, "&".join(f"{k}={v}" for k, v in query),
                           "\n".join(lines) + "\n", signed, payload_hash])
    scope = f"{day}/{region}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = _hmac(("AWS4" + secret).encode(), day)
    for part in (region, "s3", "aws4_request"):
        k = _hmac(k, part)
    want = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, signature):
        return 403, "SignatureDoesNotMatch", "the request signature does not match"
    with state.lock:
        state.regions.append(region)
    return None


def install(service):
    state = S3State(service)
    service.s3 = state
    pattern = "^" + re.escape(PREFIX) + r"/([^/]+)/(.+)$"

    def guarded(op_of):
        def handler(h, match, req):
            bucket, key = match.group(1), match.group(2)
            op, part = op_of(req)
            if op is None:
                _error(h, 400, "NotImplemented", "only multipart uploads are served")
                return
            denied = _check_signature(state, h)
            if denied:
                _error(h, *denied)
                return
            fault = state._take_fault(op, part)
            if fault:
                headers = {"Location": fault["location"]} if fault["location"] else {}
                h.send(fault["status"], b"<Error><Code>InternalError</Code><Message>scripted</Message></Error>",
                       {"Content-Type": "application/xml", **headers})
                return
            HANDLERS[op](h, bucket, key, req, part)
        return handler

    def upload_of(h, req, bucket, key):
        upload_id = (req.query.get("uploadId") or [""])[0]
        upload = state.uploads.get(upload_id)
        if upload is None or upload["bucket"] != bucket or upload["key"] != key:
            _error(h, 404, "NoSuchUpload", "the upload does not exist")
            return None, upload_id
        return upload, upload_id

    def create(h, bucket, key, req, part):
        upload_id = uuid.uuid4().hex
        with state.lock:
            state.uploads[upload_id] = {"bucket": bucket, "key": key, "parts": {}}
        _xml(h, f"<InitiateMultipartUploadResult><Bucket>{bucket}</Bucket><Key>{key}</Key>"
                f"<UploadId>{upload_id}</UploadId></InitiateMultipartUploadResult>")

    def put_part(h, bucket, key, req, part):
        upload, _ = upload_of(h, req, bucket, key)
        if upload is None:
            return
        if not 1 <= part <= 10000:
            _error(h, 400, "InvalidArgument", "part number out of range")
            return
        data = h.body()
        etag = '"' + hashlib.md5(data).hexdigest() + '"'
        with state.lock:
            upload["parts"][part] = (etag, data)
        h.send(200, b"", {"ETag": etag})

    def complete(h, bucket, key, req, part):
        upload, upload_id = upload_of(h, req, bucket, key)
        if upload is None:
            return
        try:
            root = ElementTree.fromstring(h.body())
        except ElementTree.ParseError:
            _error(h, 400, "MalformedXML", "the document is not well formed")
            return
        listed = []
        for p in root.iter():
            if p.tag.rsplit("}", 1)[-1] == "Part":
                fields = {c.tag.rsplit("}", 1)[-1]: (c.text or "") for c in p}
                listed.append((int(fields.get("PartNumber", "0")), fields.get("ETag", "")))
        if not listed or [n for n, _ in listed] != sorted({n for n, _ in listed}):
            _error(h, 400, "InvalidPartOrder", "parts must be listed once each, in ascending order")
            return
        data = []
        for i, (n, etag) in enumerate(listed):
            stored = upload["parts"].get(n)
            if stored is None or stored[0] != etag:
                _error(h, 400, "InvalidPart", f"part {n} was not uploaded with that ETag")
                return
            if i < len(listed) - 1 and len(stored[1]) < state.min_part_size:
                _error(h, 400, "EntityTooSmall", f"part {n} is smaller than the minimum")
                return
            data.append(stored[1])
        with state.lock:
            state.objects[(bucket, key)] = b"".join(data)
            del state.uploads[upload_id]
        _xml(h, f"<CompleteMultipartUploadResult><Bucket>{bucket}</Bucket><Key>{key}</Key>"
                f"<ETag>\"{uuid.uuid4().hex}-{len(listed)}\"</ETag></CompleteMultipartUploadResult>")

    def abort(h, bucket, key, req, part):
        upload, upload_id = upload_of(h, req, bucket, key)
        if upload is None:
            return
        with state.lock:
            del state.uploads[upload_id]
            state.aborts.append((bucket, key, upload_id))
        h.send(204, b"")

    HANDLERS = {"create": create, "part": put_part, "complete": complete, "abort": abort}

    def post_op(req):
        if "uploads" in req.query:
            return "create", None
        if "uploadId" in req.query:
            return "complete", None
        return None, None

    def put_op(req):
        if "uploadId" in req.query and "partNumber" in req.query:
            try:
                return "part", int(req.query["partNumber"][0])
            except ValueError:
                return None, None
        return None, None

    def delete_op(req):
        return ("abort", None) if "uploadId" in req.query else (None, None)

    service.add_route("POST", pattern, guarded(post_op))
    service.add_route("PUT", pattern, guarded(put_op))
    service.add_route("DELETE", pattern, guarded(delete_op))
