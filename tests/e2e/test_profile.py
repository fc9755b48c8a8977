"""Profile, search, peer-to-peer and headset requests of the daemon."""

import os

from catalogue_env import KEY, Catalogue, cat  # noqa: F401
from daemon_client import daemon, fake_service  # noqa: F401


def test_login_keeps_one_profile_and_a_refused_key_changes_nothing(cat):
    cat.api.keys["second-key"] = cat.api.add_user(id=2, username="second", press_user=True)["id"]
    cat.execute("INSERT INTO profiles (id, api_key, last_connected) VALUES (9, 'x', '2026-01-01T00:00:00Z')")
    assert len(cat.call("Profile.List")["profiles"]) == 2
    p = cat.login("second-key")
    assert p["id"] == 2 and p["user"]["username"] == "second" and "apiKey" not in p
    assert [q["id"] for q in cat.call("Profile.List")["profiles"]] == [2]
    assert cat.rows("SELECT id, press_user FROM profiles") == [(2, 1)]

    e = cat.error("Profile.LoginWithAPIKey", {"apiKey": "refused"})
    assert e.code == 12000
    assert [q["id"] for q in cat.call("Profile.List")["profiles"]] == [2]

    first = cat.rows("SELECT last_connected FROM profiles")[0][0]
    cat.login("second-key")
    assert cat.rows("SELECT count(*) FROM profiles") == [(1,)]
    assert cat.rows("SELECT last_connected FROM profiles")[0][0] >= first

    assert cat.call("Profile.Forget", {"profileId": 2}) == {"success": True}
    assert cat.call("Profile.Forget", {"profileId": 12345}) == {"success": True}
    assert cat.call("Profile.List") == {"profiles": None}


def test_profile_data(cat):
    get = {"profileId": 1, "key": "theme"}
    assert cat.call("Profile.Data.Get", get) == {"ok": False, "value": ""}
    cat.call("Profile.Data.Put", {**get, "value": "dark"})
    cat.call("Profile.Data.Put", {**get, "value": "light"})
    assert cat.call("Profile.Data.Get", get) == {"ok": True, "value": "light"}
    assert cat.rows("SELECT profile_id, key, value FROM profile_data") == [(1, "theme", "light")]
    assert "cannot be blank" in cat.error("Profile.Data.Put", {**get, "value": ""}).message


def test_the_api_key_never_leaves_the_daemon(daemon, fake_service, tmp_path):  # noqa: F811
    key = "very-secret-key-1f2e3d"
    fake_service.api.keys[key] = 1
    d = daemon("--transport", "tcp", "--keep-alive", "--log")
    c = Catalogue(d, fake_service, str(tmp_path / "daemon" / "db.sqlite"))
    c.login(key)
    c.call("Fetch.ProfileGames", {"profileId": 1, "fresh": True})
    c.error("Profile.LoginWithAPIKey", {"apiKey": key + "-wrong"})
    c.client.close()
    d.stop()
    dbdir = tmp_path / "daemon"
    for name in os.listdir(dbdir):
        with open(dbdir / name, "rb") as f:
            assert key.encode() not in f.read(), name
    assert c.rows("SELECT substr(api_key, 1, 6) FROM profiles") == [("vsec1:",)]
    assert any(l.startswith("[rpc] ") for l in d.stderr())
    for line in d.stdout() + d.stderr() + [repr(n) for n in c.client.notifications]:
        assert key not in line, line


def test_search_merges_local_and_remote_and_falls_back_offline(cat):
    for i in range(6):
        cat.execute("INSERT INTO games (id, title) VALUES (?, ?)", (700 + i, f"Star local {i}"))
    for i in range(20):
        cat.api.add_game(id=800 + i, title=f"Star remote {i}")
    cat.api.add_game(id=701, title="Star local 1 renamed")
    r = cat.call("Search.Games", {"profileId": 1, "query": "star"})
    ids = [g["id"] for g in r["games"]]
    assert len(ids) == 16 and ids[4:] == list(range(800, 812))
    assert len(set(ids[:4]) & set(range(700, 706))) == 4
    assert cat.rows("SELECT title FROM games WHERE id = 701") == [("Star local 1 renamed",)]
    assert cat.rows("SELECT count(*) FROM games WHERE id >= 800") == [(0,)]  # remote-only games are not stored

    cat.call("Network.SetSimulateOffline", {"enabled": True})
    r = cat.call("Search.Games", {"profileId": 1, "query": "star"})
    assert len(r["games"]) == 4
    cat.daemon.wait_output("Seemingly offline, returning local results only")
    assert cat.call("Search.Games", {"profileId": 1, "query": "nothing-matches"}) == {"games": None}
    cat.call("Network.SetSimulateOffline", {"enabled": False})

    cat.api.add_user(id=30, username="stargazer", display_name="Gazer")
    r = cat.call("Search.Users", {"profileId": 1, "query": "star"})
    assert [u["id"] for u in r["users"]] == [30]
    assert cat.error("Search.Users", {"profileId": 99, "query": "x"}).message == "Could not find profile 99"


def test_p2p_without_node_and_without_login(cat):
    assert cat.error("P2P.Enable").message == "p2p not enabled"
    for method in ["P2P.Disable", "P2P.DisableTransfers"]:
        assert cat.call(method) == {}
    for method in ["P2P.EnableTransfers", "P2P.Ping"]:
        assert cat.error(method).message == "p2p not enabled"
    cat.call("Profile.Forget", {"profileId": 1})
    assert cat.error("P2P.Enable").message == "not logged in"


def test_oculus_devices_and_caves(cat):
    a = cat.call("Oculus.RegisterDevice", {"serialNumber": "SN1"})["id"]
    seen = cat.rows("SELECT last_seen_at FROM oculus_devices")[0][0]
    assert cat.call("Oculus.RegisterDevice", {"serialNumber": "SN1"})["id"] == a
    assert cat.rows("SELECT count(*) FROM oculus_devices") == [(1,)]
    assert cat.rows("SELECT last_seen_at FROM oculus_devices")[0][0] != seen
    b = cat.call("Oculus.RegisterDevice", {"serialNumber": "SN2"})["id"]
    assert b != a

    for game_id in (1, 2):
        cat.call("Oculus.SetCave", {"deviceId": a, "gameId": game_id, "state": "installed"})
    cat.call("Oculus.SetCave", {"deviceId": b, "gameId": 3})
    assert cat.call("Oculus.SetCave", {"caveId": "not-stored", "deviceId": a, "gameId": 9}) == {}
    caves = cat.call("Oculus.GetCaves", {"deviceId": a})["caves"]
    assert [c["gameId"] for c in caves] == [2, 1]
    cat.call("Oculus.SetCave", {"caveId": caves[1]["id"], "deviceId": a, "gameId": 1, "state": "updated",
                                "installedSize": 55})
    again = {c["id"]: c for c in cat.call("Oculus.GetCaves", {"deviceId": a})["caves"]}
    assert again[caves[1]["id"]]["state"] == "updated" and again[caves[1]["id"]]["installedSize"] == 55
    assert cat.rows("SELECT count(*) FROM oculus_caves") == [(3,)]
    assert cat.call("Oculus.GetCaves", {"deviceId": "nobody"}) == {"caves": None}
