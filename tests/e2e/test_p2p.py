"""Peer nodes end to end, each in a network namespace of its own on one
bridge with the fake service (see p2p_lab.py). Skipped where user
namespaces are not available (a failure under CI)."""

import hashlib
import os
import shutil
import stat
import subprocess
import time

import pytest

import p2p_lab



@pytest.fixture(autouse=True)
def _namespaces():
    """Skipped without user namespaces; under CI that is a failure."""
    if not p2p_lab.userns_available():
        if os.environ.get("CI"):
            pytest.fail("the peer tests need user and network namespaces (unshare -rnm)")
        pytest.skip("no user namespaces")

KEY = "test-key"  # the fake service's key of user 1
KEY_A = "11" * 32
KEY_B = "22" * 32
KEY_C = "33" * 32


def _service(tmp):
    from fake_service import new_service
    service = new_service(os.path.join(tmp, "fake_service"))
    service.host = p2p_lab.BRIDGE_IP
    service.start()
    return service


def _org_key(service, user, key_id, d):
    service.api.ecdsa_keys[user] = {"id": key_id, "organisation_id": user, "d": d,
                                    "expires_at": "2030-01-01T00:00:00Z"}


def _make_build(root, big):
    os.makedirs(os.path.join(root, "data", "levels", "deep"))
    os.makedirs(os.path.join(root, "empty"))
    os.makedirs(os.path.join(root, ".vestoria"))
    with open(os.path.join(root, ".vestoria", "receipt.json.gz"), "wb") as f:
        f.write(b"\x1f\x8b receipt")
    with open(os.path.join(root, "game.sh"), "w") as f:
        f.write("#!/bin/sh\necho game\n")
    os.chmod(os.path.join(root, "game.sh"), 0o755)
    with open(os.path.join(root, "data", "levels", "deep", "level1.dat"), "wb") as f:
        f.write(os.urandom(100000))
    with open(os.path.join(root, "data", "big.pak"), "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(big >> 20):
            f.write(chunk)
    os.symlink("game.sh", os.path.join(root, "run"))
    os.makedirs(os.path.join(root, "readonly"))
    with open(os.path.join(root, "readonly", "notes.txt"), "w") as f:
        f.write("read me")
    os.chmod(os.path.join(root, "readonly"), 0o555)


def _tree(root):
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            v = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)]
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    v.append(hashlib.sha256(f.read()).hexdigest())
            out[rel] = v
    return out


# --- scenarios (run inside the namespace by p2p_lab.main) -----------------

def scenario_service(lab, tmp):
    service = _service(tmp)
    _org_key(service, 1, 5, KEY_A)
    api = service.url("/").rstrip("/")
    build = os.path.join(tmp, "installs", "game")
    _make_build(build, int(os.environ.get("P2P_BIG_BYTES", str(8 << 20))))
    data = os.urandom(300000)
    from fake_service import areas
    p2p = next(a for a in areas if hasattr(a, "add_sharded_file"))
    p2p.add_sharded_file(service, 50, 60, data, [100000, 1, 150000, 49999])
    a = lab.node(1, api, key=KEY, caves=[f"42:{build}"], redundancy=2)
    b = lab.node(2, api, key=KEY)
    c = lab.node(3, api, key=KEY)
    r = {}
    for n in (a, b, c):
        n.ok("enable")
        time.sleep(0.5)
    r["a_peers"] = len(a.wait_peers(2))
    r["c_peers"] = len(c.wait_peers(2))
    ida = a.ok("myid")
    r["announced"] = [p["multi_addrs"] for p in service.api.peers if p["public_key"] == ida]
    # Copy: the copier's switch off, then on.
    r["copy_off"] = b.cmd(f"copy 42 {tmp}/dest0")
    for n in (a, b, c):
        n.ok("transfers on")
    r["can_copy"] = b.cmd("can-copy 42")
    r["can_copy_unknown"] = b.cmd("can-copy 43")
    r["copy"] = b.cmd(f"copy 42 {tmp}/dest")
    want = _tree(build)
    del want["run"]
    r["copy_equal"] = _tree(os.path.join(tmp, "dest")) == want
    r["copy_unknown"] = b.cmd(f"copy 43 {tmp}/dest2")
    # The sender's switch off: it answers busy.
    a.ok("transfers off")
    r["copy_sender_off"] = b.cmd(f"copy 42 {tmp}/dest3")
    a.ok("transfers on")
    # Shards: A from the service, pushed on to one peer; C from peers.
    shard_paths = [p2p.shard_path(50, 60, i) for i in range(4)]

    def service_reads():
        return sum(len(service.requests_for(p)) for p in shard_paths)

    r["open_a"] = a.cmd("open 1 50 60")
    r["want_sha"] = hashlib.sha256(data).hexdigest()
    r["service_after_a"] = service_reads()
    time.sleep(2)
    r["open_c"] = c.cmd("open 1 50 60")
    r["service_after_c"] = service_reads()
    with a.lock:  # the node says it through its consumer
        r["closing"] = [m["message"] for m in a.messages]
    return r


def test_discovery_copy_and_shards(tmp_path):
    r = p2p_lab.run_scenario("service", tmp_path)
    assert r["a_peers"] == 2 and r["c_peers"] == 2
    assert r["announced"] and all(addrs == ["/ip4/10.77.0.11/tcp/3987"] for addrs in r["announced"])
    assert r["copy_off"]["error"] == "the data is present but node cannot transfer now"
    assert r["can_copy"]["ok"], r["can_copy"]
    assert r["can_copy_unknown"]["error"] == "the build is not present on this machine"
    assert r["copy"]["ok"], r["copy"]
    assert r["copy_equal"]
    assert r["copy_unknown"]["error"] == "the build is not present on this machine"
    assert r["copy_sender_off"]["error"] == "the data is present but node cannot transfer now"
    assert r["open_a"]["ok"], r["open_a"]
    assert r["open_a"]["result"] == {"size": 300000, "sha256": r["want_sha"]}
    assert r["open_c"]["result"] == {"size": 300000, "sha256": r["want_sha"]}
    assert r["service_after_a"] >= 4
    assert r["service_after_c"] == r["service_after_a"]  # C read from its peers
    assert "closing the transfers" in r["closing"]


def scenario_auth(lab, tmp):
    service = _service(tmp)
    service.api.keys["key-x"] = 2
    service.api.keys["key-y"] = 3
    service.api.add_user(id=2)
    service.api.add_user(id=3)
    _org_key(service, 1, 5, KEY_A)
    _org_key(service, 2, 6, KEY_B)   # another organisation
    _org_key(service, 3, 5, KEY_C)   # the same key id with another scalar
    api = service.url("/").rstrip("/")
    a = lab.node(1, api, key=KEY, user=1)
    x = lab.node(2, api, key="key-x", user=2)
    y = lab.node(3, api, key="key-y", user=3)
    for n in (a, x, y):
        n.ok("enable")
        time.sleep(0.5)
    r = {}
    r["x_refused"] = a.wait_for("cannot select shared key", 20) or x.wait_for("cannot select shared key", 5)
    r["y_blacklisted"] = a.wait_for("peer blacklisted", 20) or y.wait_for("peer blacklisted", 5)
    # A plain TLS client and a plain TCP client get nowhere and do no harm.
    subprocess.run(["timeout", "5", "openssl", "s_client", "-connect", "10.77.0.11:3987"],
                   input="hello\n", capture_output=True, text=True)
    subprocess.run(["timeout", "3", "nc", "-q", "1", "10.77.0.11", "3987"], input="GET / HTTP/1.0\r\n\r\n",
                   capture_output=True, text=True)
    r["a_peers"] = a.ok("ping")
    r["x_peers"] = x.ok("ping")
    r["a_id"] = a.ok("myid")
    return r


def test_auth_failures(tmp_path):
    r = p2p_lab.run_scenario("auth", tmp_path)
    assert r["x_refused"]
    assert r["y_blacklisted"]
    assert r["a_peers"] == []  # nobody authenticated
    assert r["x_peers"] == []


def scenario_mdns(lab, tmp):
    service = _service(tmp)
    _org_key(service, 1, 5, KEY_A)
    service.api.fail("GET", r"^/profile/peers$", 500, times=1000)
    api = service.url("/").rstrip("/")
    a = lab.node(1, api, key=KEY)
    b = lab.node(2, api, key=KEY)
    v6 = lab.node(3, api, key=KEY, ipv4=False, ipv6="fd77::13/64")
    for n in (a, b, v6):
        n.ok("enable")
    r = {}
    r["fallback"] = a.wait_for("boot strap failed", 20)
    r["a_peers"] = [p["id"] for p in a.wait_peers(1, 40)]
    r["b_id"] = b.ok("myid")
    r["v6_no_ipv4"] = v6.wait_for("boot strap failed: are you connected to the network?", 20)
    return r


def test_mdns_fallback(tmp_path):
    r = p2p_lab.run_scenario("mdns", tmp_path)
    assert r["fallback"]
    assert r["b_id"] in r["a_peers"]
    assert r["v6_no_ipv4"]


def scenario_slots(lab, tmp):
    service = _service(tmp)
    _org_key(service, 1, 5, KEY_A)
    api = service.url("/").rstrip("/")
    build = os.path.join(tmp, "installs", "game")
    _make_build(build, 8 << 20)
    # A second install of the same build, so that the sender still has a
    # free cave while its only transfer slot is taken.
    build2 = os.path.join(tmp, "installs2", "game")
    shutil.copytree(build, build2, symlinks=True)
    a = lab.node(1, api, key=KEY, caves=[f"42:{build}", f"42:{build2}"], extra=["--n-transfers", "1"])
    b = lab.node(2, api, key=KEY)
    c = lab.node(3, api, key=KEY)
    d = lab.node(4, api, key=KEY, extra=["--conn-timeout", "4"])
    nodes = (a, b, c, d)
    for n in nodes:
        n.ok("enable")
        time.sleep(0.5)
    for n in nodes:
        n.wait_peers(3)
    for n in nodes:
        n.ok("transfers on")
    r = {}
    # A request from a host that never did the handshake.
    unauth = "error in receiver: peer is unauthorized"
    r["unauth_before"] = a.has(unauth)
    r["bare"] = b.cmd(f"bare-state {a.ok('myid')} /ip4/10.77.0.11/tcp/3987 42")
    r["unauth_after"] = a.wait_for(unauth, 10)
    r["bare_peers"] = len(a.ok("ping"))

    # About 9 s for the 8 MiB build.
    lab.limit(1, "8mbit")
    b.send(f"copy 42 {tmp}/dest_b")
    time.sleep(2)
    r["no_slot"] = c.cmd(f"copy 42 {tmp}/dest_c")
    r["no_slot_log"] = c.has("error copying cave: node is too busy")
    r["no_slot_sender_log"] = a.wait_for("error in receiver: the data is present but node cannot transfer now", 5)
    r["copy_b"] = b.answer(120)
    want = _tree(build)
    del want["run"]
    r["copy_b_equal"] = _tree(os.path.join(tmp, "dest_b")) == want

    # The copier's stream ends at its 4 s limit in the middle of the tar.
    dest = os.path.join(tmp, "dest_d")
    started = time.time()
    r["timeout"] = d.cmd(f"copy 42 {dest}")
    r["timeout_took"] = time.time() - started
    r["timeout_log"] = d.wait_for("writing the tar:", 5)
    r["timeout_cause"] = d.has("error copying cave: stream reset")
    r["timeout_dest"] = sorted(os.listdir(dest))
    r["timeout_dest_mode"] = stat.S_IMODE(os.stat(dest).st_mode)
    # The sender's slot is free again: a copy after the limit works.
    r["after"] = b.cmd(f"copy 42 {tmp}/dest_b2", timeout=120)
    return r


def test_transfer_slots_and_time_limit(tmp_path):
    r = p2p_lab.run_scenario("slots", tmp_path)
    # Before the handshake every request is refused, and the bare host is
    # no peer of the node's.
    assert not r["unauth_before"]
    assert r["bare"]["error"] == "stream reset", r["bare"]
    assert r["unauth_after"]
    assert r["bare_peers"] == 3
    # The sender's one slot is taken: the second copier is told it is too
    # busy (which counts as no copy to be had), the first copy goes on.
    assert r["no_slot"]["error"] == "the build is not present on this machine", r["no_slot"]
    assert r["no_slot_log"]
    assert r["no_slot_sender_log"]
    assert r["copy_b"]["ok"], r["copy_b"]
    assert r["copy_b_equal"]
    # The time limit: the copy fails, the destination is left empty.
    assert r["timeout"]["error"] == "the data is present but node cannot transfer now", r["timeout"]
    assert 3.5 < r["timeout_took"] < 30
    assert r["timeout_log"]
    assert r["timeout_cause"]
    assert r["timeout_dest"] == []
    assert r["timeout_dest_mode"] == 0o700
    assert r["after"]["ok"], r["after"]
