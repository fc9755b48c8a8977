"""End-to-end tests of the extraction commands on archives that lie, are cut
short or hold what a folder cannot: extract, unzip, untar and unsz, checked
against the standard tools where they have an answer."""

import os
import random
import re
import resource
import struct
import subprocess
import tarfile
import zipfile
import zlib

import pytest
from helpers import results

# Files may not grow past this: a write beyond it would end the run with
# SIGXFSZ, so the test sees the bytes written without timing anything.
FILE_LIMIT = 16 << 20


def raw_zip(entries):
    """A zip of (name, method, payload, declared size) entries, CRC 0, sizes as declared."""
    out = b""
    central = b""
    for name, method, payload, size in entries:
        nb = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, 0, len(payload), size, len(nb), 0)
        out += nb + payload
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, 0, len(payload), size,
                               len(nb), 0, 0, 0, 0, 0, offset) + nb
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return out + central + end


def zeros_deflate(mib):
    """Raw deflate of `mib` MiB of zeros, about 1 KiB per MiB: after a full
    flush every MiB compresses to the same bytes, so they are repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    first = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    second = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    third = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    assert second == third
    tail = c.flush()
    assert zlib.decompressobj(-15).decompress(first + second * 3 + tail) == bytes(4 << 20)
    return first + second * (mib - 1) + tail


def run_limited(cli_path, tmp_path, *args):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
    return subprocess.run([cli_path, *args], env=env, capture_output=True, text=True, timeout=120,
                          preexec_fn=limit, stdin=subprocess.DEVNULL)


def disk_files(root):
    """{relative path: (size, bytes on disk)} of the files below root."""
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            st = os.lstat(os.path.join(dirpath, name))
            out[os.path.relpath(os.path.join(dirpath, name), root)] = (st.st_size, st.st_blocks * 512)
    return out


@pytest.fixture(scope="module")
def bomb():
    # 1,000 bytes declared, 2 GiB inflated, about 2 MiB of deflate.
    return raw_zip([("bomb.bin", 8, zeros_deflate(2048), 1000)])


@pytest.mark.parametrize("command", ["extract", "unzip"])
def test_zip_entry_larger_than_declared_stops_at_its_size(cli_path, tmp_path, bomb, command):
    archive = tmp_path / "bomb.zip"
    archive.write_bytes(bomb)
    dest = tmp_path / "out"
    p = run_limited(cli_path, tmp_path, command, "-d", str(dest), str(archive))
    assert p.returncode == 1, (p.returncode, p.stdout + p.stderr)
    assert "entry bomb.bin is larger than its header says (1000 bytes)" in p.stdout + p.stderr
    assert disk_files(dest) == {}, "the partial entry is removed"


@pytest.mark.parametrize("command", ["extract", "unzip"])
def test_zip_entries_declaring_more_than_they_hold_reserve_nothing(cli_path, tmp_path, command):
    # Five entries of "300 MiB" in a few hundred bytes.
    hi = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = hi.compress(b"hi") + hi.flush()
    raw = raw_zip([(f"f{i}", 8, payload, 300 << 20) for i in range(5)])
    assert len(raw) <= 531
    archive = tmp_path / "liar.zip"
    archive.write_bytes(raw)
    dest = tmp_path / "out"
    p = run_limited(cli_path, tmp_path, command, "-d", str(dest), str(archive))
    assert p.returncode == 1, (p.returncode, p.stdout + p.stderr)
    # unzip's workers take the entries in parallel: whichever fails first is named.
    failed = re.search(r"\b(f[0-4]): unexpected EOF", p.stdout + p.stderr)
    assert failed, p.stdout + p.stderr
    files = disk_files(dest)
    assert failed.group(1) not in files, "the entry that failed is removed"
    # What stays is at most what the archive's bytes could have held.
    assert all(size <= len(payload) * 1032 and used <= 64 << 10 for size, used in files.values()), files


def six_entry_zip(tmp_path):
    archive = tmp_path / "six.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(6):
            z.writestr(f"dir/file-{i}.txt", f"content of file {i}\n" * (20 + 40 * i))
    return archive.read_bytes()


def test_unsz_fails_on_cut_and_damaged_zips_as_7z_does(run, tmp_path):
    whole = six_entry_zip(tmp_path)
    cut = tmp_path / "cut.zip"
    for size in sorted({106, *range(1, len(whole), 23)}):
        cut.write_bytes(whole[:size])
        want = subprocess.run(["7z", "x", "-bd", "-y", f"-o{tmp_path / 'want'}", str(cut)],
                              capture_output=True, text=True)
        p = run("unsz", "-d", str(tmp_path / f"got{size}"), str(cut))
        out = p.stdout + p.stderr
        if want.returncode != 0:
            assert p.returncode == 1, (size, out)
        assert "Unknown 7-zip error" not in out, (size, out)
        if size == 106:
            assert p.returncode == 1 and "Unexpected end of archive" in out, out

    # A changed byte of a stored entry: the library's own reason.
    stored = tmp_path / "stored.zip"
    with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", b"payload that will be changed")
    raw = bytearray(stored.read_bytes())
    raw[raw.index(b"payload")] ^= 0x20
    stored.write_bytes(bytes(raw))
    p = run("unsz", "-d", str(tmp_path / "crc"), str(stored))
    assert p.returncode == 1 and "CRC error" in p.stdout + p.stderr, p.stdout + p.stderr


def links_tar(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_text("the bytes of a")
    os.link(src / "a", src / "b")
    os.mkfifo(src / "fifo")
    archive = tmp_path / "links.tar"
    subprocess.run(["tar", "-cf", str(archive), "-C", str(src), "a", "b", "fifo"], check=True)
    return archive


@pytest.mark.parametrize("command", ["unsz", "untar", "extract"])
def test_hard_links_are_made_and_fifos_skipped(run, tmp_path, command):
    archive = links_tar(tmp_path)
    dest = tmp_path / "out"
    p = run(command, "-d", str(dest), str(archive))
    assert p.returncode == 0, p.stdout + p.stderr
    assert (dest / "a").read_text() == "the bytes of a"
    assert (dest / "b").read_text() == "the bytes of a"
    assert not os.path.lexists(dest / "fifo")
    assert "Skipping fifo" in p.stdout + p.stderr


def test_untar_refuses_a_file_as_its_folder(run, tmp_path):
    archive = links_tar(tmp_path)
    target = tmp_path / "f"
    target.write_text("mine")
    p = run("untar", "-d", str(target), str(archive))
    assert p.returncode == 1
    assert f"mkdir {target}: not a directory" in p.stdout + p.stderr
    assert target.read_text() == "mine"


@pytest.mark.parametrize("index", ["9223372036854775807", "999999999999", "3"])
def test_unzip_resume_index_beyond_the_archive(run, tmp_path, index):
    archive = tmp_path / "t.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for name in ("a", "b", "c"):
            z.writestr(name, name)
    resume = tmp_path / "resume"
    resume.write_text(index)
    dest = tmp_path / "out"
    p = run("--json", "unzip", "--resume-file", str(resume), "-d", str(dest), str(archive))
    assert p.returncode == 1, p.stdout + p.stderr
    out = p.stdout + p.stderr
    assert f"resume file {resume} holds entry index {index}, but the archive has 3 entries" in out, out
    assert "bad_alloc" not in out
    assert results(p) == []
    assert not any(dest.glob("*")) if dest.exists() else True
    assert resume.read_text() == index


@pytest.mark.parametrize("tool,ext", [(["xz", "-k"], ".xz"), (["gzip", "-k", "-n"], ".gz"), (["bzip2", "-k"], ".bz2")])
def test_unsz_names_the_item_of_a_compressed_stream(run, tmp_path, tool, ext):
    src = tmp_path / "src"
    src.mkdir()
    (src / "x.txt").write_text("inside the tar\n" * 100)
    plain = tmp_path / "a.tar"
    subprocess.run(["tar", "-cf", str(plain), "-C", str(src), "x.txt"], check=True)
    subprocess.run([*tool, str(plain)], check=True)
    dest = tmp_path / "out"
    p = run("unsz", "-d", str(dest), str(tmp_path / ("a.tar" + ext)))
    assert p.returncode == 0, p.stdout + p.stderr
    assert os.listdir(dest) == ["a.tar"]
    assert (dest / "a.tar").read_bytes() == plain.read_bytes()


def test_unsz_still_refuses_an_item_naming_the_destination(run, tmp_path):
    archive = tmp_path / "dot.tar"
    with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo(".")
        info.size = 1
        t.addfile(info, fileobj=__import__("io").BytesIO(b"x"))
    p = run("unsz", "-d", str(tmp_path / "out"), str(archive))
    assert p.returncode == 1
    assert "refusing to replace the destination folder itself" in p.stdout + p.stderr


def shared_bytes_zip(records=20, mib=4):
    """One deflated local entry of `mib` MiB of zeros and `records` central
    records that all point at it: a few KB declaring records x mib MiB."""
    packed = zeros_deflate(mib)
    crc = zlib.crc32(bytes(mib << 20))
    size = mib << 20
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(packed), size, 1, 0) + b"a" + packed
    central = b""
    for i in range(records):
        name = b"f%03d" % i
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(packed), size,
                               len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, records, records, len(central), len(local), 0)
    return local + central + end


def local_over_next_zip():
    """Entry a's local extra field holds entry b: the central records do not
    overlap, the bytes a's local header claims do."""
    def local(name, data, size, extra_len=0):
        return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, 0, size, size, len(name),
                           extra_len) + name + data

    def central(name, data, offset):
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, zlib.crc32(data), len(data),
                           len(data), len(name), 0, 0, 0, 0, 0, offset) + name

    inner = local(b"b", b"hello", 5)
    # a's one byte comes after its "extra field", which is b.
    locals_ = local(b"a", b"", 1, extra_len=len(inner)) + inner + b"x"
    cd = central(b"a", b"x", 0) + central(b"b", b"hello", 31)
    return locals_ + cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(cd), len(locals_), 0)


@pytest.mark.parametrize("command", ["extract", "unsz", "unzip"])
@pytest.mark.parametrize("case", ["shared", "local over next"])
def test_zip_entries_sharing_their_bytes_are_refused_as_unzip_does(cli_path, tmp_path, command, case):
    archive = tmp_path / "shared.zip"
    archive.write_bytes(shared_bytes_zip() if case == "shared" else local_over_next_zip())
    assert archive.stat().st_size < 6000
    want = subprocess.run(["unzip", "-o", "-d", str(tmp_path / "want"), str(archive)], capture_output=True, text=True)
    assert want.returncode != 0 and "overlapped components" in want.stdout + want.stderr, want
    dest = tmp_path / "out"
    p = run_limited(cli_path, tmp_path, command, "-d", str(dest), str(archive))
    out = p.stdout + p.stderr
    assert p.returncode == 1, (p.returncode, out)
    if case == "shared":
        assert ("zip: entries f000 and f001 overlap at offset 0: "
                "invalid zip file with overlapped components (possible zip bomb)") in out, out
        assert disk_files(dest) == {} if dest.exists() else True
    else:
        assert ("zip: entry a overlaps entry b at offset 31: "
                "invalid zip file with overlapped components (possible zip bomb)") in out, out
        assert "a" not in (disk_files(dest) if dest.exists() else {})


def in_small_disk(cli_path, tmp_path, size, *args):
    """Runs the executable in a mount namespace of its own whose tmp_path/mnt
    is a tmpfs of `size`; what it leaves there is copied to tmp_path/left."""
    mnt, left = tmp_path / "mnt", tmp_path / "left"
    mnt.mkdir()
    left.mkdir()
    script = 'mount -t tmpfs -o size="$1" tmpfs "$2" || exit 99; m="$2"; l="$3"; shift 3; ' \
             '"$@"; rc=$?; cp -a "$m"/. "$l"/; exit $rc'
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
    p = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", size, str(mnt), str(left), cli_path, *args],
                       env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if p.returncode == 99:
        pytest.skip("no mount namespace for a small tmpfs: " + p.stderr)
    return p


@pytest.mark.parametrize("command", ["extract", "unsz"])
def test_reservations_never_fill_the_disk_and_go_when_extraction_fails(cli_path, tmp_path, command):
    # Three honest 3 MiB entries for an 8 MiB disk: the third cannot fit.
    contents = {f"f{i}": b"".join(b"line %d of entry %d\n" % (n, i) for n in range(200_000))[:3 << 20]
                for i in range(3)}
    archive = tmp_path / "three.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in contents.items():
            z.writestr(name, data)
    p = in_small_disk(cli_path, tmp_path, "8m", command, "-d", str(tmp_path / "mnt" / "out"), str(archive))
    assert p.returncode == 1, p.stdout + p.stderr
    assert "no space left on device" in (p.stdout + p.stderr).lower(), p.stdout + p.stderr
    left = tmp_path / "left" / "out"
    files = sorted(os.listdir(left)) if left.exists() else []
    assert files, p.stdout + p.stderr
    # Whatever is left was written from the archive, never reserved zeros.
    for name in files:
        data = (left / name).read_bytes()
        assert contents[name].startswith(data), (name, len(data))


def random_tar_gz(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "rand.bin").write_bytes(random.Random(5).randbytes(300_000))
    (src / "notes.txt").write_text("a few words\n" * 1000)
    plain = subprocess.run(["tar", "-C", str(src), "-cf", "-", "rand.bin", "notes.txt"], check=True,
                           capture_output=True).stdout
    return subprocess.run(["gzip", "-n", "-6"], input=plain, check=True, capture_output=True).stdout


def gzip_damages(whole):
    """(name, damaged bytes) that `gzip -t` refuses: an edit of a stored
    block (random bytes are stored as they are), and single bit flips past
    the 10-byte header."""
    rand = random.Random(5).randbytes(300_000)
    at = whole.index(rand[150_000:150_064])
    edit = bytearray(whole)
    edit[at + 7] ^= 0x20
    out = [("stored edit", bytes(edit))]
    rng = random.Random(37)
    while len(out) < 5:
        flipped = bytearray(whole)
        pos = rng.randrange(10, len(whole))
        flipped[pos] ^= 1 << rng.randrange(8)
        if subprocess.run(["gzip", "-t"], input=bytes(flipped), capture_output=True).returncode != 0:
            out.append((f"bit flip at {pos}", bytes(flipped)))
    return out


def test_tar_gz_is_read_to_its_trailer(run, tmp_path):
    whole = random_tar_gz(tmp_path)
    good = tmp_path / "good.tar.gz"
    good.write_bytes(whole)
    p = run("extract", "-d", str(tmp_path / "good"), str(good))
    assert p.returncode == 0, p.stdout + p.stderr
    for name, damaged in gzip_damages(whole):
        assert subprocess.run(["gzip", "-t"], input=damaged, capture_output=True).returncode != 0, name
        bad = tmp_path / "bad.tar.gz"
        bad.write_bytes(damaged)
        p = run("extract", "-d", str(tmp_path / "bad"), str(bad))
        assert p.returncode == 1, (name, p.stdout + p.stderr)
        if name == "stored edit":
            assert "gzip: invalid checksum" in p.stdout + p.stderr, p.stdout + p.stderr
