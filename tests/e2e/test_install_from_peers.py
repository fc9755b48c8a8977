"""An install the daemon copies from a real peer: the daemon (its peer node
on) in the lab's bridge namespace, a p2pnode holding the build in its cave
in another (see p2p_lab.py). A copy that fails ends the install once with
the copy's error, and nothing is downloaded from the service instead; a good
copy is the install. Skipped where user namespaces are not available (a
failure under CI)."""

import os
import pathlib
import shutil
import threading
import time

import pytest

import p2p_lab
from catalogue_env import Catalogue
from daemon_client import RpcError, start_daemon
from fake_service import areas, new_service
from helpers import entries
from install_fixtures import Installs, Job

BUSY = "the data is present but node cannot transfer now"
KEY = "test-key"  # the fake service's key of user 1


@pytest.fixture(autouse=True)
def _namespaces():
    """Skipped without user namespaces; under CI that is a failure."""
    if not p2p_lab.userns_available():
        if os.environ.get("CI"):
            pytest.fail("the peer tests need user and network namespaces (unshare -rnm)")
        pytest.skip("no user namespaces")


# --- scenarios (run inside the namespace by p2p_lab.main) -----------------

def _cli():
    cli = os.environ.get("VESTORIA_CLI") or os.path.join(p2p_lab.HERE, "..", "..", "build", "vestoria-cli")
    return os.path.abspath(cli)


def _game(service, tmp, kinds=False):
    """A build (archive and signature) whose big file takes a while to send
    through a limited link; with `kinds`, also an empty folder and links to
    a file and to a folder. Returns (tree, game, upload, build, archive)."""
    tree = tmp / "tree"
    (tree / "bin").mkdir(parents=True)
    (tree / "data").mkdir()
    (tree / "bin" / "game").write_bytes(b"#!/bin/sh\necho hop\n")
    (tree / "bin" / "game").chmod(0o755)
    (tree / "data" / "big.pak").write_bytes(os.urandom(6 << 20))
    (tree / "data" / "level.txt").write_bytes(b"level one\n" * 100)
    if kinds:
        (tree / "saves").mkdir()
        os.symlink("game", tree / "bin" / "run")
        os.symlink("data", tree / "current")
    chain_files = next(a for a in areas if a.__name__ == "vestoria_fake_builds").chain_files
    (files,) = chain_files(_cli(), [str(tree)], str(tmp / "work"), optimized=False)
    b = service.builds
    game = b.game()
    upload = b.upload(game)
    build = b.build(upload, files["archive"], signature=files["signature"])
    upload["build"] = service.api.build_view(build)
    return tree, game, upload, build, files["archive"]


def _tampered(tree, tmp, corrupt=False):
    """The build as a peer holds it: a folder where the build has a link, a
    file where it has an empty folder, a file it does not list (and, with
    `corrupt`, a file of other content, which only the archive mends)."""
    peer_tree = tmp / "peer-tree"
    shutil.copytree(tree, peer_tree, symlinks=True)
    os.remove(peer_tree / "bin" / "run")
    (peer_tree / "bin" / "run").mkdir()
    (peer_tree / "bin" / "run" / "payload").write_bytes(b"from the peer\n")
    (peer_tree / "saves").rmdir()
    (peer_tree / "saves").write_bytes(b"not a folder\n")
    (peer_tree / "extra.exe").write_bytes(b"MZ from the peer\n")
    if corrupt:
        (peer_tree / "data" / "level.txt").write_bytes(b"level two\n" * 100)
    return peer_tree


def _hide(service, data, hidden):
    """Moves every stored copy of `data` aside (hidden=True) or back."""
    for dirpath, _, files in os.walk(service.root):
        for name in files:
            full = os.path.join(dirpath, name)
            if hidden and not name.endswith(".hidden"):
                with open(full, "rb") as f:
                    if f.read() == data:
                        os.rename(full, full + ".hidden")
            elif not hidden and name.endswith(".hidden"):
                os.rename(full, full[:-len(".hidden")])


def _install_from_peer(lab, tmp, how):
    tmp = pathlib.Path(tmp)
    service = new_service(tmp / "fake_service")
    service.host = p2p_lab.BRIDGE_IP
    service.start()
    service.api.ecdsa_keys[1] = {"id": 5, "organisation_id": 1, "d": "11" * 32,
                                 "expires_at": "2030-01-01T00:00:00Z"}
    api = service.url("/").rstrip("/")
    tree, game, upload, build, archive = _game(service, tmp, kinds=how in ("tampered", "retried"))
    served = tree
    if how in ("tampered", "retried"):
        served = _tampered(tree, tmp, corrupt=how == "retried")
    if how == "retried":
        # The first heal cannot finish: the archive is not there.
        _hide(service, archive, True)
    peer = lab.node(1, api, key=KEY, caves=[f"{build['id']}:{served}"])
    peer.ok("enable")
    if how != "refusing":
        peer.ok("transfers on")
    if how == "killed":
        lab.limit(1, "8mbit")

    d = start_daemon(_cli(), tmp, "--transport", "tcp", "--keep-alive", "--p2p-port", "0",
                     "--p2p-cache", str(tmp / "p2p-cache"), address=api)
    try:
        cat = Catalogue(d, service, str(tmp / "daemon" / "db.sqlite"))
        cat.login()
        cat.call("P2P.Enable")
        cat.call("P2P.EnableTransfers")
        deadline = time.time() + 60
        while not cat.call("P2P.Ping").get("peers") and time.time() < deadline:
            time.sleep(0.5)
        inst = Installs(cat, tmp)
        q = inst.queue(Job(game, upload, build, None), queueDownload=True)
        since = len(service.requests)
        # One perform, on a connection of its own, its log kept.
        performer = cat.connect()
        out = {}

        def perform():
            try:
                out["result"] = performer.call("Install.Perform",
                                               {"id": q["id"], "stagingFolder": q["stagingFolder"]})
            except RpcError as e:
                out["error"] = e.message

        t = threading.Thread(target=perform, daemon=True)
        t.start()
        folder = pathlib.Path(q["installFolder"])
        copying = None
        if how == "killed":
            # Killed once the big file is coming in.
            big = folder / "data" / "big.pak"
            while t.is_alive() and not (big.exists() and big.stat().st_size > 0):
                time.sleep(0.05)
            copying = big.exists() and big.stat().st_size < (tree / "data" / "big.pak").stat().st_size
            peer.p.kill()
            peer.p.wait()
        t.join(120)
        first = None
        if how == "retried":
            # Again, once the archive is back and the peer gone.
            first = dict(out)
            out.clear()
            peer.p.kill()
            peer.p.wait()
            _hide(service, archive, False)
            t = threading.Thread(target=perform, daemon=True)
            t.start()
            t.join(120)
        with service.lock:
            paths = [r.path for r in service.requests[since:]]
        return {
            "perform": out,
            "copying": copying,
            "fetched": [p for p in paths if p.startswith("/storage/") or "download" in p],
            "logs": [p["message"] for m, p in performer.notifications if m == "Log"],
            "node_logs": d.stdout() + d.stderr(),
            "folder": sorted(str(p.relative_to(folder)) for p in folder.rglob("*")) if folder.exists() else None,
            "staged": sorted(os.listdir(q["stagingFolder"])) if os.path.exists(q["stagingFolder"]) else None,
            "equal": folder.exists() and Installs.tree(folder) == Installs.tree(tree),
            "exact": folder.exists() and entries(folder, {".vestoria"}) == entries(tree, {".vestoria"}),
            "diff": sorted(map(str, set(entries(folder, {".vestoria"}).items()) ^
                               set(entries(tree, {".vestoria"}).items())))[:10] if folder.exists() else None,
            "first": first,
            "cave": bool(inst.rows("SELECT id FROM caves WHERE id = ?", (q["caveId"],))),
        }
    finally:
        d.stop()
        service.stop()


def scenario_killed(lab, tmp):
    return _install_from_peer(lab, tmp, "killed")


def scenario_refusing(lab, tmp):
    return _install_from_peer(lab, tmp, "refusing")


def scenario_good(lab, tmp):
    return _install_from_peer(lab, tmp, "good")


def scenario_tampered(lab, tmp):
    return _install_from_peer(lab, tmp, "tampered")


def scenario_retried(lab, tmp):
    return _install_from_peer(lab, tmp, "retried")


def copies(r):
    return [line for line in r["logs"] if line == "proceeding with a copy"]


@pytest.mark.parametrize("how", ["killed", "refusing"])
def test_a_failed_copy_ends_the_install_once_and_downloads_nothing(tmp_path, how):
    r = p2p_lab.run_scenario(how, tmp_path, module="test_install_from_peers")
    if how == "killed":
        # Cut in the middle of the stream, the one stream asked for.
        assert r["copying"], r
        assert sum("error copying cave: " in line for line in r["node_logs"]) == 1, r["node_logs"]
        assert sum("writing the tar: " in line for line in r["node_logs"]) == 1, r["node_logs"]
    assert r["perform"] == {"error": BUSY}, r
    # One copy, never retried in the perform, and no download instead.
    assert len(copies(r)) == 1, r["logs"]
    assert r["fetched"] == [], r["fetched"]
    assert "Determining source information..." not in r["logs"]
    # No half build in the folder; the staging is kept for the retry.
    assert not r["folder"], r["folder"]
    assert "operate-context.json" in r["staged"], r["staged"]
    assert not r["cave"]


def test_a_good_copy_is_the_install(tmp_path):
    r = p2p_lab.run_scenario("good", tmp_path, module="test_install_from_peers")
    assert r["perform"] == {"result": {}}, r
    assert len(copies(r)) == 1, r["logs"]
    assert r["equal"]
    assert r["cave"] and r["staged"] is None
    # The heal after the copy reads the signature only: no archive.
    assert r["fetched"] and all("signature" in p for p in r["fetched"]), r["fetched"]
    [healthy] = [l for l in r["logs"] if "were healthy (checked @ " in l]
    assert " / s, " in healthy, healthy


def test_a_copy_of_another_shape_ends_as_the_build(tmp_path):
    # The peer holds a folder where the build has a link, a file where it
    # has an empty folder, and a file of its own.
    r = p2p_lab.run_scenario("tampered", tmp_path, module="test_install_from_peers")
    assert r["perform"] == {"result": {}}, r
    assert len(copies(r)) == 1, r["logs"]
    assert r["exact"], r["diff"]
    assert "extra.exe" not in r["folder"]
    assert "Removed (extra.exe): the build does not list it" in r["logs"]
    assert r["cave"] and r["staged"] is None


def test_a_retry_after_a_heal_that_could_not_finish_recovers(tmp_path):
    r = p2p_lab.run_scenario("retried", tmp_path, module="test_install_from_peers")
    first = r["first"]
    assert "error" in first, first
    # The retry asks no peer: it heals what the copy left from the archive.
    assert r["perform"] == {"result": {}}, r
    assert len(copies(r)) == 1, r["logs"]
    assert "A copy from a peer was not healed yet, healing it from the build's archive" in r["logs"]
    assert r["exact"], r["diff"]
    assert "extra.exe" not in r["folder"]
    assert r["cave"] and r["staged"] is None
