"""upgrade of a copy of the executable from a loopback update channel whose
digest list is signed with a key the test makes (openssl, Ed25519)."""

import hashlib
import os
import shutil
import subprocess

import pytest

from fake_service import fake_service  # noqa: F401  (fixture)

CHANNEL = "/tazel/vestoriacli/linux-amd64"


def sh(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True)


@pytest.fixture
def setup(cli_path, tmp_path, fake_service):
    """An installed copy with its key file, and a signed release of 1.0.7."""
    inst = tmp_path / "inst"
    inst.mkdir()
    exe = inst / "vestoria-cli"
    shutil.copy2(cli_path, exe)
    # The 7-Zip libraries ship beside the executable; the archive's name
    # tells nothing, so it is opened through them.
    here = os.path.dirname(cli_path)
    for lib in ("libdrevko.so", "7z.so"):
        shutil.copy2(os.path.join(here, lib), inst / lib)
    keys = tmp_path / "keys"
    keys.mkdir()
    sh("openssl", "genpkey", "-algorithm", "ed25519", "-out", str(keys / "key.pem"))
    sh("openssl", "genpkey", "-algorithm", "ed25519", "-out", str(keys / "other.pem"))
    sh("openssl", "pkey", "-in", str(keys / "key.pem"), "-pubout", "-out", str(inst / "vestoria-cli-update-keys.pem"))

    rel = tmp_path / "release"
    (rel / "notes").mkdir(parents=True)
    new_exe = open(cli_path, "rb").read() + b"\0release 1.0.7"
    (rel / "vestoria-cli").write_bytes(new_exe)
    os.chmod(rel / "vestoria-cli", 0o755)
    (rel / "notes" / "README.txt").write_text("hello\n")
    (rel / "blocker.bin").write_text("new blocker\n")
    sh("zip", "-q", "-X", str(tmp_path / "release.zip"), "vestoria-cli", "notes/README.txt", "blocker.bin", cwd=rel)
    sums = subprocess.run(["sha256sum", "vestoria-cli", "notes/README.txt", "blocker.bin"], cwd=rel,
                          check=True, capture_output=True).stdout
    (tmp_path / "SHA256SUMS").write_bytes(sums)

    latest_text = {}
    fake_service.add_route("GET", "^" + CHANNEL + "/LATEST$",
                           lambda h, m, req: h.send(200, latest_text["v"].encode()))

    def publish(latest="v1.0.7\n", key="key.pem", archive=None, sums=True, sig=True):
        latest_text["v"] = latest
        data = archive if archive is not None else (tmp_path / "release.zip").read_bytes()
        fake_service.put(CHANNEL + "/LATEST/archive/default", data)
        if sums:
            fake_service.put(CHANNEL + "/LATEST/archive/SHA256SUMS", (tmp_path / "SHA256SUMS").read_bytes())
        if sig:
            sh("openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(keys / key), "-in", str(tmp_path / "SHA256SUMS"),
               "-out", str(tmp_path / "SHA256SUMS.sig"))
            fake_service.put(CHANNEL + "/LATEST/archive/SHA256SUMS.sig", (tmp_path / "SHA256SUMS.sig").read_bytes())

    def upgrade(*flags, input=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
        args = [str(exe), "--address", fake_service.url("/"), *flags, "upgrade"]
        kwargs = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
        return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120, **kwargs)

    old = exe.read_bytes()
    return {"inst": inst, "exe": exe, "old": old, "new": new_exe, "publish": publish, "upgrade": upgrade}


INSTALLED = ["7z.so", "libdrevko.so", "vestoria-cli", "vestoria-cli-update-keys.pem"]


def listing(folder):
    # The 7-Zip libraries' lock file is the install's own.
    return sorted(n for n in os.listdir(folder) if not n.startswith(".trund"))


def untouched(s):
    return s["exe"].read_bytes() == s["old"] and listing(s["inst"]) == INSTALLED


def test_signed_release_is_swapped_in_and_runs(setup):
    s = setup
    s["publish"]()
    p = s["upgrade"]("--assume-yes")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Upgraded vestoria-cli from 1.0.6 (stable) to 1.0.7 (stable). Have a nice day!" in p.stdout
    assert s["exe"].read_bytes() == s["new"]
    assert (s["inst"] / "notes" / "README.txt").read_text() == "hello\n"
    assert listing(s["inst"]) == sorted(INSTALLED + ["blocker.bin", "notes"])
    assert os.access(s["exe"], os.X_OK)
    v = subprocess.run([str(s["exe"]), "-V"], capture_output=True, text=True)
    assert v.returncode == 0 and "1.0.6" in v.stdout + v.stderr


@pytest.mark.parametrize("case,want", [
    ("flipped", "cannot verify upgrade: vestoria-cli: digest mismatch"),
    ("no-sums", "cannot verify upgrade: HTTP 404"),
    ("no-sig", "cannot verify upgrade: HTTP 404"),
    ("other-key", "cannot verify upgrade: the digest list's signature does not verify"),
    ("no-keys", "cannot verify upgrade: reading the update keys"),
])
def test_unverified_release_changes_nothing(setup, tmp_path, case, want):
    s = setup
    archive = None
    if case == "flipped":
        # A well-formed archive whose executable lost one bit after signing.
        rel = tmp_path / "release"
        data = bytearray((rel / "vestoria-cli").read_bytes())
        data[len(data) // 2] ^= 0x01
        (rel / "vestoria-cli").write_bytes(bytes(data))
        sh("zip", "-q", "-X", str(tmp_path / "flipped.zip"), "vestoria-cli", "notes/README.txt", "blocker.bin",
           cwd=rel)
        archive = (tmp_path / "flipped.zip").read_bytes()
    if case == "no-keys":
        os.remove(s["inst"] / "vestoria-cli-update-keys.pem")
    s["publish"](archive=archive, sums=case != "no-sums", sig=case != "no-sig",
                 key="other.pem" if case == "other-key" else "key.pem")
    p = s["upgrade"]("--assume-yes")
    assert p.returncode == 1, p.stdout + p.stderr
    assert want in p.stdout + p.stderr
    if case == "no-keys":
        assert listing(s["inst"]) == ["7z.so", "libdrevko.so", "vestoria-cli"]
        assert s["exe"].read_bytes() == s["old"]
    else:
        assert untouched(s)


def test_failed_swap_is_rolled_back(setup):
    s = setup
    # The third entry cannot take its place: a folder stands there, and its
    # backup name is taken too.
    for d in ("blocker.bin", "blocker.bin.old"):
        (s["inst"] / d).mkdir()
        (s["inst"] / d / "keep").write_text("x")
    s["publish"]()
    p = s["upgrade"]("--assume-yes")
    assert p.returncode == 1
    assert "Self-upgrade failed" in p.stdout + p.stderr
    assert s["exe"].read_bytes() == s["old"]
    # The added file has no backup to restore: it stays.
    assert (s["inst"] / "notes" / "README.txt").exists()
    assert not (s["inst"] / "vestoria-cli.old").exists()
    assert not (s["inst"] / ".vestoria-cli-self-upgrade").exists()


def test_up_to_date_declined_and_quiet(setup, fake_service):
    s = setup
    s["publish"](latest=" v1.0.6\r\n")
    p = s["upgrade"]()
    assert p.returncode == 0 and "Your vestoria-cli is up-to-date. Have a nice day!" in p.stdout

    s["publish"]()
    p = s["upgrade"](input="n\n")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Okay, not upgrading. Bye!" in p.stdout
    assert untouched(s)

    before = len(fake_service.requests)
    p = s["upgrade"]("--quiet")
    assert p.returncode == 0 and untouched(s)
    assert len(fake_service.requests) == before
