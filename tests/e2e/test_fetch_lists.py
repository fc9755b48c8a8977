"""Paged lists of the catalogue: the walks of the service's pages, the stored
rows, and one page at a time from the database with sorts, filters and
searches."""

from catalogue_env import cat  # noqa: F401
from daemon_client import daemon, fake_service  # noqa: F401

CURSOR_10 = "eyJvZmZzZXQiOjEwfQ=="
CURSOR_20 = "eyJvZmZzZXQiOjIwfQ=="


def game(i, title=None, **fields):
    g = {"id": 500 + i, "title": title or f"Game {i:02d}", "classification": "game", "type": "default",
         "min_price": 0, "created_at": "2026-01-02T03:04:05Z"}
    g.update(fields)
    return g


def collection(cat, cid, games):
    cat.api.collections[cid] = {"id": cid, "title": f"C{cid}", "collection_games": [
        {"collection_id": cid, "game_id": g["id"], "position": i, "game": g} for i, g in enumerate(games)]}


def items(r):
    return r.get("items") or []


def test_collection_walk_pages_and_cursors(cat):
    collection(cat, 7, [game(i) for i in range(25)])
    cat.fake.page_size = 10
    r = cat.call("Fetch.Collection.Games", {"profileId": 1, "collectionId": 7, "limit": 10, "fresh": True})
    assert [l for l in cat.logs() if l.startswith("Fetching page")] == [
        f"Fetching page {n} (of unknown)" for n in (1, 2, 3, 4)]
    assert [i["position"] for i in items(r)] == list(range(24, 14, -1))
    assert r["nextCursor"] == CURSOR_10 and "stale" not in r

    base = {"profileId": 1, "collectionId": 7, "limit": 10}
    r2 = cat.call("Fetch.Collection.Games", {**base, "cursor": CURSOR_10})
    assert [i["position"] for i in items(r2)] == list(range(14, 4, -1)) and r2["nextCursor"] == CURSOR_20
    r3 = cat.call("Fetch.Collection.Games", {**base, "cursor": CURSOR_20})
    assert [i["position"] for i in items(r3)] == [4, 3, 2, 1, 0] and "nextCursor" not in r3
    assert len(items(cat.call("Fetch.Collection.Games", {**base, "limit": 0}))) == 25
    for bad in ["garbage!", "eyJvZmZzZXQiOiJ4In0=", "WzFd"]:
        assert items(cat.call("Fetch.Collection.Games", {**base, "cursor": bad}))[0]["position"] == 24
    rev = cat.call("Fetch.Collection.Games", {**base, "reverse": True, "limit": 2})
    assert [i["position"] for i in items(rev)] == [0, 1]
    # Every game of the walk got a fetch record.
    assert cat.rows("SELECT count(*) FROM fetch_infos WHERE object_type = 'game'") == [(25,)]
    assert cat.rows("SELECT count(*) FROM collection_games WHERE collection_id = 7") == [(25,)]


def test_failing_page_keeps_what_was_saved_and_deletes_nothing(cat):
    games = [game(i) for i in range(25)]
    collection(cat, 7, games)
    cat.fake.page_size = 10
    cat.call("Fetch.Collection.Games", {"profileId": 1, "collectionId": 7, "fresh": True})
    before = cat.rows("SELECT fetched_at FROM fetch_infos WHERE object_type = 'collection_games'")

    # The service drops game 0 and adds two; page 3 of the next walk fails.
    collection(cat, 7, games[1:] + [game(30), game(31)])
    cat.fake.fail_pages[3] = 500
    e = cat.error("Fetch.Collection.Games", {"profileId": 1, "collectionId": 7, "fresh": True})
    assert e.code != 0
    stored = {r[0] for r in cat.rows("SELECT game_id FROM collection_games WHERE collection_id = 7")}
    assert 500 in stored  # not deleted: the replace step never ran
    assert cat.rows("SELECT fetched_at FROM fetch_infos WHERE object_type = 'collection_games'") == before

    del cat.fake.fail_pages[3]
    cat.call("Fetch.Collection.Games", {"profileId": 1, "collectionId": 7, "fresh": True})
    stored = {r[0] for r in cat.rows("SELECT game_id FROM collection_games WHERE collection_id = 7")}
    assert stored == {g["id"] for g in games[1:]} | {530, 531}


def test_a_listing_that_never_ends_stops_at_a_page_without_news(cat):
    for i in range(15):
        cat.api.owned_keys.append({"id": 900 + i, "game_id": 500 + i, "game": game(i),
                                   "created_at": f"2026-01-{i + 1:02d}T00:00:00Z"})
    cat.fake.page_size = 10
    cat.fake.endless = True
    r = cat.call("Fetch.ProfileOwnedKeys", {"profileId": 1, "fresh": True})
    assert len(items(r)) == 15
    logs = cat.logs()
    assert [l for l in logs if l.startswith("Fetching page")] == ["Fetching page 1", "Fetching page 2",
                                                                   "Fetching page 3"]
    assert any("brought no new entry" in l for l in logs)
    assert cat.rows("SELECT count(*), min(owner_id), max(owner_id) FROM download_keys") == [(15, 1, 1)]


def test_owned_keys_sorts_filters_and_search(cat):
    titles = ["Starfield", "Lone star", "Moon", "Stardust tool"]
    for i, t in enumerate(titles):
        cat.api.owned_keys.append({"id": 900 + i, "game_id": 500 + i,
                                   "game": game(i, t, classification="tool" if "tool" in t else "game"),
                                   "created_at": f"2026-01-{i + 1:02d}T00:00:00Z"})
    cat.call("Fetch.ProfileOwnedKeys", {"profileId": 1, "fresh": True})
    cat.execute("INSERT INTO caves (id, game_id, installed_at) VALUES ('c1', 502, '2026-01-01T00:00:00Z')")

    def titles_of(params):
        return [i["game"]["title"] for i in items(cat.call("Fetch.ProfileOwnedKeys", {"profileId": 1, **params}))]

    cases = [
        ({}, ["Stardust tool", "Moon", "Lone star", "Starfield"]),  # newest key first
        ({"reverse": True}, ["Starfield", "Lone star", "Moon", "Stardust tool"]),
        ({"sortBy": "title"}, ["Lone star", "Moon", "Stardust tool", "Starfield"]),
        ({"sortBy": "title", "reverse": True}, ["Starfield", "Stardust tool", "Moon", "Lone star"]),
        ({"search": "star", "sortBy": "title"}, ["Lone star", "Stardust tool", "Starfield"]),
        ({"search": "%star"}, ["Lone star"]),
        ({"search": "Star%", "sortBy": "title"}, ["Stardust tool", "Starfield"]),
        ({"filters": {"installed": True}}, ["Moon"]),
        ({"filters": {"classification": "tool"}}, ["Stardust tool"]),
        ({"search": "a'; DROP TABLE games; --"}, []),
    ]
    for params, want in cases:
        assert titles_of(params) == want, params
    assert cat.rows("SELECT count(*) FROM games") == [(4,)]


def test_profile_games_and_collections(cat):
    mine = [game(i, t, user_id=1, min_price=p, published=pub, views_count=v)
            for i, (t, p, pub, v) in enumerate([("Alpha", 0, True, 5), ("Beta", 300, False, 9), ("Gamma", 0, True, 1)])]
    for g in mine:
        cat.api.games[g["id"]] = g
    r = cat.call("Fetch.ProfileGames", {"profileId": 1, "fresh": True})
    assert [i["game"]["title"] for i in items(r)] == ["Alpha", "Beta", "Gamma"]
    assert cat.rows("SELECT game_id, position FROM profile_games ORDER BY position") == [(500, 0), (501, 1), (502, 2)]
    cases = [
        ({"sortBy": "views"}, ["Beta", "Alpha", "Gamma"]),
        ({"filters": {"paidStatus": "free"}}, ["Alpha", "Gamma"]),
        ({"filters": {"paidStatus": "paid"}}, ["Beta"]),
        ({"filters": {"visibility": "draft"}}, ["Beta"]),
        ({"reverse": True, "limit": 2}, ["Gamma", "Beta"]),
    ]
    for params, want in cases:
        got = items(cat.call("Fetch.ProfileGames", {"profileId": 1, **params}))
        assert [i["game"]["title"] for i in got] == want, params
    # A game gone from the service loses its membership.
    del cat.api.games[501]
    cat.call("Fetch.ProfileGames", {"profileId": 1, "fresh": True})
    assert cat.rows("SELECT game_id FROM profile_games ORDER BY position") == [(500,), (502,)]

    cat.api.collections.update({3: {"id": 3, "title": "Zeta", "updated_at": "2026-03-01T00:00:00Z"},
                                4: {"id": 4, "title": "Eta", "updated_at": "2026-04-01T00:00:00Z"}})
    r = cat.call("Fetch.ProfileCollections", {"profileId": 1, "fresh": True})
    assert [c["title"] for c in items(r)] == ["Zeta", "Eta"]
    assert [c["title"] for c in items(cat.call("Fetch.ProfileCollections", {"profileId": 1, "sortBy": "title"}))] == [
        "Eta", "Zeta"]
    assert [c["title"] for c in items(cat.call("Fetch.ProfileCollections",
                                               {"profileId": 1, "sortBy": "updatedAt"}))] == ["Eta", "Zeta"]
    assert cat.rows("SELECT object_id FROM fetch_infos WHERE object_type = 'collection' ORDER BY object_id") == [
        ("3",), ("4",)]


def test_uploads_rows_follow_the_game_text(cat):
    g = cat.api.add_game(id=42, title="Hop")
    a = cat.api.add_upload(42, filename="a.zip")
    b = cat.api.add_upload(42, filename="b.zip")
    cat.call("Fetch.GameUploads", {"gameId": g["uuid"], "fresh": True})
    assert cat.rows("SELECT game_id, upload_id, position FROM game_uploads ORDER BY position") == [
        (g["uuid"], a["id"], 0), (g["uuid"], b["id"], 1)]
    del cat.api.uploads[a["id"]]
    r = cat.call("Fetch.GameUploads", {"gameId": g["uuid"], "fresh": True})
    assert [u["id"] for u in r["uploads"]] == [b["id"]]
    assert cat.rows("SELECT upload_id, position FROM game_uploads") == [(b["id"], 0)]
    assert cat.rows("SELECT count(*) FROM uploads") == [(2,)]  # uploads themselves stay
    assert sorted(cat.rows("SELECT object_type, object_id FROM fetch_infos")) == sorted(
        [("game_uploads", g["uuid"]), ("upload", str(a["id"])), ("upload", str(b["id"]))])


def test_surplus_shard_rows_are_kept(cat):
    cat.api.add_game(id=42)
    build = cat.api.add_build(cat.api.add_upload(42)["id"])
    f = cat.api.add_build_file(build["id"], shards=[{"id": str(i) * 64, "size": i} for i in range(1, 4)])
    cat.call("Fetch.Shards", {"gameId": 42, "fileId": f["id"], "fresh": True})
    f["shards"] = f["shards"][:1]
    r = cat.call("Fetch.Shards", {"gameId": 42, "fileId": f["id"], "fresh": True})
    assert sorted(s["position"] for s in r["shards"]) == [0, 1, 2]


def test_caves_commons_and_the_join(cat, tmp_path):
    loc = tmp_path / "games"
    loc.mkdir()
    cat.execute("INSERT INTO install_locations (id, path) VALUES ('L1', ?), ('L2', '/nonexistent/place')", (str(loc),))
    cat.execute("INSERT INTO games (id, title, classification) VALUES (1, 'Starfield', 'game'), (2, 'Lone star', 'tool')")
    rows = [("a", 1, "2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z", 10, 100, "L1"),
            ("b", 2, "2026-01-02T00:00:00Z", None, 30, 300, "L1"),
            ("c", 3, "2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z", 20, 200, "L1")]  # game 3 is not stored
    for r in rows:
        cat.execute("INSERT INTO caves (id, game_id, installed_at, last_touched_at, seconds_run, installed_size,"
                    " install_location_id, install_folder_name) VALUES (?, ?, ?, ?, ?, ?, ?, 'f')", r)

    def ids(params):
        return [c["id"] for c in items(cat.call("Fetch.Caves", params))]

    cases = [
        ({}, ["a", "c", "b"]),
        ({"reverse": True}, ["b", "c", "a"]),
        ({"sortBy": "playTime"}, ["b", "c", "a"]),
        ({"sortBy": "installedSize", "reverse": True}, ["a", "c", "b"]),
        ({"sortBy": "installedAt"}, ["c", "b", "a"]),
        ({"sortBy": "title"}, ["b", "a"]),  # the join drops cave c
        ({"search": "star"}, ["a", "b"]),
        ({"filters": {"classification": "tool"}}, ["b"]),
        ({"filters": {"gameId": 3, "installLocationId": "L1"}}, ["c"]),
        ({"limit": 2}, ["a", "c"]),
    ]
    for params, want in cases:
        assert ids(params) == want, params
    page = cat.call("Fetch.Caves", {"limit": 2})
    assert page["nextCursor"] == "eyJvZmZzZXQiOjJ9"
    last = cat.call("Fetch.Caves", {"limit": 2, "cursor": page["nextCursor"]})
    assert [c["id"] for c in items(last)] == ["b"] and "nextCursor" not in last

    cave = cat.call("Fetch.Cave", {"caveId": "c"})["cave"]
    assert cave["game"] is None and cave["installInfo"]["installFolder"] == str(loc / "f")
    assert cat.call("Fetch.Cave", {"caveId": "zzz"}) == {"cave": None}

    commons = cat.call("Fetch.Commons")
    assert sorted(c["id"] for c in commons["caves"]) == ["a", "b", "c"]
    assert commons["downloadKeys"] is None
    sizes = {l["id"]: l["sizeInfo"] for l in commons["installLocations"]}
    assert sizes["L1"]["installedSize"] == 600 and sizes["L1"]["totalSize"] > 0
    assert sizes["L2"] == {"installedSize": 0, "freeSize": -1, "totalSize": -1}
    assert any(l.startswith("Could not statFS (/nonexistent/place): ") for l in cat.logs())


def test_empty_commons_are_null(cat):
    assert cat.call("Fetch.Commons") == {"downloadKeys": None, "caves": None, "installLocations": None}


def test_download_key_is_filled_from_the_owned_keys_walk(cat):
    cat.api.owned_keys.append({"id": 901, "game_id": 501, "game": game(1), "created_at": "2026-01-01T00:00:00Z"})
    cat.execute("INSERT INTO download_keys (id, game_id, owner_id) VALUES (950, 7, 99)")  # another profile's
    r = cat.call("Fetch.DownloadKey", {"downloadKeyId": 950, "profileId": 1})
    assert r["downloadKey"]["id"] == 950 and "stale" not in r
    assert cat.api_calls("/profile/owned-keys") == 0

    r = cat.call("Fetch.DownloadKey", {"downloadKeyId": 901, "profileId": 1})
    assert r["downloadKey"]["gameId"] == 501
    walks = cat.api_calls("/profile/owned-keys")
    assert walks == 2  # page 1, then the empty page 2

    assert cat.call("Fetch.DownloadKey", {"downloadKeyId": 12345, "profileId": 1}) == {"downloadKey": None}
    assert cat.api_calls("/profile/owned-keys") == walks + 2
    assert cat.error("Fetch.DownloadKey", {"downloadKeyId": 12345, "profileId": 77}).message == \
        "Could not find profile 77"
