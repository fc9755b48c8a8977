"""push-oculus-build against the loopback fake service: a package and an
optional expansion file pushed to the go, quest or go-quest channel
through a private folder of links that is always removed."""

import hashlib
import os

import pytest

from build_tree import tree
from fake_service import fake_service  # noqa: F401  (fixture)
from test_push import KEY, TARGET, builds_of, game, make_head, stored

APK = os.urandom(150_000)
OBB = os.urandom(90_000)


def oculus(run, service, tmp_path, *args, input=None):
    tmp = tmp_path / "tmpdir"
    tmp.mkdir(exist_ok=True)
    return run("--address", service.url("/"), "push-oculus-build", *args,
               env={"VESTORIA_API_KEY": KEY, "TMPDIR": str(tmp), "LANG": "C.UTF-8"}, input=input)


def files(tmp_path):
    d = tmp_path / "files"
    d.mkdir(exist_ok=True)
    (d / "game.apk").write_bytes(APK)
    (d / "main.obb").write_bytes(OBB)
    return d / "game.apk", d / "main.obb"


def assert_untouched(tmp_path, apk, obb):
    assert list((tmp_path / "tmpdir").iterdir()) == []
    assert apk.read_bytes() == APK and obb.read_bytes() == OBB


@pytest.mark.parametrize("with_obb", [False, True])
def test_push_package_and_expansion(run, fake_service, tmp_path, with_obb):
    game(fake_service)
    apk, obb = files(tmp_path)
    args = ["--apk", str(apk)] + (["--obb", str(obb)] if with_obb else [])
    p = oculus(run, fake_service, tmp_path, "Owner/Game:GO-QUEST", *args)
    assert p.returncode == 0, p.stdout
    assert "For channel" not in p.stdout
    [build] = builds_of(fake_service, "go-quest")
    patch = stored(fake_service, build, "patch", tmp_path)
    p = run("apply", str(patch), "/dev/null", "--dir", str(tmp_path / "out"))
    assert p.returncode == 0, p.stdout
    want = {"game.apk": APK, **({"main.obb": OBB} if with_obb else {})}
    got = {e[1]: e[2] for e in tree(tmp_path / "out")}
    assert got == {name: hashlib.sha256(data).hexdigest() for name, data in want.items()}
    assert_untouched(tmp_path, apk, obb)


def test_second_build_downloads_the_parent_signature(run, fake_service, tmp_path):
    game(fake_service)
    apk, obb = files(tmp_path)
    version = tmp_path / "v.txt"
    version.write_text("1.4\n")
    p = oculus(run, fake_service, tmp_path, "owner/game:quest", "--apk", str(apk), "--userversion-file",
               str(version))
    assert p.returncode == 0, p.stdout
    [first] = builds_of(fake_service, "quest")
    assert first["user_version"] == "1.4"
    make_head(fake_service, "quest", first)
    p = oculus(run, fake_service, tmp_path, "owner/game:quest", "--apk", str(apk), "--userversion", "2",
               "--userversion-file", str(tmp_path / "missing"))
    assert p.returncode == 0, p.stdout
    assert f"For channel `quest`: last build is {first['id']}, downloading its signature" in p.stdout
    assert "Re-used 100.00% of old" in p.stdout
    assert_untouched(tmp_path, apk, obb)


@pytest.mark.parametrize("args,answer,message", [
    (["owner/game:win-64"], None, "Unsupported channel: win-64"),
    ([TARGET], "GO\n", "Unsupported channel: GO"),  # a typed answer is taken as typed
])
def test_unsupported_channel_creates_nothing(run, fake_service, tmp_path, args, answer, message):
    game(fake_service)
    apk, obb = files(tmp_path)
    p = oculus(run, fake_service, tmp_path, *args, "--apk", str(apk), input=answer)
    assert p.returncode == 1
    assert message in p.stdout
    assert fake_service.api.builds == {}
    assert_untouched(tmp_path, apk, obb)


def test_same_base_name_fails_and_cleans_up(run, fake_service, tmp_path):
    game(fake_service)
    apk, obb = files(tmp_path)
    other = tmp_path / "other"
    other.mkdir()
    (other / "game.apk").write_bytes(b"second")
    p = oculus(run, fake_service, tmp_path, "owner/game:go", "--apk", str(apk), "--obb", str(other / "game.apk"))
    assert p.returncode == 1
    assert "game.apk" in p.stdout
    assert fake_service.api.builds == {}
    assert_untouched(tmp_path, apk, obb)
    assert (other / "game.apk").read_bytes() == b"second"


def test_failed_upload_cleans_up(run, fake_service, tmp_path):
    game(fake_service)
    fake_service.publish.fail(status=410, type="patch")
    apk, obb = files(tmp_path)
    p = oculus(run, fake_service, tmp_path, "owner/game:go", "--apk", str(apk), "--obb", str(obb))
    assert p.returncode == 1
    assert "got HTTP 410" in p.stdout
    assert_untouched(tmp_path, apk, obb)
