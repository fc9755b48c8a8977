"""End-to-end tests of the zip inspection commands: mkprotozip and auditzip,
checked against unzip and python's zipfile."""

import struct
import subprocess
import warnings
import zipfile

CONTENTS = {
    "store-item": (zipfile.ZIP_STORED, b"I'm a stored file"),
    "deflate-item": (zipfile.ZIP_DEFLATED, b"I'm a deflated file"),
    "lzma-item": (14, b"I'm an LZMA-compressed file"),
}


def test_mkprotozip_rfc_is_read_by_real_tools(run, tmp_path):
    out = tmp_path / "p.zip"
    out.write_bytes(b"old content that is longer than nothing" * 100)  # overwritten
    r = run("mkprotozip", "--rfc", str(out))
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    with zipfile.ZipFile(out) as z:
        assert [i.filename for i in z.infolist()] == ["store-item", "deflate-item"]
        for i in z.infolist():
            method, data = CONTENTS[i.filename]
            assert i.compress_type == method
            assert z.read(i) == data
    t = subprocess.run(["unzip", "-t", str(out)], capture_output=True, text=True)
    assert t.returncode == 0 and "No errors detected" in t.stdout


def test_mkprotozip_lzma_entry_layout_and_audit(run, tmp_path):
    out = tmp_path / "p.zip"
    r = run("mkprotozip", str(out))
    assert r.returncode == 0, r.stderr
    with zipfile.ZipFile(out) as z:
        infos = z.infolist()
        assert [i.filename for i in infos] == ["store-item", "deflate-item", "lzma-item"]
        lz = infos[2]
        assert lz.compress_type == 14 and lz.file_size == 27
    raw = out.read_bytes()
    off = lz.header_offset
    name_len, extra_len = struct.unpack("<HH", raw[off + 26:off + 30])
    body = raw[off + 30 + name_len + extra_len:]
    assert body[:4] == b"\x09\x14\x05\x00"
    # 7z decodes method 14 itself: the entry round-trips through another
    # reader (which notes that the end-marker flag is not set).
    x = subprocess.run(["7z", "x", "-so", str(out), "lzma-item"], capture_output=True)
    assert x.stdout == CONTENTS["lzma-item"][1]

    a = run("auditzip", str(out))
    assert a.returncode == 0, a.stdout + a.stderr
    for line in (" → 1 STORE entries", " → 1 DEFLATE entries", " → 1 LZMA entries", "Everything checks out!",
                 "Using tovikio/tessel zip implementation"):
        assert line in a.stdout
    # The standard reader has no LZMA.
    u = run("auditzip", "--upstream", str(out))
    assert u.returncode == 1
    assert "zip: unsupported compression algorithm" in u.stdout + u.stderr


def test_auditzip_empty_archive(run, tmp_path):
    p = tmp_path / "e.zip"
    zipfile.ZipFile(p, "w").close()
    r = run("auditzip", str(p))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Comment: ()" in r.stdout
    assert " → Sum (uncompressed): 0 B (0 bytes)" in r.stdout
    assert "Entries: \n" in r.stdout
    assert "Everything checks out!" in r.stdout


def test_auditzip_duplicates_and_legacy_names(run, tmp_path):
    p = tmp_path / "d.zip"
    with zipfile.ZipFile(p, "w") as z, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        z.writestr("a.txt", b"one")
        z.writestr("a.txt", b"two")
    r = run("auditzip", str(p))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Duplicate path (a.txt) at indices (1) and (0)" in r.stdout + r.stderr

    class Raw(zipfile.ZipInfo):
        __slots__ = ("raw",)

        def _encodeFilenameFlags(self):
            return self.raw, 0

    p2 = tmp_path / "n.zip"
    with zipfile.ZipFile(p2, "w") as z:
        zi = Raw("x")
        zi.raw = "caf\u00e9.txt".encode("cp437")
        z.writestr(zi, b"data")
    r = run("auditzip", str(p2))
    assert r.returncode == 1
    assert "Entry has non-ASCII characters but isn't encoded as utf-8" in r.stdout
    assert "Found 1 errors in zip file" in r.stdout + r.stderr


def test_auditzip_checksum_and_growth(run, tmp_path):
    p = tmp_path / "c.zip"
    with zipfile.ZipFile(p, "w", zipfile.ZIP_STORED) as z:
        z.writestr("s.txt", b"stored 100% content")
    raw = bytearray(p.read_bytes())
    i = raw.index(b"stored 100% content")
    raw[i] ^= 1
    p.write_bytes(bytes(raw))
    r = run("auditzip", str(p))
    assert r.returncode == 1
    assert "(s.txt): zip: checksum error" in r.stdout
    assert "that's suspicious" not in r.stdout + r.stderr

    g = tmp_path / "g.zip"
    with zipfile.ZipFile(g, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("r.bin", bytes(range(256)) * 1)  # grows when deflated
    r = run("auditzip", str(g))
    assert "Compressed size is larger than uncompressed, that's suspicious." in r.stdout + r.stderr


def test_auditzip_not_a_zip(run, tmp_path):
    p = tmp_path / "x.zip"
    p.write_bytes(b"this is no archive" * 10)
    r = run("auditzip", str(p))
    assert r.returncode == 1
    assert "zip: not a valid zip file" in r.stdout + r.stderr


def test_mkprotozip_without_the_lzma_program(run, tmp_path):
    out = tmp_path / "p.zip"
    r = run("mkprotozip", str(out), env={"PATH": str(tmp_path / "nowhere")})
    assert r.returncode == 1
    assert "lzma" in r.stdout + r.stderr
    # Without LZMA the archive is finished.
    r = run("mkprotozip", "--rfc", str(out), env={"PATH": str(tmp_path / "nowhere")})
    assert r.returncode == 0, r.stderr
    assert zipfile.ZipFile(out).namelist() == ["store-item", "deflate-item"]


def test_auditzip_corrupt_deflate_entry_is_listed(run, tmp_path):
    p = tmp_path / "z.zip"
    with zipfile.ZipFile(p, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("bad.txt", b"some text that deflates " * 200)
        z.writestr("good.txt", b"fine")
    raw = bytearray(p.read_bytes())
    info = zipfile.ZipFile(p).getinfo("bad.txt")
    start = info.header_offset + 30 + len("bad.txt")
    for k in range(2, 12):
        raw[start + k] ^= 0x5A
    p.write_bytes(bytes(raw))
    r = run("auditzip", str(p))
    assert r.returncode == 1
    assert "(bad.txt): " in r.stdout
    assert "Found 1 errors in zip file" in r.stdout + r.stderr


def test_auditzip_reports_entries_that_share_their_bytes(run, tmp_path):
    from test_archive_damage import shared_bytes_zip
    archive = tmp_path / "shared.zip"
    archive.write_bytes(shared_bytes_zip(records=5))
    t = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True)
    assert t.returncode != 0 and "overlapped components" in t.stdout + t.stderr
    for flags in ([], ["--upstream"]):
        a = run("auditzip", *flags, str(archive))
        out = a.stdout + a.stderr
        assert a.returncode == 1, out
        assert "Everything checks out!" not in out
        assert "Found 4 errors in zip file" in out, out
        for i in range(1, 5):
            assert (f" ✖ (f00{i}): starts at offset 0, inside entry (f000): overlapped components "
                    "(possible zip bomb)") in out, out
