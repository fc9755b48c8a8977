"""Freshness, sharing and failures of the daemon's catalogue fetches, against
the fake service, with the stored rows read from the database file."""

import datetime
import json
import time

from catalogue_env import Catalogue, cat  # noqa: F401
from daemon_client import HTTPClient, RpcError, daemon, fake_service  # noqa: F401

MIN = datetime.timedelta(minutes=1)
SEC = datetime.timedelta(seconds=1)


def stale(r):
    return r.get("stale", False)


def test_without_fresh_nothing_is_fetched_and_age_decides_stale(cat):
    cat.api.add_game(id=42, title="Hop")
    r = cat.call("Fetch.GameUploads", {"gameId": "42"})
    assert r.get("uploads") is None and r["stale"] is True
    assert cat.api_calls("/games/42/uploads") == 0

    assert "stale" not in cat.call("Fetch.Game", {"gameId": "42", "fresh": True})
    assert "stale" not in cat.call("Fetch.User", {"userId": 1, "profileId": 1, "fresh": True})
    fetched = cat.api_calls("/games/42") + cat.api_calls("/users/1")
    cases = [
        ("game", "42", 29 * MIN + 59 * SEC, "Fetch.Game", {"gameId": "42"}, False),
        ("game", "42", 30 * MIN + 1 * SEC, "Fetch.Game", {"gameId": "42"}, True),
        ("user", "1", 90 * MIN, "Fetch.User", {"userId": 1, "profileId": 1}, False),
        ("user", "1", 120 * MIN + 1 * SEC, "Fetch.User", {"userId": 1, "profileId": 1}, True),
    ]
    for kind, oid, age, method, params, want in cases:
        cat.age(kind, oid, age)
        r = cat.call(method, params)
        assert stale(r) is want, (kind, age)
        assert ("stale" in r) is want  # left out when false
    assert cat.api_calls("/games/42") + cat.api_calls("/users/1") == fetched


def test_missing_objects_are_fetched_once_and_answered_without_stale(cat):
    game = cat.api.add_game(id=42, title="Hop")
    build = cat.api.add_build(cat.api.add_upload(42)["id"])
    f = cat.api.add_build_file(build["id"], shards=[{"id": "ab" * 32, "size": 10}, {"id": "cd" * 32, "size": 7}])
    cat.api.add_user(id=5, username="other")
    cat.api.collections[7] = {"id": 7, "title": "Picks", "collection_games": []}
    cases = [
        ("Fetch.Game", {"gameId": "42"}, "/games/42", "game"),
        ("Fetch.Shards", {"gameId": 42, "fileId": f["id"]}, f"/quarn/builds/0/files/{f['id']}/shards", "shards"),
        ("Fetch.User", {"userId": 5, "profileId": 1}, "/users/5", "user"),
        ("Fetch.Collection", {"profileId": 1, "collectionId": 7}, "/collections/7", "collection"),
    ]
    for method, params, path, member in cases:
        r = cat.call(method, params)
        assert r[member] and "stale" not in r, method
        assert cat.api_calls(path) == 1, method
    assert cat.rows("SELECT id, file_id, position, shard_id, size FROM shards ORDER BY position") == [
        (f"{f['id']}-0", f["id"], 0, "ab" * 32, 10), (f"{f['id']}-1", f["id"], 1, "cd" * 32, 7)]
    assert game["uuid"]

    # An empty upload list or page is answered as it is: stale, no call.
    for method, params, path in [
        ("Fetch.GameUploads", {"gameId": "42"}, "/games/42/uploads"),
        ("Fetch.Collection.Games", {"profileId": 1, "collectionId": 7}, "/collections/7/collection-games"),
    ]:
        r = cat.call(method, params)
        assert stale(r) and not r.get("uploads") and not r.get("items"), method
        assert cat.api_calls(path) == 0, method


def test_id_and_uuid_have_their_own_records_until_expire_all(cat):
    game = cat.api.add_game(id=42, title="Hop")
    cat.call("Fetch.Game", {"gameId": "42", "fresh": True})
    r = cat.call("Fetch.Game", {"gameId": game["uuid"]})
    assert r["game"]["id"] == 42 and r["stale"] is True
    assert cat.api_calls("/games/" + game["uuid"]) == 0
    cat.call("Fetch.Game", {"gameId": game["uuid"], "fresh": True})
    assert sorted(cat.rows("SELECT object_id FROM fetch_infos WHERE object_type = 'game'")) == sorted(
        [("42",), (game["uuid"],)])

    assert cat.call("Fetch.ExpireAll") == {}
    assert cat.rows("SELECT count(*) FROM fetch_infos") == [(0,)]
    r = cat.call("Fetch.Game", {"gameId": "42"})
    assert r["game"]["title"] == "Hop" and r["stale"] is True


def test_compatible_uploads_refresh_a_stale_game_once(cat):
    cat.api.add_game(id=42, title="Hop", classification="game")
    linux = cat.api.add_upload(42, filename="hop-linux.tar.gz", traits=["p_linux"])
    cat.api.add_upload(42, filename="hop.exe", traits=["p_windows"])
    cat.call("Fetch.GameUploads", {"gameId": "42", "fresh": True})
    r = cat.call("Fetch.GameUploads", {"gameId": "42", "compatible": True})
    assert [u["id"] for u in r["uploads"]] == [linux["id"]]
    assert cat.api_calls("/games/42") == 1  # the game was not stored: fetched once
    r = cat.call("Fetch.GameUploads", {"gameId": "42", "compatible": True})
    assert cat.api_calls("/games/42") == 1  # fresh now
    cat.age("game", "42", 31 * MIN)
    cat.call("Fetch.GameUploads", {"gameId": "42", "compatible": True})
    assert cat.api_calls("/games/42") == 2


def test_sales_are_running_sales_compared_as_times(cat):
    now = datetime.datetime.now(datetime.timezone.utc)
    # Ends in an hour, written in a zone west of UTC: as text it sorts before now.
    west = (now + datetime.timedelta(hours=1)).astimezone(datetime.timezone(datetime.timedelta(hours=-5)))
    sales = [
        {"id": 1, "game_id": 42, "rate": 0.5, "start_date": "2020-01-01T00:00:00Z",
         "end_date": west.isoformat(timespec="seconds")},
        {"id": 2, "game_id": 42, "rate": 0.9, "start_date": "2020-01-01T00:00:00Z",
         "end_date": "2021-01-01T00:00:00Z"},
    ]
    cat.api.add_game(id=42, title="Hop", sale=sales[0])
    r = cat.call("Fetch.Game", {"gameId": "42", "fresh": True})
    assert r["game"]["sale"]["id"] == 1
    cat.execute("INSERT INTO sales (id, game_id, rate, start_date, end_date) VALUES (2, 42, 0.9, ?, ?)",
                (sales[1]["start_date"], sales[1]["end_date"]))
    assert cat.call("Fetch.Sale", {"gameId": 42})["sale"]["id"] == 1
    assert cat.call("Fetch.Sale", {"gameId": 7}) == {"sale": None}


def test_identical_fresh_fetches_share_one_call(cat):
    cat.api.add_game(id=42, title="Hop")
    gate = cat.fake.gate("GET", r"^/games/42$")
    threads, out, logged = cat.in_parallel([("Fetch.Game", {"gameId": "42", "fresh": True})] * 20)
    assert gate.wait_arrivals(1)
    for e in logged:  # each has its slot and is about to join the running fetch
        assert e.wait(30)
    time.sleep(0.5)
    gate.release()
    for t in threads:
        t.join(30)
    assert cat.api_calls("/games/42") == 1
    for r, logs in out:
        assert r["game"]["id"] == 42 and "stale" not in r
        assert logs[0] == "Fetching fresh data..."
        assert logs[-1].startswith("Waited ") and logs[-1].endswith(" for fetch (shared with another call)")


def test_at_most_fifty_fetches_and_a_cancelled_wait(daemon, fake_service):  # noqa: F811
    d = daemon()
    c = HTTPClient(d, cid="main")
    c.call("Profile.LoginWithAPIKey", {"apiKey": "test-key"})
    for i in range(1, 61):
        fake_service.api.add_game(id=1000 + i, title=f"G{i}")
    gate = fake_service.catalogue.gate("GET", r"^/games/\d+$")
    calls = [HTTPClient(d, cid=f"c{i}").start_call("Fetch.Game", {"gameId": str(1000 + i), "fresh": True})
             for i in range(1, 61)]
    assert gate.wait_arrivals(50, timeout=60)
    time.sleep(1)
    assert gate.arrivals == 50 and fake_service.catalogue.peak == 50

    # The 61st waits for a slot; cancelled there, it never reaches the service.
    fake_service.api.add_game(id=2000, title="Late")
    waiting = HTTPClient(d, cid="late")
    late = waiting.start_call("Fetch.Game", {"gameId": "2000", "fresh": True})
    time.sleep(0.5)
    waiting.cancel()
    late.join(10)
    status, _, body = late.result
    assert status == 200 and json.loads(body)["error"]["code"] == 499

    gate.release()
    for t in calls:
        t.join(60)
        assert json.loads(t.result[2])["result"]["game"]["id"] > 1000
    assert fake_service.catalogue.peak == 50
    time.sleep(0.5)
    assert fake_service.requests_for("/games/2000") == []


def test_failures_map_to_codes_and_mark_nothing(cat):
    cat.api.add_game(id=42, title="Hop")
    cat.api.fail("GET", r"^/games/42$", 400, errors=["nope"])
    e = cat.error("Fetch.Game", {"gameId": "42", "fresh": True})
    assert e.code == 12000 and e.data["apiError"]["messages"] == ["nope"]

    cat.fake.cut("GET", r"^/games/42$", 5)
    assert cat.error("Fetch.Game", {"gameId": "42", "fresh": True}).code == 9000

    for status, body in [(500, "<html>down</html>"), (200, "<html>not json</html>"), (200, '{"game": {"id": ')]:
        cat.api.fail("GET", r"^/games/42$", status, body=body)
        assert cat.error("Fetch.Game", {"gameId": "42", "fresh": True}).code == -32603, (status, body)

    cat.call("Network.SetSimulateOffline", {"enabled": True})
    assert cat.error("Fetch.Game", {"gameId": "42", "fresh": True}).code == 9000
    cat.call("Network.SetSimulateOffline", {"enabled": False})
    assert cat.rows("SELECT count(*) FROM fetch_infos") == [(0,)]
    assert cat.rows("SELECT count(*) FROM games") == [(0,)]


def test_refused_connection_is_a_network_error(cli_path, tmp_path):
    import socket
    from daemon_client import start_daemon
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    d = start_daemon(cli_path, tmp_path, "--transport", "tcp", "--keep-alive", address=f"http://127.0.0.1:{port}")
    try:
        c = Catalogue.__new__(Catalogue)
        c.daemon, c.db = d, str(tmp_path / "daemon" / "db.sqlite")
        c.client = c.connect()
        assert c.error("Profile.LoginWithAPIKey", {"apiKey": "k"}).code == 9000
        assert c.rows("SELECT count(*) FROM profiles") == [(0,)]
        c.client.close()
    finally:
        d.stop()


def test_malformed_params_and_profiles(cat):
    cases = [
        ("Fetch.Game", {"gameId": 42}, -32700, None),
        ("Fetch.Caves", {"sortBy": "name"}, -32603, "sortBy: must be a valid value."),
        ("Fetch.ProfileGames", {"profileId": 77}, -32603, "Could not find profile 77"),
        ("Fetch.ProfileOwnedKeys", {"profileId": 77, "fresh": True}, -32603, "Could not find profile 77"),
        ("Profile.Data.Put", {"profileId": 77, "key": "k", "value": "v"}, -32603, "Could not find profile 77"),
    ]
    for method, params, code, message in cases:
        e = cat.error(method, params)
        assert e.code == code, (method, e.message)
        if message:
            assert e.message == message
    assert cat.rows("SELECT count(*) FROM profile_data") == [(0,)]


def test_no_profile_fails_fresh_game_fetches(cat):
    cat.call("Profile.Forget", {"profileId": 1})
    cat.api.add_game(id=42, title="Hop")
    for method, params in [("Fetch.Game", {"gameId": "42", "fresh": True}),
                           ("Fetch.GameUploads", {"gameId": "42", "fresh": True})]:
        assert cat.error(method, params).message == "No profiles found"
