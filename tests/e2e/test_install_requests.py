"""Install requests over the daemon against the fake service: plan, queue
rules, perform, cancel, uninstall, version switch and pinning. Rows are read
with sqlite3, trees compared with unzip's."""

import json
import os
import re
import shutil
import time

import pytest

from install_fixtures import LOCATION_ID, cat, daemon, fake_service, inst  # noqa: F401

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
PET = re.compile(r"^[a-z]+-[a-z]+-[a-z]+$")


def installed(inst, job, **params):
    """Queues and performs a fresh install of `job`; the queue result."""
    q = inst.queue(job, **params)
    assert inst.perform(q) == {}
    return q


def answering(seen, index):
    """An answer to a daemon request: records its params in `seen`, picks `index`."""
    def fn(params):
        seen.append(params)
        return {"index": index}
    return fn


def cave_row(inst, cave_id):
    rows = inst.rows("SELECT id, upload_id, build_id, pinned, install_folder_name FROM caves WHERE id = ?", (cave_id,))
    return rows[0] if rows else None


# --- plan ---------------------------------------------------------------------


def test_plan_queue_and_perform_a_zip(inst):
    job = inst.zip_game()
    plan = inst.plan(job)
    assert [u["id"] for u in plan["uploads"]] == [job.upload["id"]]
    info = plan["info"]
    assert (info["type"], info["diskUsage"]["accuracy"]) == ("archive", "computed")
    assert info["diskUsage"]["finalDiskUsage"] == sum(len(v) for v in inst.unzip_tree(job).values() if v != "dir")
    assert info["upload"]["id"] == job.upload["id"] and info["build"]["id"] == job.build["id"]
    assert not {"error", "errorCode", "errorMessage"} & set(info)
    assert "No download session ID passed, using" in " ".join(inst.logs())

    q = inst.queue(job)
    assert PET.match(q["id"]), q["id"]
    assert q["reason"] == "install"
    assert q["installFolder"] == str(inst.loc / "hop")
    assert q["stagingFolder"] == str(inst.loc / "downloads" / q["id"])
    assert q["installLocationId"] == LOCATION_ID and UUID.match(q["caveId"])
    assert os.path.isdir(q["stagingFolder"])
    # Staged, but nothing stored yet, and no download row without queueDownload.
    assert inst.rows("SELECT count(*) FROM caves") == [(0,)]
    assert inst.rows("SELECT count(*) FROM downloads") == [(0,)]
    staged = json.load(open(os.path.join(q["stagingFolder"], "operate-context.json")))
    assert staged["meta"]["installFolderName"] == "hop"
    assert staged["install"]["installerInfo"]["Type"] == "archive"  # prepared while queuing
    assert "test-key" not in json.dumps(staged)

    assert inst.perform(q) == {}
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)
    assert not os.path.exists(q["stagingFolder"])
    assert cave_row(inst, q["caveId"]) == (q["caveId"], job.upload["id"], job.build["id"], 0, "hop")

    # Installed: nothing left to plan for that game.
    again = inst.plan(job)
    assert again["uploads"] is None and again.get("info") is None


def test_plan_skips_uploads_being_downloaded_and_denied_hosts(inst, fake_service):
    job = inst.zip_game()
    other = inst.zip_game(game=job.game, display_name="second")
    q = inst.queue(job, queueDownload=True)
    plan = inst.plan(job, uploadId=job.upload["id"])
    # The queued upload is not plannable: the requested id falls back to the first one left.
    assert [u["id"] for u in plan["uploads"]] == [other.upload["id"]]
    assert plan["info"]["upload"]["id"] == other.upload["id"]
    assert "Picking first upload." in inst.logs()
    inst.cat.execute("UPDATE downloads SET discarded = 1 WHERE id = ?", (q["id"],))
    assert len(inst.plan(job)["uploads"]) == 2

    ext = fake_service.builds.game(title="Far", url="https://tester.example/far")
    fake_service.builds.external_upload(ext, host="www.youtube.com")
    plan = inst.call("Install.Plan", {"gameId": str(ext["id"])})
    info = plan["info"]
    assert (info["errorCode"], info["errorMessage"]) == (
        3001, "This title is hosted on an incompatible third-party website")
    assert info.get("type", "") == "" and info.get("diskUsage") is None
    assert any(m.startswith("Planning failed: ") for m in inst.logs())


def test_plan_failure_inside_info_shows_no_key(inst, fake_service):
    job = inst.zip_game()
    for storage, _ in fake_service.downloads.values():
        for _ in range(20):
            fake_service.fault(storage, status=500)
    info = inst.plan(job)["info"]
    assert info["errorCode"] == -32603 and info["upload"]["id"] == job.upload["id"]
    assert info["error"] and info.get("type", "") == ""
    assert "test-key" not in json.dumps(info) and not any("test-key" in m for m in inst.logs())


def test_find_uploads_narrows_for_this_machine(inst, fake_service):
    job = inst.zip_game()
    fake_service.builds.upload(job.game, filename="game.exe", traits=["p_windows"])
    fake_service.builds.upload(job.game, filename="game.deb")
    r = inst.call("Game.FindUploads", {"game": inst.game_record(job)})
    assert [u["id"] for u in r["uploads"]] == [job.upload["id"]]


# --- queue rules --------------------------------------------------------------


def test_queue_checks_in_order(inst):
    job = inst.zip_game()
    p = inst.queue_params(job)
    cases = [
        ({"reason": "uninstall", "caveId": ""}, "caveId required"),
        ({"upload": None}, "upload required"),
        ({"upload": {**p["upload"], "id": 0}}, "upload required"),
        ({"build": None}, "build required"),
        ({"noCave": True}, "With noCave, stagingFolder must be specified"),
        ({"installLocationId": ""}, "When caveId is unspecified, installLocationId must be set"),
        ({"installLocationId": "nowhere"}, "Install location not found (nowhere)"),
        ({"caveId": "ghost"}, "cave not found: (ghost)"),
        ({"game": None}, "Missing game in install"),
    ]
    for change, message in cases:
        e = inst.error("Install.Queue", {**p, **change})
        assert message in e.message, (change, e.message)
    assert "game not found" in inst.error("Install.Plan", {"gameId": "424242"}).message
    # Nothing was left behind by any of them.
    assert not (inst.loc / "downloads").exists() or os.listdir(inst.loc / "downloads") == []


def test_folder_names_are_unique_and_safe(inst, fake_service):
    (inst.loc / "hop").mkdir()
    (inst.loc / "hop 2").mkdir()
    job = inst.zip_game()
    p = inst.queue_params(job)
    # A failed refresh of the game only warns.
    fake_service.api.fail("GET", rf"^/games/{job.game_id}$", 500, errors=["refresh refused"])
    assert inst.call("Install.Queue", p)["installFolder"] == str(inst.loc / "hop 3")
    assert any(m.startswith("Could not refresh game info: ") and "refresh refused" in m for m in inst.logs())

    # A folder named by an unfinished download counts as taken.
    q = inst.queue(inst.zip_game(), queueDownload=True)
    assert q["installFolder"] == str(inst.loc / "hop 3")
    assert inst.rows("SELECT install_folder FROM downloads") == [(q["installFolder"],)]
    assert inst.queue(inst.zip_game())["installFolder"] == str(inst.loc / "hop 4")

    for url in ["https://tester.example/some-game/extra", "https://tester.example/%2e%2e/x",
                "https://tester.example/", "", "https://tester.example/a%00b"]:
        job = inst.zip_game(url=url)
        want = "some-game" if "some-game" in url else f"game-{job.game_id}"
        q = inst.queue(job)
        assert os.path.basename(q["installFolder"]) == want, url
        assert os.path.dirname(q["installFolder"]) == str(inst.loc)


def test_a_folder_name_of_a_cave_stays_taken_without_its_folder(inst):
    q = installed(inst, inst.zip_game())
    shutil.rmtree(q["installFolder"])
    # Another game of the same name: the cave still names "hop".
    assert inst.queue(inst.zip_game(title="Hop again"))["installFolder"] == str(inst.loc / "hop 2")


def test_already_installed_upload_is_refused_for_a_fresh_cave(inst):
    job = inst.zip_game()
    q = installed(inst, job)
    p = inst.queue_params(job)
    assert inst.error("Install.Queue", p).message == "That upload is already installed!"
    assert any("Is fresh cave, and found a cave for game" in m for m in inst.logs())
    # The same request for that cave is fine: the cave keeps its folder.
    again = inst.call("Install.Queue", {**p, "caveId": q["caveId"]})
    assert (again["caveId"], again["installFolder"]) == (q["caveId"], q["installFolder"])


def test_upload_search_asks_the_front_end_to_pick(inst, fake_service):
    job = inst.zip_game()
    q = installed(inst, job)
    # The cave's upload is no longer known: uninstall looks for one.
    inst.cat.execute("UPDATE caves SET upload_id = 999999 WHERE id = ?", (q["caveId"],))
    params = {"caveId": q["caveId"], "reason": "uninstall"}
    # One compatible upload: taken without asking.
    assert inst.call("Install.Queue", params)["upload"]["id"] == job.upload["id"]
    assert not inst.cat.client.withheld
    inst.cat.execute("DELETE FROM downloads")
    second = inst.zip_game(game=job.game, display_name="second")
    asked = []
    c = inst.cat.client
    c.answers["PickUpload"] = answering(asked, -1)
    e = inst.error("Install.Queue", params)
    assert (e.code, e.message) == (410, "The operation was aborted.")
    offered = [u["id"] for u in asked[-1]["uploads"]]
    assert sorted(offered) == sorted([job.upload["id"], second.upload["id"]])

    c.answers["PickUpload"] = answering(asked, 2)
    e = inst.error("Install.Queue", params)
    assert "index 2" in e.message

    c.answers["PickUpload"] = answering(asked, 1)
    r = inst.call("Install.Queue", {**params, "queueDownload": False})
    assert r["upload"]["id"] == offered[1] and r["reason"] == "uninstall"
    # An uninstall always queues its row.
    assert inst.rows("SELECT id, reason FROM downloads") == [(r["id"], "uninstall")]


def test_no_compatible_upload_is_2001(inst, fake_service):
    job = inst.zip_game()
    q = installed(inst, job)
    inst.cat.execute("UPDATE caves SET upload_id = 999999 WHERE id = ?", (q["caveId"],))
    fake_service.api.uploads.pop(job.upload["id"])
    fake_service.builds.upload(job.game, filename="game.exe", traits=["p_windows"])
    e = inst.error("Install.Queue", {"caveId": q["caveId"], "reason": "uninstall"})
    assert (e.code, e.message) == (2001, "No compatible uploads were found.")
    logs = inst.logs()
    assert "Didn't find a compatible upload." in logs and "The initial 1 uploads were:" in logs


def test_no_cave_mode(inst, tmp_path):
    job = inst.zip_game()
    stage, folder = tmp_path / "stage", tmp_path / "out"
    r = inst.queue(job, noCave=True, stagingFolder=str(stage), installFolder=str(folder), installLocationId="")
    assert UUID.match(r["id"])
    assert (r["stagingFolder"], r["installFolder"], r["caveId"], r["installLocationId"]) == (
        str(stage), str(folder), "", "")
    assert (stage / "operate-context.json").exists()

    # A staging folder that holds anything is refused, and left as it was.
    e = inst.error("Install.Queue", inst.queue_params(job, noCave=True, stagingFolder=str(stage),
                                                      installFolder=str(folder)))
    assert "must be a missing or empty folder" in e.message
    assert (stage / "operate-context.json").exists()

    # A failure after staging removes only what the request made.
    empty = tmp_path / "empty"
    empty.mkdir()
    missing = tmp_path / "a" / "b" / "stage"
    for given in (empty, missing):
        e = inst.error("Install.Queue", inst.queue_params(job, noCave=True, stagingFolder=str(given)))
        assert "With noCave is specified, InstallFolder cannot be empty" in e.message
    assert empty.is_dir() and os.listdir(empty) == []
    assert not (tmp_path / "a").exists()


def test_no_cave_refuses_a_folder_that_belongs_to_a_cave(inst, tmp_path):
    q = installed(inst, inst.zip_game())
    before = inst.tree(q["installFolder"])
    receipt = os.path.join(q["installFolder"], ".vestoria", "receipt.json.gz")
    receipt_bytes = open(receipt, "rb").read()
    other = inst.zip_game({"other.txt": b"another game\n"}, title="Other", url="https://tester.example/other")
    link = tmp_path / "to-hop"
    link.symlink_to(q["installFolder"])
    folders = {
        "the cave's folder": q["installFolder"],
        "the same, spelt with a dot": os.path.join(q["installFolder"], "."),
        "inside it": os.path.join(q["installFolder"], "data"),
        "the location that holds it": str(inst.loc),
        "a link to it": str(link),
    }
    for n, (what, folder) in enumerate(folders.items()):
        stage = tmp_path / f"refused-stage-{n}"
        e = inst.error("Install.Queue", inst.queue_params(other, noCave=True, stagingFolder=str(stage),
                                                          installFolder=folder, queueDownload=True))
        assert f"overlaps the install folder of cave {q['caveId']}" in e.message, (what, e.message)
        assert not stage.exists(), what
    assert inst.rows("SELECT count(*) FROM downloads") == [(0,)]
    assert inst.tree(q["installFolder"]) == before
    assert open(receipt, "rb").read() == receipt_bytes

    # A folder of its own beside the location is fine.
    own = tmp_path / "own"
    r = inst.queue(other, noCave=True, stagingFolder=str(tmp_path / "own-stage"), installFolder=str(own))
    assert inst.perform(r) == {}
    assert inst.tree(own) == inst.unzip_tree(other)


# --- perform and cancel ---------------------------------------------------------


def big_job(inst, fake_service, bps=400_000):
    files = {"data/blob.bin": os.urandom(3_000_000), "readme.txt": b"slow"}
    job = inst.zip_game(files)
    storage = [p for p in fake_service.downloads.values()]
    for path, _ in storage:
        fake_service.slow(path, bps)
    return job


def wait_for(predicate, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    raise AssertionError("condition not met in time")


def test_cancel_a_running_perform_and_refuse_a_second(inst, fake_service):
    job = big_job(inst, fake_service)
    q = inst.queue(job)
    other = inst.cat.connect()
    try:
        rid = other.start_call("Install.Perform", {"id": q["id"], "stagingFolder": q["stagingFolder"]})
        log = os.path.join(q["stagingFolder"], "operate-log.json")
        wait_for(lambda: os.path.exists(log) and "Performing install" in open(log).read())

        e = inst.error("Install.Perform", {"id": q["id"], "stagingFolder": q["stagingFolder"]})
        assert "already being performed" in e.message
        assert inst.call("Install.Cancel", {"id": q["id"]}) == {"didCancel": True}
        with pytest.raises(Exception) as failed:
            other.wait_reply(rid)
        assert getattr(failed.value, "code", None) == 499
    finally:
        other.close()
    assert inst.call("Install.Cancel", {"id": q["id"]}) == {"didCancel": False}
    assert inst.call("Install.Cancel", {"id": "nobody"}) == {"didCancel": False}
    # The staging folder stays for a later perform, which finishes the job.
    assert os.path.isdir(q["stagingFolder"])
    assert inst.rows("SELECT count(*) FROM caves") == [(0,)]
    for path, _ in fake_service.downloads.values():
        fake_service.rates.pop(path, None)
    assert inst.perform(q) == {}
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)


# --- version switch, uninstall, pinning -------------------------------------------


def test_version_switch_pins_the_cave(inst, fake_service):
    job = inst.zip_game()
    q = installed(inst, job)
    newer = fake_service.builds.build(job.upload, job.zip.read_bytes(), parent=job.build)
    picks = []
    c = inst.cat.client
    c.answers["InstallVersionSwitchPick"] = answering(picks, -1)
    e = inst.error("Install.VersionSwitch.Queue", {"caveId": q["caveId"]})
    assert (e.code, e.message) == (410, "The operation was aborted.")
    p = picks[-1]
    assert p["cave"]["id"] == q["caveId"] and p["upload"]["id"] == job.upload["id"]
    assert [b["id"] for b in p["builds"]] == [newer["id"], job.build["id"]]

    c.answers["InstallVersionSwitchPick"] = answering(picks, 2)
    assert "index 2" in inst.error("Install.VersionSwitch.Queue", {"caveId": q["caveId"]}).message
    assert inst.rows("SELECT count(*) FROM downloads") == [(0,)]

    c.answers["InstallVersionSwitchPick"] = answering(picks, 1)
    assert inst.call("Install.VersionSwitch.Queue", {"caveId": q["caveId"]}) == {}
    assert inst.rows("SELECT reason, cave_id, build_id, install_folder FROM downloads") == [
        ("version-switch", q["caveId"], job.build["id"], q["installFolder"])]
    assert cave_row(inst, q["caveId"])[3] == 1

    e = inst.error("Install.VersionSwitch.Queue", {"caveId": "ghost"})
    assert "cave not found: (ghost)" in e.message
    inst.cat.execute("UPDATE caves SET upload_id = 999999 WHERE id = ?", (q["caveId"],))
    e = inst.error("Install.VersionSwitch.Queue", {"caveId": q["caveId"]})
    assert e.message == "No other versions available for Hop - https://tester.example/hop"


def test_queued_uninstall_then_uninstall_perform(inst):
    job = inst.zip_game()
    q = installed(inst, job)
    r = inst.call("Install.Queue", {"caveId": q["caveId"], "reason": "uninstall"})
    assert r["reason"] == "uninstall" and r["caveId"] == q["caveId"]
    assert inst.rows("SELECT reason, cave_id FROM downloads") == [("uninstall", q["caveId"])]
    assert inst.call("Uninstall.Perform", {"caveId": q["caveId"]}) == {}
    assert cave_row(inst, q["caveId"]) is None
    assert not os.path.exists(q["installFolder"])


def test_caves_set_pinned(inst):
    job = inst.zip_game()
    q = installed(inst, job)
    for pinned, want in [(True, 1), (True, 1), (False, 0)]:
        assert inst.call("Caves.SetPinned", {"caveId": q["caveId"], "pinned": pinned}) == {}
        assert cave_row(inst, q["caveId"])[3] == want
    e = inst.error("Caves.SetPinned", {"caveId": "ghost", "pinned": True})
    assert e.message == "cave not found: (ghost)"
    assert inst.rows("SELECT count(*) FROM caves") == [(1,)]
