"""The web API of the fake service: JSON endpoints with the versioned media type.

`install(service)` adds the routes and puts an `ApiState` at `service.api`;
tests fill it and script faults:

    api = service.api
    api.keys["k2"] = api.add_user(username="dev")       # a second valid key
    game = api.add_game(title="Hop", user_id=1, traits=["p_linux"])
    build = api.add_build(upload_id=api.add_upload(game["id"])["id"])
    api.add_channel("tester/hop", "linux-64", head=build["id"])
    api.fail("GET", r"^/profile$", 503, times=2)            # then answers
    api.fail("GET", r"^/games/", 400, errors=["nope"])       # an "errors" list

Replies are snake_case JSON (the client rewrites names to camelCase) with
Content-Type "application/vnd.tovik.v2+json". A request whose
`Authorization` is not a known key gets 401 with an "errors" list. The
download URLs themselves (".../download") are left to the storage routes.
"""

import json
import re
import threading
import urllib.parse
import uuid as uuidlib

MEDIA_TYPE = "application/vnd.tovik.v2+json"
DEFAULT_KEY = "test-key"


class ApiState:
    """What the fake API knows and answers; every member may be set by tests."""

    def __init__(self):
        self.lock = threading.Lock()
        self._next_id = 100
        self.users = {}
        self.keys = {}  # API key -> user id
        self.games = {}
        self.uploads = {}
        self.builds = {}
        self.collections = {}
        self.owned_keys = []
        self.channels = {}  # (target, name) -> channel
        self.peers = []
        self.ecdsa_key = {"id": 1, "organisation_id": 1, "d": "00" * 32,
                          "expires_at": "2030-01-01T00:00:00Z"}
        self.ecdsa_keys = {}  # user id -> that organisation's key (else ecdsa_key)
        self.storage_credentials = []
        self.storage_payloads = []  # the "payload" of each credentials request, decoded
        self.storage_buckets = []
        self.game_buckets = {}
        self.status_success = True
        self.faults = []
        self.upload_reply = None  # (build id, file, reply) -> the upload details sent for a new build file
        user = self.add_user(id=1, username="tester", display_name="Tester", developer=True)
        self.keys[DEFAULT_KEY] = user["id"]

    def new_id(self):
        with self.lock:
            self._next_id += 1
            return self._next_id

    # --- filling -----------------------------------------------------------

    def add_user(self, **fields):
        user = {"id": fields.pop("id", None) or self.new_id(), "uuid": str(uuidlib.uuid4()),
                "username": "user", "display_name": "", "developer": False,
                "press_user": False, "url": "", "cover_url": "", "still_cover_url": ""}
        user.update(fields)
        self.users[user["id"]] = user
        return user

    def add_game(self, **fields):
        game = {"id": fields.pop("id", None) or self.new_id(), "uuid": str(uuidlib.uuid4()),
                "title": "Game", "classification": "game", "type": "default",
                "created_at": "2026-01-02T03:04:05Z", "user_id": 1, "traits": []}
        game.update(fields)
        self.games[game["id"]] = game
        return game

    def add_upload(self, game_id, **fields):
        upload = {"id": fields.pop("id", None) or self.new_id(), "uuid": str(uuidlib.uuid4()),
                  "game_id": game_id, "storage": "hosted", "filename": "game.zip",
                  "display_name": "", "size": 0, "channel_name": "", "type": "default",
                  "traits": [], "created_at": "2026-01-02T03:04:05Z",
                  "updated_at": "2026-01-02T03:04:05Z"}
        upload.update(fields)
        self.uploads[upload["id"]] = upload
        return upload

    def add_build(self, upload_id=0, **fields):
        build = {"id": fields.pop("id", None) or self.new_id(), "uuid": str(uuidlib.uuid4()),
                 "upload_id": upload_id, "parent_build_id": -1, "state": "completed",
                 "version": 1, "user_version": "", "files": [],
                 "created_at": "2026-01-02T03:04:05Z", "updated_at": "2026-01-02T03:04:05Z"}
        build.update(fields)
        self.builds[build["id"]] = build
        return build

    def add_build_file(self, build_id, type="archive", sub_type="default", state="uploaded", **fields):
        f = {"id": fields.pop("id", None) or self.new_id(), "uuid": str(uuidlib.uuid4()),
             "size": 0, "state": state, "type": type, "sub_type": sub_type,
             "created_at": "2026-01-02T03:04:05Z", "updated_at": "2026-01-02T03:04:05Z",
             "shards": []}
        f.update(fields)
        self.builds[build_id]["files"].append(f)
        return f

    def add_channel(self, target, name, head=None, upload_id=None, **fields):
        channel = {"name": name, "tags": "", "target": target, "head_id": head,
                   "upload_id": upload_id}
        channel.update(fields)
        self.channels[(target, name)] = channel
        return channel

    def fail(self, method, pattern, status, body=None, errors=None, times=1, headers=None):
        """Answers the next `times` matching requests with `status` (before
        any other check): `errors` as an "errors" list, else `body` (bytes or
        text, sent as text/html), else an empty JSON object."""
        with self.lock:
            self.faults.append({"method": method, "re": re.compile(pattern), "status": status,
                                "body": body, "errors": errors, "left": times,
                                "headers": headers or {}})

    # --- answering -----------------------------------------------------------

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f["left"] > 0 and f["method"] == method and f["re"].search(path):
                    f["left"] -= 1
                    return f
        return None

    def game_by(self, ident):
        if ident.lstrip("+-").isdigit():
            return self.games.get(int(ident))
        return next((g for g in self.games.values() if g["uuid"] == ident), None)

    def build_view(self, build):
        b = {k: v for k, v in build.items() if k != "upload_id"}
        b["files"] = [{k: v for k, v in f.items() if k != "shards"} for f in build["files"]]
        return b

    def channel_view(self, channel):
        out = {"name": channel["name"], "tags": channel["tags"]}
        if channel.get("upload_id") in self.uploads:
            out["upload"] = self.uploads[channel["upload_id"]]
        if channel.get("head_id") in self.builds:
            out["head"] = self.build_view(self.builds[channel["head_id"]])
        if channel.get("pending_id") in self.builds:
            out["pending"] = self.build_view(self.builds[channel["pending_id"]])
        return out

    def find_file(self, build_id, file_id):
        build = self.builds.get(build_id)
        if build is None:
            return None
        return next((f for f in build["files"] if f["id"] == file_id), None)


def _query(req):
    return {k: v[-1] for k, v in req.query.items()}


def _form(h):
    raw = h.body().decode("utf-8", "replace")
    return urllib.parse.parse_qs(raw, keep_blank_values=True)


def _one(form, key, default=""):
    values = form.get(key)
    return values[0] if values else default


def _reply(h, status, value):
    h.send(status, json.dumps(value).encode(), {"Content-Type": MEDIA_TYPE})


def _not_found(h, what):
    _reply(h, 404, {"errors": [f"{what} not found"]})


def install(service):
    api = ApiState()
    service.api = api

    def route(method, pattern):
        def wrap(fn):
            def handler(h, match, req):
                fault = api.take_fault(method, req.path)
                if fault is not None:
                    if fault["errors"] is not None:
                        h.send(fault["status"], json.dumps({"errors": fault["errors"]}).encode(),
                               {"Content-Type": MEDIA_TYPE, **fault["headers"]})
                    elif fault["body"] is not None:
                        body = fault["body"]
                        h.send(fault["status"], body.encode() if isinstance(body, str) else body,
                               {"Content-Type": "text/html", **fault["headers"]})
                    else:
                        h.send(fault["status"], b"{}", {"Content-Type": MEDIA_TYPE, **fault["headers"]})
                    return
                key = req.headers.get("Authorization", "")
                user_id = api.keys.get(key)
                if user_id is None:
                    _reply(h, 401, {"errors": ["invalid api key"]})
                    return
                fn(h, match, req, api.users.get(user_id, {"id": user_id}))
            service.add_route(method, pattern, handler)
            return fn
        return wrap

    # --- catalogue and profile ------------------------------------------------

    @route("GET", r"^/profile$")
    def profile(h, m, req, user):
        _reply(h, 200, {"user": user})

    @route("GET", r"^/profile/games$")
    def profile_games(h, m, req, user):
        _reply(h, 200, {"games": [g for g in api.games.values() if g.get("user_id") == user["id"]]})

    @route("GET", r"^/profile/owned-keys$")
    def owned_keys(h, m, req, user):
        page = int(_query(req).get("page", "1") or 1)
        _reply(h, 200, {"page": page, "per_page": 50, "owned_keys": api.owned_keys if page == 1 else []})

    @route("GET", r"^/profile/collections$")
    def profile_collections(h, m, req, user):
        _reply(h, 200, {"collections": list(api.collections.values())})

    @route("GET", r"^/profile/ecdsa-key$")
    def ecdsa_key(h, m, req, user):
        _reply(h, 200, {"key": api.ecdsa_keys.get(user["id"], api.ecdsa_key)})

    @route("GET", r"^/profile/peers$")
    def peers(h, m, req, user):
        _reply(h, 200, {"peers": api.peers})

    @route("POST", r"^/profile/peer-info$")
    def peer_info(h, m, req, user):
        form = _form(h)
        api.peers.append({"public_key": _one(form, "public_key"), "multi_addrs": form.get("multi_addrs", [])})
        _reply(h, 200, {})

    @route("GET", r"^/collections/(\d+)$")
    def collection(h, m, req, user):
        c = api.collections.get(int(m.group(1)))
        if c is None:
            return _not_found(h, "collection")
        _reply(h, 200, {"collection": c})

    @route("GET", r"^/collections/(\d+)/collection-games$")
    def collection_games(h, m, req, user):
        c = api.collections.get(int(m.group(1)))
        if c is None:
            return _not_found(h, "collection")
        page = int(_query(req).get("page", "1") or 1)
        _reply(h, 200, {"page": page, "per_page": 50,
                        "collection_games": c.get("collection_games", []) if page == 1 else []})

    @route("GET", r"^/games/([^/.]+)$")
    def game(h, m, req, user):
        g = api.game_by(m.group(1))
        if g is None:
            return _not_found(h, "game")
        _reply(h, 200, {"game": g})

    @route("GET", r"^/games/([^/.]+)/uploads$")
    def game_uploads(h, m, req, user):
        g = api.game_by(m.group(1))
        if g is None:
            return _not_found(h, "game")
        _reply(h, 200, {"uploads": [u for u in api.uploads.values() if u["game_id"] == g["id"]]})

    @route("POST", r"^/games/(\d+)/download-sessions$")
    def download_session(h, m, req, user):
        if api.game_by(m.group(1)) is None:
            return _not_found(h, "game")
        _reply(h, 200, {"uuid": str(uuidlib.uuid4())})

    @route("POST", r"^/credentials/subkey$")
    def subkey(h, m, req, user):
        form = _form(h)
        _reply(h, 200, {"key": "subkey-" + _one(form, "game_id"), "expires_at": "2030-01-01 00:00:00 +0000 UTC"})

    def search(items, field, q):
        return [i for i in items if q.lower() in str(i.get(field, "")).lower()]

    @route("GET", r"^/search/games$")
    def search_games(h, m, req, user):
        q = _query(req)
        _reply(h, 200, {"page": int(q.get("page", "1") or 1), "per_page": 50,
                        "games": search(api.games.values(), "title", q.get("query", ""))})

    @route("GET", r"^/search/users$")
    def search_users(h, m, req, user):
        q = _query(req)
        _reply(h, 200, {"page": int(q.get("page", "1") or 1), "per_page": 50,
                        "users": search(api.users.values(), "username", q.get("query", ""))})

    @route("GET", r"^/users/(\d+)$")
    def get_user(h, m, req, user):
        u = api.users.get(int(m.group(1)))
        if u is None:
            return _not_found(h, "user")
        _reply(h, 200, {"user": u})

    # --- uploads and builds ---------------------------------------------------

    @route("GET", r"^/uploads/(\d+)$")
    def upload(h, m, req, user):
        u = api.uploads.get(int(m.group(1)))
        if u is None:
            return _not_found(h, "upload")
        _reply(h, 200, {"upload": u})

    @route("GET", r"^/uploads/(\d+)/builds$")
    def upload_builds(h, m, req, user):
        uid = int(m.group(1))
        if uid not in api.uploads:
            return _not_found(h, "upload")
        builds = [api.build_view(b) for b in api.builds.values() if b["upload_id"] == uid]
        _reply(h, 200, {"builds": sorted(builds, key=lambda b: -b["id"])})

    @route("GET", r"^/builds/(\d+)$")
    def build(h, m, req, user):
        b = api.builds.get(int(m.group(1)))
        if b is None:
            return _not_found(h, "build")
        _reply(h, 200, {"build": api.build_view(b)})

    @route("GET", r"^/builds/(\d+)/upgrade-paths/(\d+)$")
    def upgrade_path(h, m, req, user):
        current, target = int(m.group(1)), int(m.group(2))
        chain, b = [], api.builds.get(target)
        while b is not None and b["id"] != current:
            chain.append(api.build_view(b))
            b = api.builds.get(b["parent_build_id"])
        if b is None:
            return _reply(h, 400, {"errors": ["no upgrade path"]})
        chain.append(api.build_view(b))
        _reply(h, 200, {"upgrade_path": {"builds": list(reversed(chain))}})

    @route("POST", r"^/builds/(\d+)/download-from-server$")
    def from_server(h, m, req, user):
        _reply(h, 200, {"from_server": int(m.group(1)) in api.builds})

    # --- publishing ----------------------------------------------------------

    @route("GET", r"^/quarn/status$")
    def status(h, m, req, user):
        _reply(h, 200, {"success": api.status_success})

    @route("GET", r"^/quarn/channels$")
    def channels(h, m, req, user):
        target = _query(req).get("target", "")
        _reply(h, 200, {"channels": {name: api.channel_view(c)
                                     for (t, name), c in api.channels.items() if t == target}})

    @route("GET", r"^/quarn/channels/(.+)$")
    def channel(h, m, req, user):
        c = api.channels.get((_query(req).get("target", ""), m.group(1)))
        if c is None:
            return _not_found(h, "channel")
        _reply(h, 200, {"channel": api.channel_view(c)})

    @route("POST", r"^/quarn/builds$")
    def create_build(h, m, req, user):
        form = _form(h)
        target, name = _one(form, "target"), _one(form, "channel")
        c = api.channels.get((target, name)) or api.add_channel(target, name)
        parent = c.get("head_id") or -1
        if not c.get("upload_id"):
            c["upload_id"] = api.add_upload(0, channel_name=name)["id"]
        b = api.add_build(c["upload_id"], parent_build_id=parent, state="started",
                          user_version=_one(form, "user_version"))
        c["pending_id"] = b["id"]
        _reply(h, 200, {"build": {"id": b["id"], "uuid": b["uuid"], "created_at": b["created_at"],
                                  "upload": {"id": c["upload_id"], "uuid": api.uploads[c["upload_id"]]["uuid"],
                                             "created_at": b["created_at"]},
                                  "parent_build": {"id": max(parent, 0)}}})

    @route("GET", r"^/quarn/builds/(\d+)/files$")
    def build_files(h, m, req, user):
        b = api.builds.get(int(m.group(1)))
        if b is None:
            return _not_found(h, "build")
        _reply(h, 200, {"files": api.build_view(b)["files"]})

    @route("POST", r"^/quarn/builds/(\d+)/files$")
    def create_build_file(h, m, req, user):
        bid = int(m.group(1))
        if bid not in api.builds:
            return _not_found(h, "build")
        form = _form(h)
        if not _one(form, "type"):
            return _reply(h, 400, {"errors": ["missing type"]})
        f = api.add_build_file(bid, type=_one(form, "type"), sub_type=_one(form, "sub_type", "default"),
                               state="uploading")
        reply = {"id": f["id"], "upload_url": service.url(f"/storage-uploads/{bid}/{f['id']}"),
                 "upload_params": {}, "upload_headers": {"Content-Type": "application/octet-stream"},
                 "provider": ""}
        _reply(h, 200, {"file": api.upload_reply(bid, f, reply) if api.upload_reply else reply})

    @route("POST", r"^/quarn/builds/(\d+)/files/(\d+)$")
    def finalize_build_file(h, m, req, user):
        f = api.find_file(int(m.group(1)), int(m.group(2)))
        if f is None:
            return _not_found(h, "build file")
        f["size"] = int(_one(_form(h), "size", "0") or 0)
        f["state"] = "uploaded"
        _reply(h, 200, {})

    @route("GET", r"^/quarn/builds/(\d+)/files/(\d+)/(?:shards|cached-shards)$")
    def shards(h, m, req, user):
        if _query(req).get("api_key") not in api.keys:
            return _reply(h, 401, {"errors": ["invalid api key"]})
        f = api.find_file(int(m.group(1)), int(m.group(2)))
        if f is None:
            return _not_found(h, "build file")
        _reply(h, 200, {"shards": f.get("shards", [])})

    # --- storage -------------------------------------------------------------

    def page(items, q):
        size = int(q.get("page-size", "0") or 0) or 50
        start = int(q.get("page-token", "0") or 0)
        out = {"items": items[start:start + size]}
        if start + size < len(items):
            out["next_page_token"] = str(start + size)
        return out

    @route("GET", r"^/storage/credentials$")
    def list_credentials(h, m, req, user):
        p = page(api.storage_credentials, _query(req))
        p["credentials"] = p.pop("items")
        _reply(h, 200, p)

    @route("POST", r"^/storage/credentials$")
    def create_credentials(h, m, req, user):
        form = _form(h)
        try:
            payload = json.loads(_one(form, "payload"))
        except ValueError:
            return _reply(h, 400, {"errors": ["payload is not JSON"]})
        api.storage_payloads.append(payload)
        c = {"uuid": str(uuidlib.uuid4()), "slug": _one(form, "slug"), "organization_uuid": "org",
             "provider": _one(form, "provider")}
        api.storage_credentials.append(c)
        _reply(h, 200, {"uuid": c["uuid"]})

    @route("GET", r"^/storage/buckets$")
    def list_buckets(h, m, req, user):
        p = page(api.storage_buckets, _query(req))
        p["buckets"] = p.pop("items")
        _reply(h, 200, p)

    @route("POST", r"^/storage/buckets$")
    def create_bucket(h, m, req, user):
        form = _form(h)
        b = {"uuid": str(uuidlib.uuid4()), "slug": _one(form, "slug"), "organization_uuid": "org",
             "provider": _one(form, "provider"), "bucket_name": _one(form, "bucket-name"),
             "object_prefix": _one(form, "object-prefix"),
             "credentials": next((c for c in api.storage_credentials
                                  if c["slug"] == _one(form, "credentials-slug")), None)}
        api.storage_buckets.append(b)
        _reply(h, 200, {"uuid": b["uuid"]})

    @route("PUT", r"^/storage/buckets/(.+)$")
    def update_bucket(h, m, req, user):
        b = next((b for b in api.storage_buckets if b["slug"] == m.group(1)), None)
        if b is None:
            return _not_found(h, "bucket")
        slug = _one(_form(h), "credentials-slug")
        b["credentials"] = next((c for c in api.storage_credentials if c["slug"] == slug), None)
        _reply(h, 200, {})

    @route("POST", r"^/storage/set-game-bucket$")
    def set_game_bucket(h, m, req, user):
        form = _form(h)
        api.game_buckets[_one(form, "game-slug")] = _one(form, "bucket-slug")
        _reply(h, 200, {})
