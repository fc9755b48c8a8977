"""A patch upgrade through tests/harness/operate whose new build changes
what entries are: a file becomes a folder (its bytes move into it), a full
folder becomes one of its own files, a link becomes a file, a file a link,
a link a folder and a folder a link, and a file changes only its mode.
Killed at every step of the patch's commit, the next run goes on with that
commit and ends with the new build, never healing."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
import fake_service as fs  # noqa: E402
from fake_service import fake_service  # noqa: E402,F401
from operate import Harness, receipt, tree  # noqa: E402

HEAL_INSTEAD = "A patch step was interrupted while committing, healing instead"
GOING_ON = "A patch step was interrupted while committing, going on with its commit"
CONV = bytes(range(256)) * 300  # moved into the folder that takes its place
ALPHA = b"alpha\n" * 5000


def kinds_tree(root, version):
    def write(rel, data, mode=0o644):
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        p.chmod(mode)

    root.mkdir(parents=True)
    write("keep.txt", b"kept\n" * 100)
    if version == 1:
        write("conv", CONV)
        write("conv2/a", ALPHA)
        write("conv2/sub/b", b"beta\n")
        write("conv2/g", b"gamma\n" * 3000)
        write("lnk.target", b"target\n")
        os.symlink("lnk.target", root / "lnk")
        write("tolink", b"a file\n")
        os.symlink("keep.txt", root / "todir")
        write("fromdir/in", b"inside\n" * 2000)
        write("run", b"no magic, just text\n", 0o644)
    else:
        write("conv/conv", CONV)
        write("conv/x", b"inner\n")
        write("conv2", ALPHA)
        write("g", b"gamma\n" * 3000)
        write("lnk.target", b"target\n")
        write("lnk", b"now a file\n")
        os.symlink("keep.txt", root / "tolink")
        write("todir/in", b"inside\n" * 2000)
        os.symlink("todir", root / "fromdir")
        write("run", b"no magic, just text\n", 0o755)
    for p in [root, *root.rglob("*")]:
        if p.is_dir() and not p.is_symlink():
            p.chmod(0o755)
    return root


@pytest.fixture(scope="module")
def kinds_files(tmp_path_factory, cli_path):
    chain_files = next(a for a in fs.areas if a.__name__ == "vestoria_fake_builds").chain_files
    tmp = tmp_path_factory.mktemp("kinds")
    trees = [kinds_tree(tmp / "t1", 1), kinds_tree(tmp / "t2", 2)]
    return trees, chain_files(cli_path, trees, tmp / "work", optimized=False)


@pytest.fixture
def h(tmp_path, fake_service):
    return Harness(tmp_path, fake_service)


def update(h, fake_service, kinds_files):
    """Build 1 installed in "g", build 2 staged over it; the download id."""
    trees, files = kinds_files
    files = [{k: v for k, v in f.items() if k != "signature"} for f in files]  # no heal to fall back on
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game)
    builds = b.register_chain(upload, files)
    dl = h.stage(game, upload, builds[0], "g", download_id="dl-a", cave="cave-g")
    r = h.perform(dl)
    assert r.ok, r
    assert tree(h.folder("g")) == tree(trees[0])
    return h.stage(game, upload, builds[1], "g", download_id="dl-b", cave="cave-g"), builds[1]


def assert_updated(h, trees, build):
    folder = h.folder("g")
    assert tree(folder) == tree(trees[1])
    assert receipt(folder)["build"]["id"] == build["id"]
    (cave,) = h.caves()
    assert cave["build_id"] == build["id"]


def test_update_changes_kinds_and_modes(h, fake_service, kinds_files):
    trees, _ = kinds_files
    dl, build = update(h, fake_service, kinds_files)
    r = h.perform(dl)
    assert r.ok, r
    assert "Applying 1 patches (0 already done)" in r.logs
    assert "Healing container..." not in r.logs
    assert_updated(h, trees, build)
    assert os.lstat(h.folder("g") / "run").st_mode & 0o777 == 0o755


# The steps of this update's commit: four old files set aside (conv, and
# conv2/a, conv2/g, fromdir/in from the folders that become a file and a
# link), the removal of the entries that change kind, the folders and
# links, the four moves out of the aside names, two staged files moved in,
# one chmod (run) and the ghosts.
STEPS = 14


@pytest.mark.parametrize("crash_at", ["patch:1", "patched:1"] + [f"commit-step:{n}" for n in range(1, STEPS + 2)])
def test_kill_in_the_commit_goes_on_with_it(h, fake_service, kinds_files, crash_at):
    trees, _ = kinds_files
    dl, build = update(h, fake_service, kinds_files)
    r = h.perform(dl, crash_at=crash_at)
    if crash_at == f"commit-step:{STEPS + 1}":
        # Past the last step: one whole run.
        assert r.ok, r
    else:
        assert r.killed, r
        r = h.perform(dl)
        assert r.ok, r
        if crash_at.startswith("commit-step:"):
            assert GOING_ON in r.logs
    assert HEAL_INSTEAD not in r.logs and "Healing container..." not in r.logs
    assert not h.staging(dl).exists()
    assert_updated(h, trees, build)


def test_folder_holding_foreign_files_is_not_half_patched(h, fake_service, kinds_files):
    trees, _ = kinds_files
    dl, build = update(h, fake_service, kinds_files)
    folder = h.folder("g")
    (folder / "conv2" / "sub" / "save.dat").write_bytes(b"mine")
    before = tree(folder)
    r = h.perform(dl)
    assert not r.ok, r
    assert ("folder 'conv2' becomes a file, but it holds 'conv2/sub/save.dat', which is not part of the old build"
            in r.error), r
    assert tree(folder) == before
