"""End-to-end tests of the install engine through tests/harness/operate:
installs of each kind, receipts (gzip -dc), caves (sqlite3), trees against
unzip and the source folders."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from fake_service import fake_service  # noqa: E402,F401
from operate import Harness, receipt, tree  # noqa: E402


def make_tree(root, files):
    """files: {path: bytes | ("link", target) | ("mode", bytes, mode)}."""
    for rel, spec in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(spec, tuple) and spec[0] == "link":
            os.symlink(spec[1], p)
        elif isinstance(spec, tuple):
            p.write_bytes(spec[1])
            os.chmod(p, spec[2])
        else:
            p.write_bytes(spec)
    return root


@pytest.fixture
def h(tmp_path, fake_service):
    return Harness(tmp_path, fake_service)


def test_zip_install_over_range_requests(h, tmp_path, fake_service, cli_path):
    src = make_tree(tmp_path / "v1", {"bin/game": ("mode", b"#!/bin/sh\necho hi\n", 0o755),
                                      "data/a.bin": os.urandom(300_000), "readme.txt": b"hello",
                                      "lib/current": ("link", "a.so")})
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game)
    (build,) = b.chain(cli_path, upload, [src], tmp_path / "work")
    dl = h.stage(game, upload, build, "hop")
    r = h.perform(dl)
    assert r.ok, r
    folder = h.folder("hop")
    # The same tree unzip makes of the archive.
    unzipped = tmp_path / "unzipped"
    subprocess.run(["unzip", "-q", str(tmp_path / "work" / "build1.zip"), "-d", str(unzipped)], check=True)
    assert tree(folder) == tree(unzipped)
    rec = receipt(folder)
    assert rec["installerName"] == "archive"
    # What the extraction reported (folders too, in the kind's own form).
    listed = {f.rstrip("/") for f in rec["files"]}
    assert listed - {"bin", "data", "lib"} == {"bin/game", "data/a.bin", "lib/current", "readme.txt"}
    assert rec["build"]["id"] == build["id"]
    (cave,) = h.caves()
    assert cave["id"] == "cave-hop" and cave["build_id"] == build["id"]
    # No local copy: the archive was read by range requests, and the
    # staging folder is gone.
    assert not h.staging(dl).exists()
    assert any(n["params"]["type"] == "install" for n in r.notifications("TaskSucceeded"))
    assert not any(n["params"]["type"] == "download" for n in r.notifications("TaskStarted"))


def random_tree(root, seed, files=12, size=40_000):
    import random
    rnd = random.Random(seed)
    for i in range(files):
        p = root / f"d{i % 3}" / f"f{i}.bin"
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(rnd.randbytes(size))
    return root


def mutate(src, dst, seed, fraction=0.1, extra=None, drop=()):
    """A copy of `src` with about `fraction` of each file's bytes changed."""
    import random
    import shutil
    rnd = random.Random(seed)
    shutil.copytree(src, dst, symlinks=True)
    for dirpath, _, files in os.walk(dst):
        for name in files:
            p = os.path.join(dirpath, name)
            data = bytearray(open(p, "rb").read())
            start = rnd.randrange(max(1, len(data)))
            n = int(len(data) * fraction)
            data[start:start + n] = rnd.randbytes(n)
            open(p, "wb").write(bytes(data))
    for rel in drop:
        os.remove(os.path.join(dst, rel))
    for rel, body in (extra or {}).items():
        p = dst / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(body)
    return dst


@pytest.fixture(scope="module")
def chain4_files(tmp_path_factory, cli_path):
    """Trees and build files of builds 1 to 4 (10% changes, files come and
    go), made once per module."""
    import fake_service as fs
    chain_files = next(a for a in fs.areas if a.__name__ == "vestoria_fake_builds").chain_files
    tmp = tmp_path_factory.mktemp("chain4")
    t1 = random_tree(tmp / "t1", 1)
    t2 = mutate(t1, tmp / "t2", 2, extra={"new/two.txt": b"two"})
    t3 = mutate(t2, tmp / "t3", 3, drop=["d0/f0.bin"])
    t4 = mutate(t3, tmp / "t4", 4, extra={"new/four.txt": b"four"})
    trees = [t1, t2, t3, t4]
    return trees, chain_files(cli_path, trees, tmp / "work")


@pytest.fixture
def chain4(fake_service, chain4_files):
    """A game whose upload has builds 1 to 4 on the fake service."""
    trees, files = chain4_files
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game)
    return game, upload, b.register_chain(upload, files), trees


def install(h, game, upload, build, name, download_id):
    dl = h.stage(game, upload, build, name, download_id=download_id, cave=f"cave-{name}")
    r = h.perform(dl)
    assert r.ok, r
    return r


def test_patch_upgrade_over_three_builds_keeps_user_files(h, chain4):
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[0], "hop", "dl1")
    folder = h.folder("hop")
    (folder / "saves").mkdir()
    (folder / "saves" / "slot1.dat").write_bytes(b"mine")
    r = install(h, game, upload, builds[3], "hop", "dl2")
    assert "Will apply 3 patches" in r.logs
    assert "Applying 3 patches (0 already done)" in r.logs
    user = tree(folder).pop("saves/slot1.dat")
    assert user[1] == b"mine"
    got = tree(folder)
    got.pop("saves/slot1.dat")
    got.pop("saves")
    assert got == tree(trees[3])
    assert receipt(folder)["build"]["id"] == builds[3]["id"]
    (cave,) = h.caves()
    assert cave["build_id"] == builds[3]["id"]
    # Every step committed: one TaskSucceeded per patch.
    assert len([n for n in r.notifications("TaskSucceeded") if n["params"]["type"] == "install"]) == 3


def test_failing_middle_patch_resumes_at_saved_index(h, chain4, fake_service):
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[0], "hop", "dl1")
    b3 = builds[2]
    good = {}
    for f in b3["files"]:
        if f["type"] == "patch":
            for path in (f"/builds/{b3['id']}/download/patch/{f['sub_type']}",
                         f"/quarn/builds/{b3['id']}/files/{f['id']}/download"):
                storage = fake_service.downloads[path][0]
                good[path] = open(fake_service.local_path(storage), "rb").read()
                fake_service.put_download(path, b"garbage" * 10)
    dl = h.stage(game, upload, builds[3], "hop", download_id="dl2", cave="cave-hop")
    r = h.perform(dl)
    assert not r.ok
    assert r.error.startswith(f"while applying patch 1/3 (build {b3['id']}): "), r.error
    assert receipt(h.folder("hop"))["build"]["id"] == builds[1]["id"]
    for path, data in good.items():
        fake_service.put_download(path, data, goog_hash=True)
    r = h.perform(dl)
    assert r.ok, r
    assert "Applying 2 patches (1 already done)" in r.logs
    assert tree(h.folder("hop")) == tree(trees[3])


def test_heal_repairs_and_busts_ghosts(h, chain4):
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[1], "hop", "dl1")
    folder = h.folder("hop")
    data = bytearray((folder / "d1/f1.bin").read_bytes())
    data[100] ^= 0xFF
    (folder / "d1/f1.bin").write_bytes(bytes(data))               # flipped
    with open(folder / "d2/f2.bin", "r+b") as f:
        f.truncate(1000)                                          # truncated
    os.remove(folder / "d0/f3.bin")                               # deleted
    (folder / "saves").mkdir()
    (folder / "saves" / "slot.dat").write_bytes(b"user")        # the user's
    # A downgrade heals to build 1: build 2's "new/two.txt" is a ghost.
    r = install(h, game, upload, builds[0], "hop", "dl2")
    assert f"↓ Downgrading from build {builds[1]['id']} to {builds[0]['id']}" in r.logs
    got = tree(folder)
    assert got.pop("saves/slot.dat")[1] == b"user"
    got.pop("saves")
    assert got == tree(trees[0])
    assert not (folder / "new").exists()
    assert any(l.startswith("✓ ") and "corrupted data found" in l for l in r.logs), r.logs
    assert receipt(folder)["installerName"] == "archive"


@pytest.mark.parametrize("case", ["missing patch", "heal is cheaper", "no upgrade path"])
def test_upgrade_falls_back_to_heal(h, chain4, fake_service, case):
    game, upload, builds, trees = chain4
    install(h, game, upload, builds[0], "hop", "dl1")
    if case == "missing patch":
        builds[1]["files"] = [f for f in builds[1]["files"] if f["type"] != "patch"]
        want = f"Whoops, build {builds[1]['id']} is missing a patch, falling back to heal..."
    elif case == "heal is cheaper":
        upload["size"] = 1
        want = "Heal is less expensive, let's do that"
    else:
        fake_service.api.fail("GET", r"^/builds/\d+/upgrade-paths/", 500, errors=["down"])
        want = "Falling back to heal..."
    r = install(h, game, upload, builds[3], "hop", "dl2")
    assert want in r.logs, r.logs
    assert "Healing container..." in r.logs
    assert tree(h.folder("hop")) == tree(trees[3])


def test_tar_gz_install_is_read_to_its_gzip_trailer(h, tmp_path, fake_service):
    from test_archive_damage import gzip_damages, random_tar_gz
    whole = random_tar_gz(tmp_path)
    (_, stored_edit), *_ = gzip_damages(whole)
    b = fake_service.builds
    for name, data in (("good", whole), ("bad", stored_edit)):
        game = b.game()
        upload = b.upload(game, filename=f"{name}.tar.gz")
        build = b.build(upload, data)
        r = h.perform(h.stage(game, upload, build, name))
        if name == "good":
            assert r.ok, r
            assert (h.folder(name) / "rand.bin").stat().st_size == 300_000
        else:
            assert not r.ok, r
            assert "gzip: invalid checksum" in (r.error or ""), r
