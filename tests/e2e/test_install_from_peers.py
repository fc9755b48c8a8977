"""An install the daemon copies from a real peer: the daemon (its peer node
on) in the lab's bridge namespace, a p2pnode holding the build in its cave
in another (see p2p_lab.py). A copy that fails ends the install once with
the copy's error, and nothing is downloaded from the service instead; a good
copy is the install. Skipped where user namespaces are not available (a
failure under CI)."""

import os
import pathlib
import threading
import time

import pytest

import p2p_lab
from catalogue_env import Catalogue
from daemon_client import RpcError, start_daemon
from fake_service import areas, new_service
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


def _game(service, tmp):
    """A build (archive and signature) whose big file takes a while to send
    through a limited link; returns (tree, game, upload, build)."""
    tree = tmp / "tree"
    (tree / "bin").mkdir(parents=True)
    (tree / "data").mkdir()
    (tree / "bin" / "game").write_bytes(b"#!/bin/sh\necho hop\n")
    (tree / "bin" / "game").chmod(0o755)
    (tree / "data" / "big.pak").write_bytes(os.urandom(6 << 20))
    (tree / "data" / "level.txt").write_bytes(b"level one\n" * 100)
    chain_files = next(a for a in areas if a.__name__ == "vestoria_fake_builds").chain_files
    (files,) = chain_files(_cli(), [str(tree)], str(tmp / "work"), optimized=False)
    b = service.builds
    game = b.game()
    upload = b.upload(game)
    build = b.build(upload, files["archive"], signature=files["signature"])
    upload["build"] = service.api.build_view(build)
    return tree, game, upload, build


def _install_from_peer(lab, tmp, how):
    tmp = pathlib.Path(tmp)
    service = new_service(tmp / "fake_service")
    service.host = p2p_lab.BRIDGE_IP
    service.start()
    service.api.ecdsa_keys[1] = {"id": 5, "organisation_id": 1, "d": "11" * 32,
                                 "expires_at": "2030-01-01T00:00:00Z"}
    api = service.url("/").rstrip("/")
    tree, game, upload, build = _game(service, tmp)
    peer = lab.node(1, api, key=KEY, caves=[f"{build['id']}:{tree}"])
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
