"""Install.Locations.Scan: installs found in the locations and in a legacy
market folder, imported after the client confirms; rows read with sqlite3
and written receipts read back with gzip."""

import gzip
import json
import os

from catalogue_env import cat  # noqa: F401
from daemon_client import daemon, fake_service  # noqa: F401

CONFIRM = "Install.Locations.Scan.ConfirmImport"


class Env:
    def __init__(self, cat, tmp_path):
        self.cat = cat
        self.root = tmp_path
        self.loc = tmp_path / "games"
        self.loc.mkdir()
        cat.execute("INSERT INTO install_locations (id, path) VALUES ('L', ?)", (str(self.loc),))
        self.market = tmp_path / "market"
        (self.market / "caves").mkdir(parents=True)
        self.asked = []
        self.confirm = True
        cat.client.answers[CONFIRM] = self._answer
        api = cat.api
        api.add_game(id=60, title="Sixty", url="http://games.invalid/60")
        self.upload = api.add_upload(60, id=61, filename="sixty.zip", traits=["p_linux"])
        api.add_build(upload_id=61, id=62)

    def _answer(self, params):
        self.asked.append(params)
        return {"confirm": self.confirm}

    def game_folder(self, name):
        f = self.loc / name
        (f / ".vestoria").mkdir(parents=True)
        (f / "data.txt").write_text("some data\n")
        return f

    def market_cave(self, file_name, **fields):
        rec = {"id": file_name, "gameId": 60, "uploadId": 61, "buildId": 0, "lastTouched": 0, "secondsRun": 0,
               "installedAt": 2500, "pathScheme": 2, "installLocation": "L", "installFolder": file_name}
        rec.update(fields)
        (self.market / "caves" / file_name).write_text(json.dumps(rec))
        return rec

    def scan(self, market=True):
        self.cat.client.notifications.clear()
        return self.cat.call("Install.Locations.Scan", {"legacyMarketPath": str(self.market)} if market else {})

    def caves(self):
        return self.cat.rows("SELECT id, game_id, upload_id, build_id, install_folder_name, seconds_run,"
                             " installed_at, last_touched_at FROM caves ORDER BY id")


def read_receipt(folder):
    with gzip.open(folder / ".vestoria" / "receipt.json.gz", "rt") as f:
        return json.load(f)


def test_nothing_to_import_asks_nothing(cat, tmp_path):
    env = Env(cat, tmp_path)
    (env.loc / "downloads" / ".vestoria").mkdir(parents=True)
    (env.loc / "plain").mkdir()
    assert env.scan(market=False) == {"numFoundItems": 0, "numImportedItems": 0}
    assert env.asked == [] and "No items found" in cat.logs()


def test_market_records_imported_after_confirmation(cat, tmp_path):
    env = Env(cat, tmp_path)
    env.game_folder("good")
    env.market_cave("good", secondsRun=12.9, buildId=62)
    env.game_folder("nobuild")
    env.market_cave("nobuild", buildId=999, installedAt="2026-05-06T07:08:09+02:00", lastTouched=1700000000123)
    env.game_folder("scheme1")
    env.market_cave("scheme1", pathScheme=1)
    env.game_folder("gone")
    env.market_cave("gone", uploadId=77)
    env.game_folder("escape")
    env.market_cave("escape", installFolder="../outside")
    (env.market / "caves" / "broken").write_text("{not json")
    # The same caves in their folders' legacy receipts: each gathered once,
    # from the market record when that one imports.
    for name, upload in (("good", 61), ("gone", 61)):
        (env.loc / name / ".vestoria" / "receipt.json").write_text(json.dumps({"cave": {
            "id": name, "gameId": 60, "uploadId": upload, "pathScheme": 2, "installLocation": "L",
            "installFolder": name, "installedAt": 5000, "secondsRun": 1}}))

    r = env.scan()
    assert r == {"numFoundItems": 3, "numImportedItems": 3}
    assert env.asked == [{"numItems": 3}]
    assert env.caves() == [
        ("gone", 60, 61, 0, "gone", 1, "1970-01-01T00:00:05Z", None),
        ("good", 60, 61, 62, "good", 12, "1970-01-01T00:00:02Z", None),
        ("nobuild", 60, 61, 0, "nobuild", 0, "2026-05-06T05:08:09Z", "2023-11-14T22:13:20Z"),
    ]
    logs = cat.logs()
    assert "Unsupported path scheme, skipping..." in logs
    assert "Could not find upload 77 on server, skipping..." in logs
    assert any(m.startswith("Could not find build 999: ") for m in logs)
    assert any(m.startswith("While handling entry broken: ") for m in logs)
    assert not (tmp_path / "outside").exists()
    yields = [p["game"]["id"] for m, p in cat.client.notifications if m == "Install.Locations.Scan.Yield"]
    assert yields == [60, 60, 60]
    receipt = read_receipt(env.loc / "good")
    assert (receipt["game"]["id"], receipt["upload"]["id"], receipt["build"]["id"]) == (60, 61, 62)

    # Known now: a second scan finds nothing.
    assert env.scan() == {"numFoundItems": 0, "numImportedItems": 0}


def test_game_folder_receipts(cat, tmp_path):
    env = Env(cat, tmp_path)
    # An install receipt beats the legacy one beside it.
    both = env.game_folder("both")
    receipt = {"game": {"id": 60}, "upload": {"id": 61}, "build": None, "files": ["data.txt"], "installerName": "archive"}
    with gzip.open(both / ".vestoria" / "receipt.json.gz", "wt") as f:
        f.write(json.dumps(receipt))
    os.utime(both / ".vestoria" / "receipt.json.gz", (1750000000, 1750000000))
    (both / ".vestoria" / "receipt.json").write_text(json.dumps({"cave": {"id": "legacy-both"}}))
    # A legacy receipt naming another location is mapped to this one.
    legacy = env.game_folder("legacy")
    (legacy / ".vestoria" / "receipt.json").write_text(json.dumps({"cave": {
        "id": "legacy-1", "gameId": 60, "uploadId": 61, "pathScheme": 2, "installLocation": "elsewhere",
        "installFolder": "legacy", "installedAt": 1700000000000}, "files": ["data.txt"]}))
    # A corrupt install receipt falls back to the legacy one.
    corrupt = env.game_folder("corrupt")
    (corrupt / ".vestoria" / "receipt.json.gz").write_bytes(b"\x1f\x8b not gzip at all")
    (corrupt / ".vestoria" / "receipt.json").write_text(json.dumps({"cave": {
        "id": "legacy-2", "gameId": 60, "uploadId": 61, "pathScheme": 2, "installLocation": "L",
        "installFolder": "corrupt", "installedAt": 1700000000000}}))
    # Already a cave: never read.
    known = env.game_folder("known")
    (known / ".vestoria" / "receipt.json").write_text("{broken")
    cat.execute("INSERT INTO caves (id, game_id, install_location_id, install_folder_name) VALUES ('k', 60, 'L', 'known')")

    env.confirm = False
    assert env.scan(market=False) == {"numFoundItems": 3, "numImportedItems": 0}
    assert "Not importing anything by user's request" in cat.logs()
    assert [c[0] for c in env.caves()] == ["k"]
    assert not (legacy / ".vestoria" / "receipt.json.gz").exists()

    env.confirm = True
    assert env.scan(market=False) == {"numFoundItems": 3, "numImportedItems": 3}
    rows = {r[4]: r for r in env.caves()}
    assert rows["both"][0] not in ("legacy-both",) and len(rows["both"][0]) == 36
    assert rows["both"][6] == "2025-06-15T15:06:40Z"
    assert rows["legacy"][0] == "legacy-1" and rows["corrupt"][0] == "legacy-2"
    assert cat.rows("SELECT DISTINCT install_location_id FROM caves") == [("L",)]
    logs = cat.logs()
    assert "Mapping found location ID from (elsewhere) to existing (L)" in logs
    assert any(m.startswith(f"While reading receipt in ({corrupt}): ") for m in logs)
    assert read_receipt(legacy)["files"] == ["data.txt"]


def test_vestoria_leading_out_is_neither_read_nor_written(cat, tmp_path):
    env = Env(cat, tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    theirs = {"game": {"id": 60}, "upload": {"id": 61}, "build": None, "files": ["x"], "installerName": "theirs"}
    with gzip.open(outside / "receipt.json.gz", "wt") as f:
        f.write(json.dumps(theirs))
    (outside / "receipt.json").write_text(json.dumps({"cave": {
        "id": "outside-legacy", "gameId": 60, "uploadId": 61, "pathScheme": 2, "installLocation": "L",
        "installFolder": "linked", "installedAt": 5000}}))
    before = {p.name: p.read_bytes() for p in outside.iterdir()}
    linked = env.loc / "linked"
    linked.mkdir()
    (linked / "data.txt").write_text("some data\n")
    (linked / ".vestoria").symlink_to(outside)
    # The market's record of the folder is imported; its receipt is not
    # written through the link.
    env.market_cave("linked")

    assert env.scan() == {"numFoundItems": 1, "numImportedItems": 1}
    assert [c[0] for c in env.caves()] == ["linked"]
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before
    logs = cat.logs()
    assert any(m.startswith(f"While reading receipt in ({linked}): reading receipt: ") and "path leads outside" in m
               for m in logs), logs
    assert any(m.startswith("Could not write receipt: creating receipt parent directory: ")
               and "path leads outside" in m for m in logs), logs


def test_files_that_are_no_regular_files_are_skipped(cat, tmp_path):
    # A FIFO where a receipt or a market record goes once kept the scan
    # waiting in open(2) for good: each is now named and its entry skipped.
    env = Env(cat, tmp_path)
    gz = env.game_folder("gzfifo")
    os.mkfifo(gz / ".vestoria" / "receipt.json.gz")
    legacy = env.game_folder("legacyfifo")
    os.mkfifo(legacy / ".vestoria" / "receipt.json")
    zero = env.game_folder("zero")
    (zero / ".vestoria" / "receipt.json").symlink_to("/dev/zero")
    env.game_folder("fromfifo")
    os.mkfifo(env.market / "caves" / "fromfifo")
    env.game_folder("good")
    env.market_cave("good")

    assert env.scan() == {"numFoundItems": 1, "numImportedItems": 1}
    assert [c[0] for c in env.caves()] == ["good"]
    logs = cat.logs()
    assert f"While reading receipt in ({gz}): reading receipt: {gz}/.vestoria/receipt.json.gz: not a regular file" \
        in logs, logs
    assert f"While reading legacy receipt in ({legacy}): {legacy}/.vestoria/receipt.json: not a regular file" \
        in logs, logs
    assert any(m.startswith(f"While reading legacy receipt in ({zero}): ") for m in logs), logs
    assert f"While handling entry fromfifo: {env.market}/caves/fromfifo: not a regular file" in logs, logs
