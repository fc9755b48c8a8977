"""push's choices before anything is uploaded: the target (typed, or chosen
from tables), the user version, the Windows and platform questions, the
dry run, --if-changed, the single-file notice and the parent signature."""

import os
import shutil
import subprocess

import pytest

from fake_service import fake_service  # noqa: F401  (fixture)
from test_push import KEY, TARGET, builds_of, game, make_head, push, stored, write_tree


def table_rows(out):
    return [[c.strip() for c in line.strip().strip("|").split("|")]
            for line in out.splitlines() if line.startswith("|")]


@pytest.fixture(scope="module")
def windows_exe(tmp_path_factory):
    if shutil.which("x86_64-w64-mingw32-gcc") is None:
        pytest.skip("mingw-w64 not installed")
    d = tmp_path_factory.mktemp("exe")
    (d / "main.c").write_text("int main(void) { return 0; }\n")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-o", str(d / "game.exe"), str(d / "main.c")], check=True)
    return (d / "game.exe").read_bytes()


def test_typed_target_is_lower_cased_and_shows_no_table(run, fake_service, tmp_path):
    game(fake_service)
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), "OWNER/Game:Chan", "--force-yes")
    assert p.returncode == 0, p.stdout
    assert table_rows(p.stdout) == []
    assert len(builds_of(fake_service, "chan")) == 1
    assert not [r for r in fake_service.requests if r.path == "/quarn/channels"]


def test_project_only_asks_for_the_channel(run, fake_service, tmp_path):
    api = fake_service.api
    game(fake_service)
    up = api.add_upload(1)
    head = api.add_build(up["id"], state="completed", version=3, user_version="")
    pending = api.add_build(up["id"], state="processing", parent_build_id=head["id"])
    api.add_channel(TARGET, "win", head=head["id"], upload_id=up["id"], pending_id=pending["id"])
    api.add_channel(TARGET, "mac", upload_id=up["id"])
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), TARGET, "--force-yes", input="NewOne\n")
    assert p.returncode == 0, p.stdout
    assert table_rows(p.stdout) == [["CHANNEL", "UPLOAD", "BUILD", "VERSION"],
                                    ["mac", f"#{up['id']}", "No builds yet", ""],
                                    ["win", f"#{up['id']}", f"✓ #{head['id']}", "3"],
                                    ["", "", f"• #{pending['id']} (from #{head['id']})", ""]]
    assert "Please select or create a channel by entering the slug:" in p.stdout
    # Taken as typed, capitals included.
    assert len(builds_of(fake_service, "NewOne")) == 1


def test_no_target_asks_for_game_then_channel(run, fake_service, tmp_path):
    other = fake_service.api.add_game(title="b/other", user_id=1, content_ownership_uuid="c-1")
    mine = fake_service.api.add_game(title=TARGET, user_id=1)
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), "--force-yes", input=f"{TARGET}\nbeta\n")
    assert p.returncode == 0, p.stdout
    rows = table_rows(p.stdout)
    assert rows[:3] == [["SLUG", "ID", "CONTENT OWNERSHIP UUID"], ["b/other", f"#{other['id']}", "c-1"],
                        [TARGET, f"#{mine['id']}", ""]]
    assert rows[3] == ["CHANNEL", "UPLOAD", "BUILD", "VERSION"]
    assert p.stdout.index("Please select a game") < p.stdout.index("Please select or create a channel")
    assert "Use the `vestoria-cli status ` for more information." in p.stdout
    assert len(builds_of(fake_service, "beta")) == 1


@pytest.mark.parametrize("args,answers,message", [
    ([], "Owner/Game\n", "unknown slug: Owner/Game"),
    (["a:b:c"], "", "parsing push target 'a:b:c': invalid spec: a:b:c, expected something of the form "
                    "user/page:channel"),
    (["someone/else:beta"], "", "you do not have write access to the game someone/else"),
])
def test_bad_targets(run, fake_service, tmp_path, args, answers, message):
    game(fake_service)
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), *args, "--force-yes", input=answers)
    assert p.returncode == 1
    assert message in p.stdout
    assert fake_service.api.builds == {}


def test_no_developed_games(run, fake_service, tmp_path):
    fake_service.api.fail("GET", r"^/profile/games$", 200, body="{}")
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), "--force-yes")
    assert p.returncode == 1
    assert "You have no developed games" in p.stdout


def test_empty_channel_answer_leaves_the_channel_empty(run, fake_service, tmp_path):
    game(fake_service)
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), TARGET, "--force-yes")  # standard input at its end
    assert p.returncode == 0, p.stdout
    assert len(builds_of(fake_service, "")) == 1


@pytest.mark.parametrize("content,expected", [("1.2\n", "1.2"), ("1\n2\n", None)])
def test_userversion_file(run, fake_service, tmp_path, content, expected):
    game(fake_service)
    src = write_tree(tmp_path / "src", {"a": "x"})
    version = tmp_path / "version.txt"
    version.write_text(content)
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes", "--userversion-file", str(version))
    if expected is None:
        assert p.returncode == 1
        assert f"{version} contains line breaks, refusing to use as userversion" in p.stdout
        assert fake_service.api.builds == {}
    else:
        assert p.returncode == 0, p.stdout
        assert builds_of(fake_service, "beta")[0]["user_version"] == expected


def test_dry_run_lists_and_creates_nothing(run, fake_service, tmp_path):
    game(fake_service)
    src = write_tree(tmp_path / "src", {"dir/a.txt": "abc", "b": "12345"})
    os.symlink("b", src / "link")
    p = push(run, fake_service, str(src), TARGET, "--dry-run", input="beta\n")
    assert p.returncode == 0, p.stdout
    assert "Dry run, listing files we would push..." in p.stdout
    assert "Please select or create a channel" in p.stdout
    lines = p.stdout.splitlines()
    assert any(line.endswith(" dir/") for line in lines)
    assert any(line.endswith(" link -> b") for line in lines)
    assert any(line.endswith(" dir/a.txt") for line in lines)
    assert "Would push 8 B (2 files, 1 dirs, 1 symlinks)" in p.stdout
    assert fake_service.api.builds == {}


def test_windows_question(run, fake_service, tmp_path, windows_exe):
    game(fake_service)
    linux_only = write_tree(tmp_path / "linux", {"run.sh": "#!/bin/sh\n"})
    question = ":: Cannot identify an executable suitable for windows, do you wish to proceed?"
    p = push(run, fake_service, str(linux_only), "owner/game:beta", input="n\n")
    assert p.returncode == 0, p.stdout
    assert question in p.stdout and "Terminating" in p.stdout
    assert fake_service.api.builds == {}
    p = run("--address", fake_service.url("/"), "--assume-yes", "push", str(linux_only), "owner/game:beta",
            env={"VESTORIA_API_KEY": KEY})
    assert p.returncode == 0, p.stdout
    assert question in p.stdout and "y (--assume-yes)" in p.stdout
    # The first build of the channel asks the platform question too.
    assert ":: Have you disabled all platform-specific features" in p.stdout

    with_exe = write_tree(tmp_path / "win", {"game.exe": windows_exe})
    p = push(run, fake_service, str(with_exe), "owner/game:other", input="n\n")
    assert p.returncode == 0, p.stdout
    assert question not in p.stdout
    assert ":: Have you disabled all platform-specific features" in p.stdout and "Terminating" in p.stdout
    # A no to the platform question leaves the build created, without files.
    [build] = builds_of(fake_service, "other")
    assert build["files"] == []


def test_single_file_notice(run, fake_service, tmp_path, windows_exe):
    game(fake_service)
    lone = tmp_path / "Setup.EXE"
    lone.write_bytes(windows_exe)
    p = push(run, fake_service, str(lone), "owner/game:beta", "--force-yes")
    assert p.returncode == 0, p.stdout
    assert "You're pushing a single file" in p.stdout
    folder = write_tree(tmp_path / "folder", {"sub/Setup.EXE": windows_exe})
    p = push(run, fake_service, str(folder), "owner/game:beta2", "--force-yes")
    assert p.returncode == 0, p.stdout
    assert "You're pushing a single file" not in p.stdout


def test_if_changed(run, fake_service, tmp_path):
    game(fake_service)
    src = write_tree(tmp_path / "src", {"a": "x" * 100000, "b": "y"})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes", "--if-changed")
    assert p.returncode == 0, p.stdout
    assert "No previous build to compare against, pushing unconditionally" in p.stdout
    [first] = builds_of(fake_service, "beta")
    make_head(fake_service, "beta", first)
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes", "--if-changed")
    assert p.returncode == 0, p.stdout
    assert "Comparing against previous build..." in p.stdout
    assert "No changes and --if-changed used, not pushing anything" in p.stdout
    assert len(builds_of(fake_service, "beta")) == 1
    (src / "b").write_text("z")
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes", "--if-changed")
    assert p.returncode == 0, p.stdout
    assert "Re-used " in p.stdout
    assert len(builds_of(fake_service, "beta")) == 2


def parent_with_signature(service, data):
    api = service.api
    up = api.add_upload(1)
    parent = api.add_build(up["id"])
    if data is not None:
        f = api.add_build_file(parent["id"], type="signature")
        service.put_download(f"/quarn/builds/{parent['id']}/files/{f['id']}/download", data)
    api.add_channel(TARGET, "beta", head=parent["id"], upload_id=up["id"])
    return parent


@pytest.mark.parametrize("data,message", [
    (None, "Could not find signature for parent build {id}, aborting"),
    (b"", "searching for parent build signature: opening signature: "),
    (b"\x01\x5f\xef\x0f\x08", "searching for parent build signature: reading signature: "),
    (b"not a signature at all", "searching for parent build signature: reading signature: "),
])
def test_bad_parent_signature(run, fake_service, tmp_path, data, message):
    game(fake_service)
    parent = parent_with_signature(fake_service, data)
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 1
    assert message.format(id=parent["id"]) in p.stdout
    new = [b for b in builds_of(fake_service, "beta") if b["id"] != parent["id"]]
    assert len(new) == 1 and new[0]["files"] == []


def test_version_check_waits_for_the_lookups(run, fake_service, tmp_path):
    """push's own lookups take the request limiter's first tokens; the
    background version check's request comes after them."""
    game(fake_service)
    old = write_tree(tmp_path / "old", {"a": "x"})
    assert run("sign", str(old), str(tmp_path / "old.sig")).returncode == 0
    parent = parent_with_signature(fake_service, (tmp_path / "old.sig").read_bytes())
    src = write_tree(tmp_path / "src", {"a": "y"})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 0, p.stdout
    paths = [r.path for r in fake_service.requests]
    lookups = ["/profile/games", "/quarn/builds", f"/quarn/builds/{parent['id']}/files"]
    assert [x for x in paths if x in lookups] == lookups
    # The end of the process may cut the check short, but it never goes first.
    assert all(i > paths.index(lookups[-1]) for i, x in enumerate(paths) if x.endswith("/LATEST"))


@pytest.mark.parametrize("target,src,expected", [
    ("owner/game:beta", {"Foo.app/readme": "x"}, None),
    ("someone/else:beta", {"Foo.app/readme": "x"}, "you do not have write access to the game someone/else"),
    ("someone/else:beta", None, "you do not have write access to the game someone/else"),
])
def test_inspection_speaks_after_the_game_check(run, fake_service, tmp_path, target, src, expected):
    """The source is inspected while the game lookup waits for its turn; its
    notes and failures come out only once the game is known to be the
    user's."""
    game(fake_service)
    path = write_tree(tmp_path / "src", src) if src else tmp_path / "missing"
    p = push(run, fake_service, str(path), target, "--force-yes")
    note = "Found app bundle without an Info.plist: Foo.app"
    if expected is None:
        assert p.returncode == 0, p.stdout
        assert p.stdout.index(note) < p.stdout.index("Pushing ")
    else:
        assert p.returncode == 1
        assert expected in p.stdout
        assert note not in p.stdout and "validating executable" not in p.stdout


def test_walk_failure(run, fake_service, tmp_path):
    game(fake_service)
    p = push(run, fake_service, str(tmp_path / "missing"), "owner/game:beta", "--force-yes")
    assert p.returncode == 1
    assert "validating executable: " in p.stdout or "walking directory to push: " in p.stdout


@pytest.mark.parametrize("dereference", [False, True])
def test_links_kept_or_followed(run, fake_service, tmp_path, dereference):
    game(fake_service)
    outside = tmp_path / "outside.bin"
    outside.write_bytes(os.urandom(5000))
    src = write_tree(tmp_path / "src", {"a": "x"})
    os.symlink(str(outside), src / "link")
    args = ["--dereference"] if dereference else []
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes", *args)
    assert p.returncode == 0, p.stdout
    [build] = builds_of(fake_service, "beta")
    patch = stored(fake_service, build, "patch", tmp_path)
    p = run("apply", str(patch), "/dev/null", "--dir", str(tmp_path / "out"))
    assert p.returncode == 0, p.stdout
    link = tmp_path / "out" / "link"
    if dereference:
        assert not link.is_symlink() and link.read_bytes() == outside.read_bytes()
    else:
        assert link.is_symlink() and os.readlink(link) == str(outside)
