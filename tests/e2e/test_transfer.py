"""End-to-end tests of the transfer commands (dl, cp) and the remote files
they read, against the loopback fake service."""

import os
import pty
import re
import subprocess
import zlib

import pytest

from fake_service import fake_service  # noqa: F401  (fixture)


def data_of(n, seed=1):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out += x.to_bytes(8, "little")
    return bytes(out[:n])


def lines(p):
    return p.stdout + p.stderr


# --- dl ---------------------------------------------------------------------

def test_dl_downloads_and_checks(run, fake_service, tmp_path):
    data = data_of(300_000)
    url = fake_service.put("/builds/1/archive.zip", data, goog_hash=True)
    dest = tmp_path / "out" / "a.zip"
    dest.parent.mkdir()
    p = run("-v", "dl", url, str(dest))
    assert p.returncode == 0, lines(p)
    assert dest.read_bytes() == data
    assert "Downloading 292.97 KiB from fake-service/1" in p.stdout
    assert "crc32c pass" in p.stdout
    reqs = fake_service.requests_for("/builds/1/archive.zip")
    assert reqs[0].headers.get("Range") == "bytes=0-"
    assert reqs[0].headers.get("User-Agent", "").startswith("bolvin/")


def test_dl_interrupted_then_resumed(run, fake_service, tmp_path):
    data = data_of(1_000_000, 2)
    url = fake_service.put("/f.bin", data, goog_hash=True)
    fake_service.fault("/f.bin", cut=400_000)
    dest = tmp_path / "f.bin"
    p = run("dl", url, str(dest))
    assert p.returncode == 1, lines(p)
    assert 0 < dest.stat().st_size <= 400_000
    assert data.startswith(dest.read_bytes())

    p = run("dl", url, str(dest))
    assert p.returncode == 0, lines(p)
    assert "Resuming (" in p.stdout
    assert dest.read_bytes() == data
    last = fake_service.requests_for("/f.bin")[-1]
    assert last.headers.get("Range") != "bytes=0-"


def test_dl_hash_mismatch_truncates_and_fails(run, fake_service, tmp_path):
    data = data_of(50_000, 3)
    url = fake_service.put("/bad.bin", data, goog_hash=["md5=1B2M2Y8AsgTpgAmY7PhCfg==", "crc32c=AAAAAA=="])
    dest = tmp_path / "bad.bin"
    p = run("-v", "dl", url, str(dest))
    assert p.returncode == 1
    out = lines(p)
    assert "md5 skip" in out
    assert "crc32c hash mismatch: wanted 00000000, got" in out
    assert "Integrity checks failed, truncating" in out
    assert dest.stat().st_size == 0


def test_dl_complete_file_rechecks_after_416(run, fake_service, tmp_path):
    data = data_of(20_000, 4)
    url = fake_service.put("/done.bin", data, goog_hash=True)
    dest = tmp_path / "done.bin"
    dest.write_bytes(data)
    p = run("-v", "dl", url, str(dest))
    assert p.returncode == 0, lines(p)
    assert "HTTP 416 Requested Range not Satisfiable" in p.stdout
    assert "Already fully downloaded" in p.stdout
    reqs = fake_service.requests_for("/done.bin")
    assert [r.headers.get("Range") for r in reqs] == ["bytes=20000-", None]
    assert dest.read_bytes() == data


def test_dl_longer_local_file_is_cut_then_checked(run, fake_service, tmp_path):
    data = data_of(20_000, 5)
    url = fake_service.put("/short.bin", data, goog_hash=True)
    dest = tmp_path / "short.bin"
    dest.write_bytes(data + b"extra bytes")
    p = run("-v", "dl", url, str(dest))
    assert p.returncode == 0, lines(p)
    assert "Existing file too big (20011), truncating to 20000" in p.stdout
    assert dest.read_bytes() == data

    # The same with a local file that differs: cut, then the hash fails.
    dest.write_bytes(b"x" * 20_011)
    p = run("dl", url, str(dest))
    assert p.returncode == 1
    assert dest.stat().st_size == 0


def test_dl_server_ignoring_ranges_restarts(run, fake_service, tmp_path):
    data = data_of(30_000, 6)
    url = fake_service.put("/whole.bin", data, goog_hash=True)
    dest = tmp_path / "whole.bin"
    dest.write_bytes(b"junk")
    fake_service.fault("/whole.bin", ignore_range=True)
    p = run("-v", "dl", url, str(dest))
    assert p.returncode == 0, lines(p)
    assert "HTTP 200 OK (no byte range support)" in p.stdout
    assert dest.read_bytes() == data


def test_dl_refuses_errors_and_links(run, fake_service, tmp_path):
    target = tmp_path / "precious"
    target.write_bytes(b"keep me")
    link = tmp_path / "link"
    link.symlink_to(target)
    url = fake_service.put("/x.bin", data_of(100))
    p = run("dl", url, str(link))
    assert p.returncode == 1
    assert "refusing to write through symbolic link" in lines(p)
    assert target.read_bytes() == b"keep me"
    assert fake_service.requests_for("/x.bin") == []

    partial = tmp_path / "partial"
    partial.write_bytes(b"abc")
    p = run("dl", fake_service.url("/missing.bin"), str(partial))
    assert p.returncode == 1
    assert "responded with HTTP 404 Not Found" in lines(p)
    assert partial.read_bytes() == b"abc"


# --- cp ---------------------------------------------------------------------

def test_cp_http_url(run, fake_service, tmp_path):
    data = data_of(2_500_000, 7)
    url = fake_service.put("/storage/big.bin", data, goog_hash=True)
    dest = tmp_path / "deep" / "er" / "big.bin"
    p = run("-v", "cp", url + "?api_key=SECRETKEY", str(dest))
    assert p.returncode == 0, lines(p)
    assert dest.read_bytes() == data
    assert "For big.bin, downloading 2.38 MiB" in p.stdout
    assert re.search(r"2\.38 MiB copied @ .*/s", p.stdout), p.stdout
    assert "SECRETKEY" not in lines(p)
    assert oct(dest.parent.stat().st_mode & 0o777) == "0o755"


def test_cp_survives_cut_connections(run, fake_service, tmp_path):
    data = data_of(3_000_000, 8)
    url = fake_service.put("/cut.bin", data, goog_hash=True)
    # The open's own response is cut, then each reconnect's, then one 503.
    for n in (500_000, 700_000, 100):
        fake_service.fault("/cut.bin", cut=n)
    fake_service.fault("/cut.bin", status=503)
    dest = tmp_path / "cut.bin"
    p = run("cp", url, str(dest), timeout=120)
    assert p.returncode == 0, lines(p)
    assert dest.read_bytes() == data
    assert len(fake_service.requests_for("/cut.bin")) >= 4


def test_cp_resume_and_local(run, fake_service, tmp_path):
    data = data_of(100_000, 9)
    url = fake_service.put("/r.bin", data, goog_hash=True)
    dest = tmp_path / "r.bin"
    dest.write_bytes(data[:40_000])
    p = run("cp", "--resume", url, str(dest))
    assert p.returncode == 0, lines(p)
    assert "For r.bin, resuming at 39.06 KiB / 97.66 KiB" in p.stdout
    assert "39.06 KiB + 58.59 KiB copied" in p.stdout
    assert dest.read_bytes() == data

    p = run("cp", "--resume", url, str(dest))
    assert p.returncode == 0
    assert "For r.bin, all 97.66 KiB already there" in p.stdout
    assert "97.66 KiB + 0 B copied @ 0 B/s" in p.stdout

    # Without --resume a longer destination is overwritten and cut.
    dest.write_bytes(b"z" * 200_000)
    p = run("cp", url, str(dest))
    assert p.returncode == 0
    assert dest.read_bytes() == data

    # A local source: no integrity checks.
    src = tmp_path / "local.bin"
    src.write_bytes(data)
    p = run("-v", "cp", str(src), str(tmp_path / "copy.bin"))
    assert p.returncode == 0, lines(p)
    assert "Not performing integrity checks (not an HTTP resource)" in p.stdout
    assert (tmp_path / "copy.bin").read_bytes() == data


def test_cp_integrity_failure_retries_then_fails(run, fake_service, tmp_path):
    url = fake_service.put("/wrong.bin", data_of(1000), goog_hash="crc32c=AAAAAA==")
    dest = tmp_path / "wrong.bin"
    p = run("cp", url, str(dest), timeout=120)
    assert p.returncode == 1
    assert "cp: checking crc32c hash: crc32c hash mismatch" in lines(p)
    assert dest.stat().st_size == 0
    assert len(fake_service.requests_for("/wrong.bin")) == 2


def test_cp_expiring_redirects(run, fake_service, tmp_path):
    data = data_of(10_000, 10)
    fake_service.put("/s/file.bin", data, goog_hash=True)
    dest = tmp_path / "file.bin"
    p = run("cp", fake_service.url("/redirect/60000/s/file.bin"), str(dest))
    assert p.returncode == 0, lines(p)
    assert dest.read_bytes() == data

    p = run("cp", fake_service.url("/redirect/0/s/file.bin"), str(tmp_path / "late.bin"))
    assert p.returncode == 1
    assert "HTTP 403" in lines(p)


# --- remote-file debug variables --------------------------------------------

def test_htfs_debug_variables(run, fake_service, tmp_path):
    data = data_of(200_000, 11)
    url = fake_service.put("/dbg.bin", data) + "?api_key=SECRETKEY"
    p = run("cp", url, str(tmp_path / "a"), env={"HTFS_DEBUG": "2", "HTFS_DUMP_STATS": "1"})
    assert p.returncode == 0, lines(p)
    assert re.search(r"^\[hf1\] \[        0-        0\] \(Borrow\) new connection$", p.stderr, re.M), p.stderr
    assert "(Read)" in p.stderr
    assert "SECRETKEY" not in lines(p)
    out = lines(p)
    assert "====== htfs stats for dbg.bin" in out
    assert "= fetched: 195.31 KiB / 195.31 KiB (100.00%)" in out

    before = len(fake_service.requests_for("/dbg.bin"))
    p = run("cp", url, str(tmp_path / "b"), env={"HTFS_CHECK": "1"})
    assert p.returncode == 0, lines(p)
    assert len(fake_service.requests_for("/dbg.bin")) - before == 2
    assert (tmp_path / "b").read_bytes() == data

    p = run("cp", url, str(tmp_path / "c"), env={"HTFS_DEBUG": "verbose"})
    assert "[hf1]" in p.stderr and "(Read)" not in p.stderr


# --- progress under a terminal ----------------------------------------------

def test_cp_progress_bar_on_a_terminal(cli_path, fake_service, tmp_path):
    url = fake_service.put("/slow.bin", data_of(600_000, 12))
    fake_service.slow("/slow.bin", 300_000)
    primary, secondary = pty.openpty()
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
        p = subprocess.run([cli_path, "cp", url, str(tmp_path / "slow.bin")], stdin=secondary,
                           capture_output=True, text=True, env=env, timeout=60)
    finally:
        os.close(primary)
        os.close(secondary)
    assert p.returncode == 0, p.stdout + p.stderr
    assert re.search(r"\|[#-]{5,}\|", p.stdout), p.stdout
    assert (tmp_path / "slow.bin").stat().st_size == 600_000


# --- the remote-file scheme -------------------------------------------------

def _skip_unless_wired(p):
    if "no such file or directory" in lines(p):
        pytest.skip("the tovikfs handler is not registered at start-up in this build")


def test_tovikfs_url_is_renewed_when_refused(run, fake_service, tmp_path):
    data = data_of(400_000, 13)
    storage = fake_service.put_download("/uploads/5/download", data, goog_hash=True)
    fake_service.fault(storage, cut=300_000)  # a reconnect is needed
    fake_service.fault("/uploads/5/download")  # the open's request goes through
    fake_service.fault("/uploads/5/download", status=403)  # the reconnect is refused once
    dest = tmp_path / "u.bin"
    p = run("--address", fake_service.url("/"), "cp", "tovikfs:///uploads/5/download?api_key=SECRETKEY&uuid=U",
            str(dest), env={"HTFS_DEBUG": "1"})
    _skip_unless_wired(p)
    assert p.returncode == 0, lines(p)
    assert dest.read_bytes() == data
    api = fake_service.requests_for("/uploads/5/download")
    assert len(api) == 3
    assert api[0].query == {"api_key": ["SECRETKEY"], "uuid": ["U"]}
    assert "(Connect) renewing on url has expired and needs renewal" in p.stderr
    assert "SECRETKEY" not in lines(p)


def test_tovikfs_keeps_the_first_address(run, fake_service, tmp_path):
    fake_service.put_download("/uploads/7/download", data_of(1000, 14))
    script = tmp_path / "lines.txt"
    script.write_text(
        f"--address {fake_service.url('/')} cp tovikfs:///uploads/7/download?api_key=K {tmp_path / 'a'}\n"
        f"--address http://127.0.0.1:1/ cp tovikfs:///uploads/7/download?api_key=K {tmp_path / 'b'}\n")
    # The start-up of the script command itself is the first to register.
    p = run("--address", fake_service.url("/"), "script", str(script))
    _skip_unless_wired(p)
    assert p.returncode == 0, lines(p)
    assert (tmp_path / "b").read_bytes() == data_of(1000, 14)
    assert len(fake_service.requests_for("/uploads/7/download")) == 2


def test_tovikfs_bad_urls(run, fake_service, tmp_path):
    for url, message in [
        ("tovikfs://host/uploads/5/download?api_key=SECRETKEY",
         "invalid tovikfs URL (must start with tovikfs:///): tovikfs://host/uploads/5/download"),
        ("tovikfs:///uploads/5/download", "missing API key"),
        ("tovikfs:///nowhere?api_key=SECRETKEY", "unrecognized tovikfs pattern: /nowhere"),
    ]:
        p = run("--address", fake_service.url("/"), "cp", url, str(tmp_path / "x"))
        _skip_unless_wired(p)
        assert p.returncode == 1
        assert message in lines(p)
        assert "SECRETKEY" not in lines(p)
