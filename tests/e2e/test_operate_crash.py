"""Kill -9 at each crash point of the install engine (and at random
times), then resume in a fresh process: the tree, receipt and cave must be
those of an uninterrupted run, and the staging folder retired."""

import os
import random
import sqlite3
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
from fake_service import fake_service  # noqa: E402,F401
from operate import Harness, receipt, tree  # noqa: E402
from test_operate import chain4, chain4_files, install  # noqa: E402,F401


@pytest.fixture
def h(tmp_path, fake_service):
    return Harness(tmp_path, fake_service)


def comparable_receipt(folder):
    # A run that finds the receipt of its own interrupted commit heals, and
    # heal lists files and links but no folders ("d0/").
    r = receipt(folder)
    files = sorted(f for f in r["files"] if not os.path.isdir(os.path.join(folder, f)) or os.path.islink(os.path.join(folder, f)))
    return {"files": files, "installerName": r["installerName"],
            "build": r["build"]["id"], "upload": r["upload"]["id"]}


def comparable_cave(h):
    (c,) = h.caves()
    return {k: c[k] for k in ("id", "game_id", "upload_id", "build_id", "installed_size", "install_folder_name")}


def finish_after_kill(h, dl, crash_at):
    r = h.perform(dl, crash_at=crash_at)
    if r.ok:
        return False  # the point was not reached this many times
    assert r.killed, r
    r = h.perform(dl)
    assert r.ok, r
    assert not h.staging(dl).exists()
    return True


@pytest.mark.parametrize("crash_at", ["save:1", "save:3", "entry:1", "receipt:1", "cave:1"])
def test_zip_install_survives_kill(h, chain4, crash_at, tmp_path):
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[0], "ref", "dl-ref")
    ref = (tree(h.folder("ref")), comparable_receipt(h.folder("ref")))
    dl = h.stage(game, upload, builds[0], "hop", download_id="dl-hop", cave="cave-hop")
    killed = finish_after_kill(h, dl, crash_at)
    assert killed
    assert (tree(h.folder("hop")), comparable_receipt(h.folder("hop"))) == ref
    caves = {c["id"]: c for c in h.caves()}
    assert caves["cave-hop"]["build_id"] == caves["cave-ref"]["build_id"]
    assert caves["cave-hop"]["installed_size"] == caves["cave-ref"]["installed_size"]


@pytest.mark.parametrize("crash_at", ["patch:2", "receipt:2", "cave:3", "save:5"])
def test_patch_upgrade_survives_kill(h, chain4, crash_at):
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[0], "hop", "dl1")
    (h.folder("hop") / "user.cfg").write_bytes(b"keep me")
    dl = h.stage(game, upload, builds[3], "hop", download_id="dl2", cave="cave-hop")
    assert finish_after_kill(h, dl, crash_at)
    got = tree(h.folder("hop"))
    assert got.pop("user.cfg")[1] == b"keep me"
    assert got == tree(trees[3])
    assert receipt(h.folder("hop"))["build"]["id"] == builds[3]["id"]
    assert h.caves()[0]["build_id"] == builds[3]["id"]


@pytest.mark.parametrize("crash_at", ["ghost:1", "receipt:1"])
def test_heal_survives_kill(h, chain4, crash_at):
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[3], "hop", "dl1")
    dl = h.stage(game, upload, builds[1], "hop", download_id="dl2", cave="cave-hop")  # downgrade: heal
    assert finish_after_kill(h, dl, crash_at)
    assert tree(h.folder("hop")) == tree(trees[1])


def test_random_kills_during_install_and_upgrade(h, chain4):
    game, upload, builds, trees = chain4
    rnd = random.Random(7)
    for dl, build, ref in (("dl1", builds[0], trees[0]), ("dl2", builds[3], trees[3])):
        h.stage(game, upload, build, "hop", download_id=dl, cave="cave-hop")
        done = False
        for _ in range(4):
            p = h.start(h.perform_words(dl))
            time.sleep(rnd.uniform(0.05, 0.6))
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
            p.communicate()
            if p.returncode == 0:  # finished before the kill: the staging folder is retired
                done = True
                break
        if not done:
            r = h.perform(dl)
            assert r.ok, r
        assert tree(h.folder("hop")) == tree(ref)
        assert not h.staging(dl).exists()


# Kills at every step of an uninstall: inside its transaction (cave row,
# downloads and the pending record), after it, at the first, a middle and
# a late entry of the wipe (".vestoria" goes first), and after the wipe.
@pytest.mark.parametrize("crash_at,kept", [
    ("uninstall:1", True), ("uninstalled:1", False), ("wipe:1", False), ("wipe:6", False), ("wipe:14", False),
    ("wiped:1", False)])
def test_uninstall_survives_kill_at_each_step(h, chain4, crash_at, kept, cli_path, fake_service, tmp_path):
    from daemon_client import Daemon, TCPClient, read_listen, run_daemon
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[0], "hop", "dl1")
    folder = h.folder("hop")
    before = (tree(folder), receipt(folder))
    assert len(before[0]) > 14
    r = h.uninstall("cave-hop", crash_at=crash_at)
    assert r.killed, r
    if crash_at.startswith("wipe:"):
        assert folder.exists() and receipt(folder) is None  # half wiped, as the kill left it

    # The next start finishes what the kill left, before it serves.
    proc = run_daemon(cli_path, tmp_path, "--transport", "tcp", "--keep-alive",
                      address=fake_service.url("/").rstrip("/"), dbpath=h.db)
    listen, earlier = read_listen(proc)
    d = Daemon(proc, listen, earlier)
    try:
        if kept:
            assert [c["id"] for c in h.caves()] == ["cave-hop"]
            assert (tree(folder), receipt(folder)) == before
            r = h.uninstall("cave-hop")
            assert r.ok, r
        else:
            assert h.caves() == []
            assert not folder.exists()
            d.wait_output("Finishing the uninstall of cave (cave-hop)")
        with sqlite3.connect(h.db) as c:
            assert c.execute("SELECT count(*) FROM pending_uninstalls").fetchone() == (0,)
        assert not folder.exists()

        # Nothing is left over for a later install: it gets the plain name.
        client = TCPClient(d.tcp_address, timeout=60)
        client.authenticate(d.secret)
        client.call("Profile.LoginWithAPIKey", {"apiKey": "test-key"})
        assert client.call("Install.Locations.Scan", {})["numFoundItems"] == 0
        upload["build"] = fake_service.api.build_view(builds[0])
        g = client.call("Fetch.Game", {"gameId": str(game["id"]), "fresh": True})["game"]
        ups = client.call("Fetch.GameUploads", {"gameId": str(game["id"]), "fresh": True})["uploads"]
        up = next(u for u in ups if u["id"] == upload["id"])
        q = client.call("Install.Queue", {"game": g, "upload": up, "build": up.get("build"),
                                          "installLocationId": "loc1"})
        assert q["installFolder"] == str(folder)
        client.close()
    finally:
        d.stop()
