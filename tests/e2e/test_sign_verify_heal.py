"""End-to-end tests of `sign`, `verify` and `heal` against real trees and
the build's archive made by `zip -r -y`."""

import json
import os
import random
import shutil
import subprocess
import zipfile

import pytest

from helpers import entries

WOUNDS_MAGIC = bytes([0x03, 0x5F, 0xEF, 0x0F])


@pytest.fixture
def cli(run):
    probe = run("verify", "--help")
    if "expected command" in probe.stdout + probe.stderr:
        pytest.skip("verify is not registered in this build")
    return run


def out(p):
    return p.stdout + p.stderr


@pytest.fixture
def build(tmp_path):
    """A build folder, its signature and its zip archive."""
    rng = random.Random(11)
    d = tmp_path / "build"
    (d / "sub" / "deep").mkdir(parents=True)
    (d / "emptydir").mkdir()
    (d / "big.bin").write_bytes(bytes(rng.getrandbits(8) for _ in range(300_000)))
    (d / "sub" / "small.txt").write_text("hello\n")
    (d / "sub" / "deep" / "blocks.bin").write_bytes(bytes(rng.getrandbits(8) for _ in range(3 * 65536)))
    (d / "empty").write_bytes(b"")
    os.symlink("sub/small.txt", d / "link")
    subprocess.run(["zip", "-q", "-r", "-y", str(tmp_path / "build.zip"), "."], cwd=d, check=True)
    return d


def sign(cli, build, tmp_path):
    sig = tmp_path / "build.sig"
    p = cli("sign", str(build), str(sig))
    assert p.returncode == 0, out(p)
    assert "Creating signature for " + str(build) in out(p)
    assert "(4 files, 3 dirs, 1 symlinks) @ " in out(p)
    return sig


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0xFF]))


DAMAGES = {
    "byte flipped": (lambda d: flip(d / "big.bin", 70_000), "64.00 KiB corrupted data found"),
    "truncated": (lambda d: os.truncate(d / "sub/deep/blocks.bin", 1000), "255.02 KiB corrupted data found"),
    "file deleted": (lambda d: os.remove(d / "sub/small.txt"), "6 B corrupted data found"),
    "folder deleted": (lambda d: shutil.rmtree(d / "sub"), "192.01 KiB corrupted data found"),
    "link deleted": (lambda d: os.remove(d / "link"), "0 B corrupted data found"),
    "empty dir deleted": (lambda d: os.rmdir(d / "emptydir"), "0 B corrupted data found"),
}


@pytest.mark.parametrize("damage", sorted(DAMAGES))
def test_verify_wounds_then_heal(cli, build, tmp_path, damage):
    sig = sign(cli, build, tmp_path)
    p = cli("verify", str(sig), str(build))
    assert p.returncode == 0, out(p)
    assert "Verifying " + str(build) in out(p)

    hurt, message = DAMAGES[damage]
    hurt(build)
    plain = cli("verify", str(sig), str(build))
    assert plain.returncode == 1
    assert message in out(plain)

    wounds = tmp_path / "wounds"
    p = cli("verify", "--wounds", str(wounds), str(sig), str(build))
    assert p.returncode == 1
    assert "writing wounds to " + str(wounds) in out(p)
    assert message in out(p)
    assert wounds.read_bytes()[:5] == WOUNDS_MAGIC + b"\x00"

    p = cli("heal", str(build), str(wounds), "archive," + str(tmp_path / "build.zip"))
    assert p.returncode == 0, out(p)
    assert "All healed!" in out(p)
    p = cli("verify", str(sig), str(build))
    assert p.returncode == 0, out(p)


@pytest.mark.parametrize("damage", ["byte flipped", "truncated", "folder deleted", "link deleted"])
def test_verify_heal_as_we_go(cli, build, tmp_path, damage):
    sig = sign(cli, build, tmp_path)
    hurt, message = DAMAGES[damage]
    hurt(build)
    p = cli("verify", "--heal", "archive," + str(tmp_path / "build.zip"), str(sig), str(build))
    assert p.returncode == 0, out(p)
    assert "healing as we go" in out(p)
    assert message + ", " in out(p) and " healed" in out(p)
    assert cli("verify", str(sig), str(build)).returncode == 0


def test_heal_as_we_go_waits_for_the_file_to_be_checked(cli, tmp_path):
    # A large file wounded near its start: the heal must not rewrite it
    # while the check still reads it, or the check finds wounds of its own.
    d = tmp_path / "build"
    d.mkdir()
    (d / "large.bin").write_bytes(random.Random(5).randbytes(48 << 20))
    subprocess.run(["zip", "-q", "-0", "-r", str(tmp_path / "build.zip"), "."], cwd=d, check=True)
    sig = tmp_path / "build.sig"
    assert cli("sign", str(d), str(sig)).returncode == 0
    flip(d / "large.bin", 10)
    p = cli("verify", "--heal", "archive," + str(tmp_path / "build.zip"), str(sig), str(d))
    assert p.returncode == 0, out(p)
    assert "64.00 KiB corrupted data found" in out(p)
    assert cli("verify", str(sig), str(d)).returncode == 0


@pytest.fixture
def kinds_build(tmp_path):
    """A build with an executable, an empty folder, links to a file and to
    a folder; its zip."""
    d = tmp_path / "kinds"
    (d / "sub").mkdir(parents=True)
    (d / "saves").mkdir()
    (d / "big.bin").write_bytes(random.Random(3).randbytes(150_000))
    (d / "sub" / "small.txt").write_text("hello\n")
    (d / "run.sh").write_text("#!/bin/sh\necho hi\n")
    (d / "run.sh").chmod(0o755)
    os.symlink("sub/small.txt", d / "link")
    os.symlink("sub", d / "linkdir")
    subprocess.run(["zip", "-q", "-r", "-y", str(tmp_path / "kinds.zip"), "."], cwd=d, check=True)
    return d


def _replace(path, make):
    if path.is_symlink() or path.is_file():
        path.unlink()
    else:
        shutil.rmtree(path)
    make(path)


def _folder_with_a_file(p):
    p.mkdir()
    (p / "inner").write_text("x")


KINDS = {
    "link where a folder belongs": lambda d: _replace(d / "saves", lambda p: os.symlink("sub", p)),
    "link where a folder with files belongs": lambda d: _replace(d / "sub", lambda p: os.symlink("saves", p)),
    "folder where a link belongs": lambda d: _replace(d / "link", _folder_with_a_file),
    "folder where a link to a folder belongs": lambda d: _replace(d / "linkdir", _folder_with_a_file),
    "file where an empty folder belongs": lambda d: _replace(d / "saves", lambda p: p.write_text("x")),
    "folder where a file belongs": lambda d: _replace(d / "big.bin", _folder_with_a_file),
    "file where a link belongs": lambda d: _replace(d / "link", lambda p: p.write_text("hello\n")),
    "link where a file belongs": lambda d: _replace(d / "big.bin", lambda p: os.symlink("run.sh", p)),
    "link points elsewhere": lambda d: _replace(d / "link", lambda p: os.symlink("run.sh", p)),
    "exec bit lost": lambda d: (d / "run.sh").chmod(0o644),
    "exec bit gained": lambda d: (d / "sub" / "small.txt").chmod(0o755),
}


@pytest.mark.parametrize("route", ["heal as we go", "wounds then heal"])
@pytest.mark.parametrize("damage", sorted(KINDS))
def test_entries_of_another_kind_are_healed_to_the_build(cli, kinds_build, tmp_path, damage, route):
    d = kinds_build
    sig = tmp_path / "kinds.sig"
    assert cli("sign", str(d), str(sig)).returncode == 0
    pristine = entries(d)
    KINDS[damage](d)
    p = cli("verify", str(sig), str(d))
    assert p.returncode == 1, out(p)
    assert "corrupted data found" in out(p)
    spec = "archive," + str(tmp_path / "kinds.zip")
    if route == "heal as we go":
        p = cli("verify", "--heal", spec, str(sig), str(d))
        assert p.returncode == 0, out(p)
        assert " healed" in out(p)
    else:
        wounds = tmp_path / "wounds"
        assert cli("verify", "--wounds", str(wounds), str(sig), str(d)).returncode == 1
        p = cli("heal", str(d), str(wounds), spec)
        assert p.returncode == 0, out(p)
        assert "All healed!" in out(p)
    assert entries(d) == pristine
    p = cli("verify", str(sig), str(d))
    assert p.returncode == 0, out(p)


def test_refusals(cli, build, tmp_path):
    sig = sign(cli, build, tmp_path)
    zip_spec = "archive," + str(tmp_path / "build.zip")
    p = cli("verify", "--wounds", "w", "--heal", zip_spec, str(tmp_path / "missing.sig"), str(build))
    assert p.returncode == 1
    assert "Options --wounds and --heal cannot be used at the same time" in out(p)
    assert "opening signature file" not in out(p)

    p = cli("verify", str(tmp_path / "build.zip"), str(build))
    assert p.returncode == 1
    assert "reading signature file" in out(p)

    wounds = tmp_path / "wounds"
    os.remove(build / "big.bin")
    assert cli("verify", "--wounds", str(wounds), str(sig), str(build)).returncode == 1
    p = cli("heal", str(build), str(wounds), "archive")
    assert p.returncode == 1
    assert "creating healer: Invalid healer spec: expected 'type,url' but got 'archive'" in out(p)
    p = cli("heal", str(build), str(sig), zip_spec)
    assert p.returncode == 1
    assert "reading wounds magic" in out(p)

    cut = tmp_path / "cut"
    cut.write_bytes(wounds.read_bytes()[:-1])
    p = cli("heal", str(build), str(cut), zip_spec)
    assert p.returncode == 1
    assert "unexpected EOF" in out(p)


def test_bounds_and_paths_from_wounds_files(cli, build, tmp_path):
    """Indices and paths in a wounds file come from outside."""
    sig = sign(cli, build, tmp_path)
    wounds = tmp_path / "wounds"
    os.remove(build / "big.bin")
    assert cli("verify", "--wounds", str(wounds), str(sig), str(build)).returncode == 1
    data = wounds.read_bytes()
    zip_spec = "archive," + str(tmp_path / "build.zip")
    # A wound naming file 99: {index: 99, end: 1}.
    bad_index = tmp_path / "bad_index"
    bad_index.write_bytes(data + bytes([4, 0x08, 99, 0x18, 1]))
    p = cli("heal", str(build), str(bad_index), zip_spec)
    assert p.returncode == 1
    assert "wound index 99 outside the container" in out(p)
    # A container whose one file climbs out of the folder.
    name = b"../escaped"
    file_msg = bytes([0x0A, len(name)]) + name + bytes([0x18, 3])
    container = bytes([0x0A, len(file_msg)]) + file_msg
    wound = bytes([0x18, 3])
    evil = tmp_path / "evil"
    evil.write_bytes(WOUNDS_MAGIC + b"\x00" + bytes([len(container)]) + container + bytes([len(wound)]) + wound)
    evil_zip = tmp_path / "evil.zip"
    with zipfile.ZipFile(evil_zip, "w") as z:
        z.writestr("../escaped", "bad")
    p = cli("heal", str(build), str(evil), "archive," + str(evil_zip))
    assert p.returncode == 1
    assert "outside" in out(p)
    assert not (tmp_path / "escaped").exists()


def test_sign_sources(cli, build, tmp_path):
    sig = tmp_path / "null.sig"
    p = cli("sign", "/dev/null", str(sig))
    assert p.returncode == 0, out(p)
    assert sig.read_bytes()[:4] == bytes([0x01, 0x5F, 0xEF, 0x0F])
    empty = tmp_path / "empty"
    empty.mkdir()
    assert cli("verify", str(sig), str(empty)).returncode == 0

    # Signing the archive signs its content.
    zsig = tmp_path / "zip.sig"
    assert cli("sign", str(tmp_path / "build.zip"), str(zsig)).returncode == 0
    assert cli("verify", str(zsig), str(build)).returncode == 0


def test_json_lines(cli, build, tmp_path):
    sig = sign(cli, build, tmp_path)
    flip(build / "big.bin", 10)
    p = cli("--json", "verify", str(sig), str(build))
    assert p.returncode == 1
    kinds = [json.loads(line)["type"] for line in p.stdout.splitlines() if line.startswith("{")]
    assert "log" in kinds and "error" in kinds
    assert "result" not in kinds


def test_signature_cut_before_its_container(cli, build, tmp_path):
    """A signature without compression cut after its header (9 bytes), or
    one byte into its container's frame, describes no build: verify and
    verify --heal refuse it instead of passing any folder."""
    sig = tmp_path / "plain.sig"
    p = cli("--compression", "none", "sign", str(build), str(sig))
    assert p.returncode == 0, out(p)
    whole = sig.read_bytes()
    header_end = 5 + whole[4]  # magic, then the header's one-byte length
    for n in (header_end, header_end + 1):
        cut = tmp_path / f"cut{n}.sig"
        cut.write_bytes(whole[:n])
        for extra in ([], ["--heal", "archive," + str(tmp_path / "build.zip")]):
            p = cli("verify", *extra, str(cut), str(build))
            assert p.returncode == 1, (n, extra, out(p))
            assert "signature ends before its container" in out(p), (n, extra, out(p))
