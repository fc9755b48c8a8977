"""A daemon logged in to the fake service, for the catalogue request tests.

    def test_x(cat):
        cat.api.add_game(id=42, title="Hop")
        cat.call("Fetch.Game", {"gameId": "42", "fresh": True})
        cat.rows("SELECT object_id FROM fetch_infos")
        cat.api_calls("/games/42")

`cat` logs in with the fake's default key (user 1) over TCP; `cat.db` is the
daemon's database file, read (and aged) with Python's sqlite3.
"""

import datetime
import sqlite3
import threading

import pytest

from daemon_client import RpcError, TCPClient, daemon  # noqa: F401
from fake_service import fake_service  # noqa: F401

KEY = "test-key"


class Catalogue:
    def __init__(self, d, service, db):
        self.daemon = d
        self.service = service
        self.api = service.api
        self.fake = service.catalogue
        self.db = db
        self.client = self.connect()

    def connect(self):
        c = TCPClient(self.daemon.tcp_address, timeout=60)
        c.authenticate(self.daemon.secret)
        return c

    def call(self, method, params=None):
        return self.client.call(method, {} if params is None else params)

    def error(self, method, params=None):
        with pytest.raises(RpcError) as e:
            self.call(method, params)
        return e.value

    def login(self, key=KEY):
        return self.call("Profile.LoginWithAPIKey", {"apiKey": key})["profile"]

    def logs(self, client=None):
        c = client or self.client
        return [p["message"] for m, p in c.notifications if m == "Log"]

    def rows(self, sql, args=()):
        with sqlite3.connect(self.db) as conn:
            return conn.execute(sql, args).fetchall()

    def execute(self, sql, args=()):
        conn = sqlite3.connect(self.db)
        try:
            conn.execute(sql, args)
            conn.commit()
        finally:
            conn.close()

    def age(self, object_type, object_id, delta):
        """Sets the fetch time of one record to `delta` (a timedelta) ago."""
        t = datetime.datetime.now(datetime.timezone.utc) - delta
        self.execute("UPDATE fetch_infos SET fetched_at = ? WHERE object_type = ? AND object_id = ?",
                     (t.strftime("%Y-%m-%dT%H:%M:%S.%fZ"), object_type, str(object_id)))

    def api_calls(self, path):
        return len(self.service.requests_for(path))

    def in_parallel(self, calls):
        """Runs (method, params) calls, each on its own connection. Returns
        the threads, the outcomes [(result or RpcError, log messages)] in
        order (filled as they end) and one event per call, set when its
        first log line ("Fetching fresh data..." for a fresh fetch) came."""
        out = [None] * len(calls)
        logged = [threading.Event() for _ in calls]

        def one(i, method, params):
            c = self.connect()
            try:
                rid = c.start_call(method, params)
                r = None
                while r is None:
                    msg = c.recv()
                    if msg is None:
                        raise ConnectionError("daemon closed the connection")
                    if msg.get("method") == "Log":
                        c.notifications.append(("Log", msg["params"]))
                        logged[i].set()
                    elif msg.get("id") == rid:
                        r = RpcError(msg["error"]) if msg.get("error") else msg.get("result")
                out[i] = (r, [p["message"] for m, p in c.notifications if m == "Log"])
            finally:
                logged[i].set()
                c.close()

        threads = [threading.Thread(target=one, args=(i, m, p)) for i, (m, p) in enumerate(calls)]
        for t in threads:
            t.start()
        return threads, out, logged


@pytest.fixture
def cat(daemon, fake_service, tmp_path):  # noqa: F811
    d = daemon("--transport", "tcp", "--keep-alive")
    c = Catalogue(d, fake_service, str(tmp_path / "daemon" / "db.sqlite"))
    c.login()
    yield c
    c.client.close()
