"""Update checks over the daemon against the fake service: direct updates
along a channel, fuzzy choices ranked by name distance, pinned and snoozed
caves, and one cave's failure among good ones. Cave rows are written and
read with sqlite3."""

import datetime
import gzip
import json

from catalogue_env import cat  # noqa: F401
from daemon_client import daemon, fake_service  # noqa: F401

INSTALLED = "2026-02-01T00:00:00Z"
LATER = "2026-03-01T00:00:00Z"


class Env:
    def __init__(self, cat, tmp_path):
        self.cat = cat
        self.loc = tmp_path / "games"
        self.loc.mkdir()
        cat.execute("INSERT INTO install_locations (id, path) VALUES ('L', ?)", (str(self.loc),))

    def game(self, gid, title):
        return self.cat.api.add_game(id=gid, title=title, url=f"http://games.invalid/{gid}")

    def listed(self, gid, build=None, **fields):
        fields.setdefault("traits", ["p_linux"])
        fields.setdefault("updated_at", LATER)
        u = self.cat.api.add_upload(gid, **fields)
        if build is not None:
            b = self.cat.api.add_build(upload_id=u["id"], id=build)
            u["build"] = self.cat.api.build_view(b)
            u["build_id"] = b["id"]
        return u

    def cave(self, cid, gid, upload_id, build_id=0, touched="2026-01-01T00:00:00Z", pinned=0, **upload):
        """A cave with its own upload row (not listed by the service unless
        a listed upload has the same id)."""
        self.cat.execute("INSERT OR REPLACE INTO uploads (id, display_name, filename, type, channel_name)"
                         " VALUES (?, ?, ?, ?, ?)",
                         (upload_id, upload.get("display_name", ""), upload.get("filename", "game.zip"),
                          upload.get("type", "default"), upload.get("channel_name", "")))
        (self.loc / cid).mkdir()
        self.cat.execute("INSERT INTO caves (id, game_id, upload_id, build_id, pinned, installed_at, last_touched_at,"
                         " install_location_id, install_folder_name) VALUES (?, ?, ?, ?, ?, ?, ?, 'L', ?)",
                         (cid, gid, upload_id, build_id, pinned, INSTALLED, touched, cid))

    def check(self, ids=None, verbose=False):
        self.cat.client.notifications.clear()
        params = {"verbose": verbose}
        if ids is not None:
            params["caveIds"] = ids
        return self.cat.call("CheckUpdate", params)

    def announced(self):
        return [p["update"] for m, p in self.cat.client.notifications if m == "GameUpdateAvailable"]


def confidences(update):
    return [(c["upload"]["displayName"], c["confidence"]) for c in update["choices"]]


def test_direct_update_on_a_channel(cat, tmp_path):
    env = Env(cat, tmp_path)
    env.game(10, "Hop")
    ours = env.listed(10, build=502, channel_name="linux", display_name="Hop")
    env.listed(10, build=900, display_name="Hop")  # a perfect fuzzy match, never looked at
    env.cave("c-direct", 10, ours["id"], build_id=501, channel_name="linux", display_name="Hop")

    r = env.check()
    assert r["warnings"] is None
    [u] = r["updates"]
    assert (u["caveId"], u["direct"], u["game"]["title"]) == ("c-direct", True, "Hop")
    [choice] = u["choices"]
    assert (choice["upload"]["id"], choice["build"]["id"], choice["confidence"]) == (ours["id"], 502, 1)
    assert env.announced() == [u]
    # The game was missing in the database: fetched and stored.
    assert cat.rows("SELECT title FROM games WHERE id = 10") == [("Hop",)]

    # Up to date along the channel: the fuzzy search takes over.
    cat.execute("UPDATE caves SET build_id = 502")
    [u] = env.check()["updates"]
    assert u["direct"] is False and [c["upload"]["id"] for c in u["choices"]] != [ours["id"]]


def test_fuzzy_choices_ranked_by_distance(cat, tmp_path):
    env = Env(cat, tmp_path)
    env.game(20, "Hop")
    for name in ("Hop Linux0123456789", "Hop Linux", "Hop Linux Beta"):
        env.listed(20, display_name=name)
    env.listed(20, display_name="Hop Linux", updated_at=INSTALLED)  # not more recent
    env.listed(20, display_name="Hop Linux", updated_at=None)  # no update time
    env.listed(20, display_name="Hop Linux", type="soundtrack")  # another type
    env.cave("c-fuzzy", 20, 7001, display_name="Hop Linux")  # no longer listed

    env.game(21, "Spiel")
    env.listed(21, display_name="Über Spiel")
    env.cave("c-utf8", 21, 7002, display_name="Uber Spiel", touched="2026-01-05T00:00:00Z")

    r = env.check(verbose=True)
    assert r["warnings"] is None
    by_cave = {u["caveId"]: u for u in r["updates"]}
    assert confidences(by_cave["c-fuzzy"]) == [("Hop Linux", 1), ("Hop Linux Beta", 1 / 1.5),
                                               ("Hop Linux0123456789", 0.5)]
    # One character apart, though two bytes differ.
    assert confidences(by_cave["c-utf8"]) == [("Über Spiel", 1 / 1.1)]
    assert all(not u["direct"] for u in r["updates"])
    assert sorted(u["caveId"] for u in env.announced()) == ["c-fuzzy", "c-utf8"]
    logs = cat.logs()
    assert "(distance of 5 between (Hop Linux Beta) and (Hop Linux))" in logs
    assert "(distance of 1 between (Über Spiel) and (Uber Spiel))" in logs
    assert any("Skipping (not more recent than reference date" in m for m in logs)
    assert "↷ Skipping (nil updatedAt)" in logs
    assert "↷ Skipping (has type (soundtrack) instead of (default))" in logs


def test_pinned_caves_and_unknown_ids(cat, tmp_path):
    env = Env(cat, tmp_path)
    env.game(30, "Pin")
    env.listed(30, display_name="Pin")
    env.cave("c-pinned", 30, 7003, pinned=1, display_name="Pin")
    r = env.check()
    assert r == {"updates": None, "warnings": None}
    assert env.check(["c-pinned"], verbose=True) == {"updates": None, "warnings": None}
    assert "< Cave is pinned, skipping" in cat.logs()
    assert env.check(["nobody"]) == {"updates": None, "warnings": None}
    assert any(m.startswith("< Checked 0 entries in ") for m in cat.logs())


def test_snooze_holds_only_for_checks_of_every_cave(cat, tmp_path):
    env = Env(cat, tmp_path)
    env.game(40, "Snooze")
    env.listed(40, display_name="Snooze")
    env.cave("c-snooze", 40, 7004, display_name="Snooze")
    assert len(env.check()["updates"]) == 1

    before = datetime.datetime.now(datetime.timezone.utc)
    assert cat.call("SnoozeCave", {"caveId": "c-snooze"}) == {}
    [(stored,)] = cat.rows("SELECT snoozed_at FROM caves WHERE id = 'c-snooze'")
    snoozed = datetime.datetime.fromisoformat(stored.replace("Z", "+00:00"))
    assert before - datetime.timedelta(seconds=1) <= snoozed <= datetime.datetime.now(datetime.timezone.utc)

    assert env.check()["updates"] is None
    [u] = env.check(["c-snooze"])["updates"]
    assert u["caveId"] == "c-snooze"
    assert "No such cave (ghost)" in cat.error("SnoozeCave", {"caveId": "ghost"}).message


def test_one_failing_cave_among_good_ones(cat, tmp_path):
    env = Env(cat, tmp_path)
    for gid in (50, 51, 52):
        env.game(gid, f"G{gid}")
        env.listed(gid, display_name=f"G{gid}")
        env.cave(f"c{gid}", gid, 7100 + gid, display_name=f"G{gid}")
    cat.api.fail("GET", r"^/games/51/uploads$", 400, errors=["listing refused"], times=10)

    r = env.check()
    assert sorted(u["caveId"] for u in r["updates"]) == ["c50", "c52"]
    [warning] = r["warnings"]
    assert "listing refused" in warning
    logs = cat.logs()
    start, end = logs.index("Log follows ===================="), logs.index("Log ends here ==================")
    assert any(m.startswith("An update check failed: ") and "listing refused" in m for m in logs)
    assert "< Checking for updates to (G51 - http://games.invalid/51)" in logs[start:end]
    # Without verbose, good caves' logs stay aside.
    assert not any("G50 - " in m for m in logs)
    assert not any("test-key" in m for m in logs + r["warnings"])


def test_receipt_of_another_upload_corrects_the_cave(cat, tmp_path):
    env = Env(cat, tmp_path)
    env.game(60, "Moved")
    fresh = env.listed(60, build=612, channel_name="linux", display_name="Moved")
    env.cave("c-moved", 60, 7006, build_id=0, display_name="Moved old")
    (env.loc / "c-moved" / ".vestoria").mkdir()
    receipt = {"game": {"id": 60}, "upload": {"id": fresh["id"], "channel_name": "linux"},
               "build": {"id": 611}, "files": None, "installerName": "archive"}
    with gzip.open(env.loc / "c-moved" / ".vestoria" / "receipt.json.gz", "wt") as f:
        f.write(json.dumps(receipt))
    cat.api.add_build(upload_id=fresh["id"], id=611)

    [u] = env.check(verbose=True)["updates"]
    # The cave now holds the receipt's upload and build, and build 612 is newer.
    assert cat.rows("SELECT upload_id, build_id FROM caves WHERE id = 'c-moved'") == [(fresh["id"], 611)]
    assert u["direct"] is True and u["choices"][0]["build"]["id"] == 612
    assert "...fetching fresh info for receipt upload & build" in cat.logs()
