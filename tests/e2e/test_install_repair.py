"""Installs that end in a repair or are finished by a resume, through
tests/harness/operate: a failed copy from a peer ends the install once, a
heal keeps the build's empty folders, and a kill at any step of the final
commit is finished by the next run (with or without a signature to heal
from)."""

import functools
import json
import os
import shutil
import stat
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
import fake_service as fs  # noqa: E402
from fake_service import fake_service  # noqa: E402,F401
from operate import Harness, receipt  # noqa: E402
from test_operate import chain4, chain4_files, install  # noqa: E402,F401

BUSY = "the data is present but node cannot transfer now"
HEAL_INSTEAD = "A patch step was interrupted while committing, healing instead"
MISSING_GAME = "Corrupted download info (missing game), refusing to continue."


@pytest.fixture
def h(tmp_path, fake_service):
    return Harness(tmp_path, fake_service)


def full_tree(root):
    """{relative path: what it is} of a folder, folders and their modes
    included (the system's ".vestoria" left out)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (d == ".vestoria" and dirpath == str(root)))
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", st.st_mode & 0o777)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", f.read(), st.st_mode & 0o777)
    return out


def folders_tree(root, version):
    """A build with nested empty folders, modes and links; `version`
    changes one file's content and adds a file."""
    root.mkdir(parents=True)
    for d in ("empty", "nest/deep/er", "nest/other", "bin", "data/sub/leaf"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "bin" / "run.sh").write_bytes(b"#!/bin/sh\necho v%d\n" % version)
    (root / "bin" / "run.sh").chmod(0o755)
    (root / "data" / "a.txt").write_bytes(b"alpha %d\n" % version * 200)
    (root / "data" / "secret.bin").write_bytes(os.urandom(3000))
    (root / "data" / "secret.bin").chmod(0o744)  # patches keep a mode of at least 0644
    (root / f"data/sub/new{version}.txt").write_bytes(b"new %d" % version)
    (root / "nest" / "deep" / "file.txt").write_bytes(b"deep")
    os.symlink("data/a.txt", root / "link")
    os.symlink("nest/deep/er", root / "dirlink")
    for p in [root, *root.rglob("*")]:
        if p.is_dir() and not p.is_symlink():
            p.chmod(0o755)
    return root


@pytest.fixture(scope="module")
def folders_files(tmp_path_factory, cli_path):
    chain_files = next(a for a in fs.areas if a.__name__ == "vestoria_fake_builds").chain_files
    tmp = tmp_path_factory.mktemp("folders")
    trees = [folders_tree(tmp / "t1", 1), folders_tree(tmp / "t2", 2)]
    return trees, chain_files(cli_path, trees, tmp / "work", optimized=False)


def register(fake_service, folders_files, signature=True):
    trees, files = folders_files
    if not signature:
        files = [{k: v for k, v in f.items() if k != "signature"} for f in files]
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game)
    return game, upload, b.register_chain(upload, files), trees


def perform(h, dl, crash_at=None, peer=None):
    words = h.perform_words(dl)
    if peer:
        words += ["--peer", peer]
    return h._run(words, crash_at=crash_at)


def resume_after_kill(h, dl, crash_at):
    r = perform(h, dl, crash_at=crash_at)
    assert r.killed, r
    r = perform(h, dl)
    assert r.ok, r
    assert not h.staging(dl).exists()
    return r


# --- a copy from a peer that fails -----------------------------------------

def copies(r):
    return [l for l in r.logs if l.startswith("fake peer: copying build ")]


def test_broken_copy_ends_the_install_once(h, chain4, tmp_path, fake_service):
    game, upload, builds, trees = chain4
    dl = h.stage(game, upload, builds[1], "hop", download_id="dl1")
    r = perform(h, dl, peer=f"broken:{trees[1]}")
    assert not r.ok and r.error == BUSY, r
    assert len(copies(r)) == 1, r.logs
    assert [n["params"]["type"] for n in r.notifications("TaskStarted")] == ["copy"]
    assert "Determining source information..." not in r.logs
    assert h.staging(dl).exists()


def test_copy_with_an_unreadable_receipt_fails_without_downloading(h, chain4, tmp_path):
    game, upload, builds, trees = chain4
    peer = tmp_path / "peer"
    shutil.copytree(trees[1], peer, symlinks=True)
    (peer / ".vestoria").mkdir()
    (peer / ".vestoria" / "receipt.json.gz").write_bytes(b"not gzip at all")
    dl = h.stage(game, upload, builds[1], "hop", download_id="dl1")
    r = perform(h, dl, peer=f"copy:{peer}")
    assert not r.ok and "receipt" in r.error, r
    assert len(copies(r)) == 1, r.logs
    assert "Determining source information..." not in r.logs
    assert [n["params"]["type"] for n in r.notifications("TaskStarted")] == ["copy"]
    # The retry copies nothing again: it heals what the copy left from the
    # archive, the peer's receipt gone.
    r = perform(h, dl)
    assert r.ok, r
    assert not copies(r), r.logs
    assert "A copy from a peer was not healed yet, healing it from the build's archive" in r.logs
    assert not h.staging(dl).exists()


def test_waiting_for_peers_copies_once_and_never_blames_the_service(h, chain4, fake_service):
    game, upload, builds, trees = chain4
    # The service says: do not download, the build will be among peers.
    fake_service.api.fail("POST", r"^/builds/\d+/download-from-server$", 200, times=100)
    dl = h.stage(game, upload, builds[1], "hop", download_id="dl1")
    r = perform(h, dl, peer="absent")
    assert not r.ok and r.error == BUSY, r
    assert f"server says build {builds[1]['id']} (Hop) will be present amongst peers, we will wait" in r.logs
    assert r.logs.count("server says it will be present, waiting") == 1, r.logs
    assert "cannot reach server, sleep and retry" not in r.logs
    assert [n["params"]["type"] for n in r.notifications("TaskStarted")] == ["copy"]
    assert "Determining source information..." not in r.logs


# --- repairs keep the build's folders ---------------------------------------

def step_install(h, game, upload, builds, trees, tmp_path):
    install(h, game, upload, builds[0], "g", "dl-a")
    return trees[0]


def step_reinstall(h, game, upload, builds, trees, tmp_path):
    install(h, game, upload, builds[0], "g", "dl-a")
    r = install(h, game, upload, builds[0], "g", "dl-b")
    assert f"↺ Re-installing build {builds[0]['id']}" in r.logs
    return trees[0]


def step_reinstall_killed(h, game, upload, builds, trees, tmp_path):
    install(h, game, upload, builds[0], "g", "dl-a")
    dl = h.stage(game, upload, builds[0], "g", download_id="dl-b", cave="cave-g")
    resume_after_kill(h, dl, "receipt:1")
    return trees[0]


def step_install_killed(h, game, upload, builds, trees, tmp_path):
    dl = h.stage(game, upload, builds[0], "g", download_id="dl-a", cave="cave-g")
    resume_after_kill(h, dl, "cave:1")
    return trees[0]


def step_patch_killed(h, game, upload, builds, trees, tmp_path):
    install(h, game, upload, builds[0], "g", "dl-a")
    dl = h.stage(game, upload, builds[1], "g", download_id="dl-b", cave="cave-g")
    r = resume_after_kill(h, dl, "patch:1")
    assert HEAL_INSTEAD not in r.logs and "Healing container..." not in r.logs
    return trees[1]


def stage_removed(staging):
    shutil.rmtree(staging / "patch-overlay")


def plain_stage_files_cut(staging):
    # Files staged whole (not overlays) cut short after the step was marked
    # started: moved in as they stand, they would end the update corrupted.
    cut = 0
    for f in (staging / "patch-overlay").rglob("*"):
        if f.is_file() and not f.is_symlink() and f.stat().st_size > 1:
            if f.read_bytes()[:4] != bytes([0x00, 0x6F, 0xEF, 0x0F]):
                os.truncate(f, f.stat().st_size // 2)
                cut += 1
    assert cut > 0


def plan_forgotten(staging):
    # As a context of a version that saved no plan of the patch's commit.
    path = staging / "operate-context.json"
    ctx = json.loads(path.read_text())
    del ctx["install"]["patchCommitPlan"]
    path.write_text(json.dumps(ctx))


def step_patch_killed_then_damaged(h, game, upload, builds, trees, tmp_path, damage, crash_at="commit-step:2"):
    install(h, game, upload, builds[0], "g", "dl-a")
    dl = h.stage(game, upload, builds[1], "g", download_id="dl-b", cave="cave-g")
    r = perform(h, dl, crash_at=crash_at)
    assert r.killed, r
    damage(h.staging(dl))
    r = perform(h, dl)
    assert r.ok, r
    assert HEAL_INSTEAD in r.logs and "Healing container..." in r.logs
    return trees[1]


def step_peer_copy(h, game, upload, builds, trees, tmp_path):
    # The peer's folder is an archive install of its own, receipt and all.
    install(h, game, upload, builds[1], "peer", "dl-p")
    dl = h.stage(game, upload, builds[1], "g", download_id="dl-a", cave="cave-g")
    r = perform(h, dl, peer=f"copy:{h.folder('peer')}")
    assert r.ok, r
    assert "proceeding with a copy" in r.logs
    return trees[1]


@pytest.mark.parametrize("steps", [step_install, step_reinstall, step_reinstall_killed, step_install_killed,
                                   step_patch_killed, step_peer_copy,
                                   functools.partial(step_patch_killed_then_damaged, damage=stage_removed),
                                   functools.partial(step_patch_killed_then_damaged, damage=plan_forgotten),
                                   functools.partial(step_patch_killed_then_damaged, damage=plain_stage_files_cut,
                                                     crash_at="patch:1")],
                         ids=["install", "reinstall", "reinstall-killed", "install-killed", "patch-killed",
                              "peer-copy", "patch-killed-stage-removed", "patch-killed-plan-forgotten",
                              "patch-killed-stage-files-cut"])
def test_repairs_keep_the_build_tree(h, fake_service, folders_files, tmp_path, steps):
    game, upload, builds, trees = register(fake_service, folders_files)
    want = steps(h, game, upload, builds, trees, tmp_path)
    assert full_tree(h.folder("g")) == full_tree(want)


def test_heal_still_removes_ghost_folders_the_build_lacks(h, fake_service, folders_files):
    game, upload, builds, trees = register(fake_service, folders_files)
    install(h, game, upload, builds[1], "g", "dl-a")
    # Installed by build 2; build 1 has no "data/sub/new2.txt".
    install(h, game, upload, builds[0], "g", "dl-b")
    assert full_tree(h.folder("g")) == full_tree(trees[0])


# --- a kill during the final commit ------------------------------------------

@pytest.mark.parametrize("signature", [True, False], ids=["signature", "no-signature"])
@pytest.mark.parametrize("crash_at", ["receipt:1", "cave:1", "committed:1"])
def test_kill_in_the_commit_is_finished_by_the_resume(h, fake_service, folders_files, crash_at, signature):
    game, upload, builds, trees = register(fake_service, folders_files, signature=signature)
    dl = h.stage(game, upload, builds[0], "g", download_id="dl-a", cave="cave-g")
    r = resume_after_kill(h, dl, crash_at)
    assert "Retiring staging context!" in r.logs
    # What was staged is committed: no heal, with or without a signature.
    assert "Healing container..." not in r.logs
    folder = h.folder("g")
    assert full_tree(folder) == full_tree(trees[0])
    rec = receipt(folder)
    assert (rec["build"]["id"], rec["upload"]["id"], rec["installerName"]) == (builds[0]["id"], upload["id"],
                                                                               "archive")
    (cave,) = h.caves()
    assert (cave["id"], cave["build_id"], cave["upload_id"]) == ("cave-g", builds[0]["id"], upload["id"])
    assert cave["installed_size"] > 0


@pytest.mark.parametrize("crash_at", ["receipt:1", "cave:1", "committed:1"])
def test_kill_in_a_patch_commit_is_finished_by_the_resume(h, fake_service, folders_files, crash_at):
    game, upload, builds, trees = register(fake_service, folders_files, signature=False)
    install(h, game, upload, builds[0], "g", "dl-a")
    dl = h.stage(game, upload, builds[1], "g", download_id="dl-b", cave="cave-g")
    r = resume_after_kill(h, dl, crash_at)
    assert "Healing container..." not in r.logs
    folder = h.folder("g")
    assert full_tree(folder) == full_tree(trees[1])
    assert receipt(folder)["build"]["id"] == builds[1]["id"]
    (cave,) = h.caves()
    assert cave["build_id"] == builds[1]["id"]


def assert_installed(h, upload, build, want):
    """The folder "g" is the tree `want` and its receipt and cave name
    `upload` and `build`."""
    folder = h.folder("g")
    assert full_tree(folder) == full_tree(want)
    rec = receipt(folder)
    assert (rec["build"]["id"], rec["upload"]["id"]) == (build["id"], upload["id"])
    (cave,) = h.caves()
    assert (cave["id"], cave["build_id"], cave["upload_id"]) == ("cave-g", build["id"], upload["id"])


def requested(fake_service, since, *words):
    return [r.path for r in fake_service.requests[since:] if any(w in r.path for w in words)]


# --- a kill while the staging folder is retired -------------------------------

@pytest.mark.parametrize("signature", [True, False], ids=["signature", "no-signature"])
def test_kill_while_retiring_is_finished_by_the_resume(h, fake_service, folders_files, signature):
    game, upload, builds, trees = register(fake_service, folders_files, signature=signature)
    dl = h.stage(game, upload, builds[0], "g", download_id="dl-a", cave="cave-g")
    r = perform(h, dl, crash_at="retire:1")
    assert r.killed, r
    assert not (h.staging(dl) / "operate-context.json").exists()
    since = len(fake_service.requests)
    r = perform(h, dl)
    assert r.ok, r
    assert not h.staging(dl).exists()
    assert requested(fake_service, since, "download", "storage") == []
    assert any(l.endswith(": the install was committed already") for l in r.logs), r.logs
    assert "Retiring staging context!" in r.logs
    assert_installed(h, upload, builds[0], trees[0])


def test_only_a_missing_context_and_the_same_build_are_trusted(h, fake_service, folders_files):
    game, upload, builds, trees = register(fake_service, folders_files)
    install(h, game, upload, builds[0], "g", "dl-a")
    # A context that lacks the game is damaged, whatever the folder holds.
    dl = h.stage(game, upload, builds[0], "g", download_id="dl-b", cave="cave-g")
    (h.staging(dl) / "operate-context.json").write_text("{}")
    r = perform(h, dl)
    assert not r.ok and r.error == MISSING_GAME, r
    # No context, and the receipt and the cave name another build.
    dl = h.stage(game, upload, builds[1], "g", download_id="dl-c", cave="cave-g")
    (h.staging(dl) / "operate-context.json").unlink()
    r = perform(h, dl)
    assert not r.ok and r.error == MISSING_GAME, r
    assert_installed(h, upload, builds[0], trees[0])


# --- a kill between a patch's file commit and its mark ------------------------

@pytest.mark.parametrize("crash_at", ["patch:1", "commit-step:1", "commit-step:3", "commit-step:5", "patched:1"])
def test_kill_in_a_patch_file_commit_is_finished_without_a_heal(h, fake_service, folders_files, crash_at):
    game, upload, builds, trees = register(fake_service, folders_files, signature=False)
    install(h, game, upload, builds[0], "g", "dl-a")
    dl = h.stage(game, upload, builds[1], "g", download_id="dl-b", cave="cave-g")
    since = len(fake_service.requests)
    r = resume_after_kill(h, dl, crash_at)
    assert HEAL_INSTEAD not in r.logs and "Healing container..." not in r.logs
    assert requested(fake_service, since, "signature") == []
    assert_installed(h, upload, builds[1], trees[1])
