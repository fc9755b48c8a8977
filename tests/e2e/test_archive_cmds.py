"""End-to-end tests of the archive commands unzip, untar and ditto, checked
against Info-ZIP zip/unzip, tar and cp."""

import hashlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import zipfile

import pytest
from helpers import address_sanitized, results, tree
from fake_service import fake_service  # noqa: F401

UMASK = 0o022
# The mode bits compared: what the umask leaves.
FILE_BITS = 0o7777 & ~UMASK


def make_source(root, seed=1, files=30, up_link=True):
    """A tree of nested folders, files of mixed sizes and modes, and links."""
    rnd = random.Random(seed)
    os.makedirs(root / "a" / "b" / "c")
    (root / "empty-dir").mkdir()
    modes = [0o644, 0o755, 0o600, 0o700, 0o640]
    for i in range(files):
        folder = ["", "a", "a/b", "a/b/c"][i % 4]
        p = root / folder / f"file-{i}.bin"
        size = rnd.choice([0, 1, 100, 4096, 70000, 300000])
        data = bytes(rnd.getrandbits(8) for _ in range(size // 4)) + b"text " * (size // 8)
        p.write_bytes(data)
        os.chmod(p, modes[i % len(modes)])
    (root / "space name é.txt").write_text("unicode name")
    os.symlink("file-0.bin", root / "rel-link")
    os.symlink("a/b", root / "dir-link")
    if up_link:  # 7z refuses links that climb, even when they stay inside
        os.symlink("../../file-1.bin", root / "a" / "b" / "up-link")
    os.symlink("dangling-target", root / "dangling")


def zip_tree(src, out, *extra):
    subprocess.run(["zip", "-q", "-r", "-y", *extra, str(out), "."], cwd=src, check=True)


def zip_name(info):
    """The entry's name as stored: Info-ZIP writes UTF-8 without the flag, which zipfile reads as cp437."""
    return info.filename if info.flag_bits & 0x800 else info.filename.encode("cp437").decode("utf-8")


def info_zip_unzip(archive, dest):
    subprocess.run(["unzip", "-q", str(archive), "-d", str(dest)], check=True)


@pytest.fixture(autouse=True)
def _umask():
    old = os.umask(UMASK)
    yield
    os.umask(old)


@pytest.mark.parametrize("concurrency,zip_flags", [("1", []), ("4", []), ("-1", ["-0"])])
def test_unzip_matches_info_zip(run, tmp_path, concurrency, zip_flags):
    src = tmp_path / "src"
    make_source(src)
    archive = tmp_path / "t.zip"
    zip_tree(src, archive, *zip_flags)
    info_zip_unzip(archive, tmp_path / "want")
    p = run("unzip", "--concurrency", concurrency, "--dir", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stdout + p.stderr
    assert tree(tmp_path / "got", FILE_BITS) == tree(tmp_path / "want", FILE_BITS)
    n_dirs = sum(1 for v in tree(src) if v[0] == "D")
    n_links = sum(1 for v in tree(src) if v[0] == "L")
    n_files = sum(1 for v in tree(src) if v[0] == "F")
    assert f"Extracted {n_dirs} dirs, {n_files} files, {n_links} symlinks" in p.stdout
    if concurrency != "-1":
        assert f"Using {concurrency} workers" in p.stdout


def test_unzip_json_entries_dry_run_and_flag_errors(run, tmp_path):
    src = tmp_path / "src"
    make_source(src, files=8)
    archive = tmp_path / "t.zip"
    zip_tree(src, archive)
    with zipfile.ZipFile(archive) as z:
        names = sorted(zip_name(i) for i in z.infolist() if not i.filename.endswith("/"))

    p = run("--json", "unzip", "-d", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stderr
    got = results(p)
    assert all(r["type"] == "entry" for r in got)
    assert sorted(r["path"] for r in got) == names
    human = run("unzip", "-d", str(tmp_path / "got2"), str(archive))
    assert results(human) == [] and '"result"' not in human.stdout

    dry = run("unzip", "--dry-run", "-d", str(tmp_path / "dry"), str(archive))
    assert dry.returncode == 0, dry.stderr
    assert not (tmp_path / "dry").exists()
    line = [l for l in dry.stdout.splitlines() if "Extracted" in l]
    assert line and line[0].split(",")[:3] == [l for l in human.stdout.splitlines() if "Extracted" in l][0].split(",")[:3]

    for args, message in [(["-d", "", str(archive)], "unzip: Dir must be specified"),
                          (["", ], "unzip: File must be specified"),
                          ([str(tmp_path / "missing.zip")], "unzipping: open")]:
        e = run("unzip", *args)
        assert e.returncode == 1 and message in e.stdout + e.stderr, (args, e.stdout + e.stderr)


def _hostile(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for name, data, link in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = ((0o120777 if link else 0o100644) << 16)
            z.writestr(info, data)


@pytest.mark.parametrize("entries", [
    [("../evil", b"x", False)],
    [("ok/../../evil", b"x", False)],
    [("l", b"..", True), ("l/evil", b"x", False)],
    [("l", b"/tmp", True), ("l/archive-cmds-evil", b"x", False)],
    [("a/..", b"/tmp", True)],
])
def test_unzip_refuses_hostile_entries(run, tmp_path, entries):
    archive = tmp_path / "h.zip"
    _hostile(archive, entries)
    dest = tmp_path / "dest"
    p = run("unzip", "-d", str(dest), str(archive))
    assert p.returncode == 1, p.stdout
    assert "unzipping: " in p.stdout + p.stderr
    assert not (tmp_path / "evil").exists()
    assert not os.path.exists("/tmp/archive-cmds-evil")
    assert dest.is_dir() and not dest.is_symlink()


def test_unzip_refuses_corrupt_entry(run, tmp_path):
    archive = tmp_path / "c.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        z.writestr("good", b"fine")
        z.writestr("bad", b"payload-to-corrupt")
    raw = bytearray(archive.read_bytes())
    raw[raw.index(b"payload-to-corrupt")] ^= 0x20
    archive.write_bytes(bytes(raw))
    p = run("--json", "unzip", "--resume-file", str(tmp_path / "resume"), "-d", str(tmp_path / "d"), str(archive))
    assert p.returncode == 1
    assert "zip: checksum error" in p.stdout + p.stderr
    assert "bad" not in [r["path"] for r in results(p)]
    assert not (tmp_path / "resume").exists()


def test_unzip_resume_file(run, tmp_path):
    src = tmp_path / "src"
    make_source(src, files=12)
    archive = tmp_path / "t.zip"
    zip_tree(src, archive)
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
    resume = tmp_path / "resume"
    resume.write_text("4")
    p = run("--json", "unzip", "-f", str(resume), "-d", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stderr
    assert "Resuming from file 4" in p.stdout
    for i, info in enumerate(infos):
        exists = os.path.lexists(tmp_path / "got" / zip_name(info).rstrip("/"))
        if i <= 4 and not info.filename.endswith("/"):
            assert not exists, zip_name(info)
        if i > 4:
            assert exists, zip_name(info)
    assert not resume.exists()

    resume.write_text("4\n")
    p = run("unzip", "-f", str(resume), "-d", str(tmp_path / "all"), str(archive))
    assert "Couldn't parse resume file" in p.stdout + p.stderr
    info_zip_unzip(archive, tmp_path / "want")
    assert tree(tmp_path / "all", FILE_BITS) == tree(tmp_path / "want", FILE_BITS)


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_unzip_resume_file_that_is_no_regular_file(run, tmp_path, kind):
    # A FIFO once blocked for good, /dev/zero was read until memory ran out;
    # now nothing is extracted and nothing stands in for it.
    src = tmp_path / "src"
    make_source(src, files=3)
    archive = tmp_path / "t.zip"
    zip_tree(src, archive)
    resume = tmp_path / "resume"
    if kind == "fifo":
        os.mkfifo(resume)
    else:
        resume.symlink_to("/dev/zero")
    p = run("unzip", "-f", str(resume), "-d", str(tmp_path / "got"), str(archive), timeout=30)
    assert p.returncode == 1, p.stdout + p.stderr
    assert f"reading resume file: {resume}: not a regular file" in p.stdout + p.stderr
    assert not (tmp_path / "got").exists() or os.listdir(tmp_path / "got") == []
    assert stat.S_ISFIFO(os.lstat(resume).st_mode) if kind == "fifo" else os.readlink(resume) == "/dev/zero"


def _wait_index(proc, resume, at_least):
    """The resume index once it reaches `at_least`; None when the process ended first."""
    while proc.poll() is None:
        try:
            text = resume.read_text()
        except FileNotFoundError:
            continue
        if text and int(text) >= at_least:
            return int(text)
    return None


def test_unzip_resume_after_sigkill(cli_path, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    rnd = random.Random(7)
    for i in range(3000):
        d = src / f"d{i % 17}"
        d.mkdir(exist_ok=True)
        (d / f"f{i}").write_bytes(rnd.randbytes(rnd.choice([10, 3000, 40000])))
    archive = tmp_path / "t.zip"
    zip_tree(src, archive)
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
    dest = tmp_path / "got"
    resume = tmp_path / "resume"
    args = [cli_path, "unzip", "--concurrency", "4", "-f", str(resume), "-d", str(dest), str(archive)]
    killed = 0
    for target in (300, 1200, 2400):
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        index = _wait_index(proc, resume, target)
        if index is None:
            break
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        killed += 1
        index = int(resume.read_text())
        # Everything up to the saved index is whole, whatever was in flight.
        for info in infos[:index + 1]:
            p = dest / info.filename
            if not info.filename.endswith("/"):
                assert (src / info.filename).read_bytes() == p.read_bytes(), info.filename
    assert killed > 0, "the extraction always ended before it could be interrupted"
    r = subprocess.run(args, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Resuming from file" in r.stdout
    assert not resume.exists()
    info_zip_unzip(archive, tmp_path / "want")
    assert tree(dest, FILE_BITS) == tree(tmp_path / "want", FILE_BITS)


@pytest.mark.parametrize("fmt", ["ustar", "gnu", "pax"])
def test_untar_matches_tar(run, tmp_path, fmt):
    src = tmp_path / "src"
    make_source(src, files=12)
    if fmt != "ustar":  # ustar cannot hold names this long
        long_dir = src / ("long-" * 30)
        long_dir.mkdir()
        (long_dir / ("name-" * 25 + ".txt")).write_text("long names")
    archive = tmp_path / "t.tar"
    subprocess.run(["tar", "-cf", str(archive), f"--format={fmt}", "-C", str(src), "."], check=True)
    (tmp_path / "want").mkdir()
    subprocess.run(["tar", "-xf", str(archive), "-C", str(tmp_path / "want")], check=True)
    p = run("untar", "-d", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stdout + p.stderr
    assert tree(tmp_path / "got", FILE_BITS) == tree(tmp_path / "want", FILE_BITS)
    assert f"Extracting {archive} to {tmp_path / 'got'}" in p.stdout
    t = tree(src)
    counts = [sum(1 for v in t if v[0] == k) for k in "DFL"]
    # tar lists the top folder "." too.
    assert "Extracted {} dirs, {} files, {} symlinks".format(counts[0] + 1, counts[1], counts[2]) in p.stdout


@pytest.mark.parametrize("cmd,flags", [
    ("untar", ["--format=posix"]),
    ("untar", ["--format=posix", "--sparse-version=0.1"]),
    ("extract", ["--format=posix"]),
    ("extract", ["--format=posix", "--sparse-version=0.0", "-z"]),
    ("extract", ["--format=gnu"]),
])
def test_sparse_files_keep_their_holes(run, tmp_path, cmd, flags):
    """A 10 KB archive of a 64 MiB sparse file extracts as tar -x
    makes it, on the disk of its data."""
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "big", "wb") as f:
        f.truncate(64 << 20)
        f.seek(20 << 20)
        f.write(b"data in the middle")
    archive = tmp_path / ("s.tgz" if "-z" in flags else "s.tar")
    subprocess.run(["tar", "--sparse", *flags, "-cf", str(archive), "-C", str(src), "big"], check=True)
    assert archive.stat().st_size < 64 << 10
    (tmp_path / "want").mkdir()
    subprocess.run(["tar", "-xf", str(archive), "-C", str(tmp_path / "want")], check=True)
    p = run(cmd, "-d", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stdout + p.stderr
    got = tmp_path / "got" / "big"
    assert got.stat().st_size == 64 << 20
    blocks = subprocess.run(["stat", "-c", "%b", str(got)], check=True, capture_output=True, text=True).stdout
    assert int(blocks) * 512 <= 64 << 10
    subprocess.run(["cmp", str(got), str(tmp_path / "want" / "big")], check=True)


def test_untar_hard_links_and_escapes(run, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_text("a")
    os.link(src / "a", src / "b")
    archive = tmp_path / "h.tar"
    subprocess.run(["tar", "-cf", str(archive), "-C", str(src), "a", "b"], check=True)
    p = run("untar", "-d", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stdout + p.stderr
    assert (tmp_path / "got" / "b").read_text() == "a"

    evil = tmp_path / "evil.tar"
    subprocess.run(["tar", "-cf", str(evil), "-P", "--transform", "s,^a,../evil,", "-C", str(src), "a"],
                   check=True)
    p = run("untar", "-d", str(tmp_path / "got2"), str(evil))
    assert p.returncode == 1
    assert not (tmp_path / "evil").exists()


def test_ditto_mirrors_and_overwrites(run, tmp_path):
    src = tmp_path / "src"
    make_source(src, files=10)
    dst = tmp_path / "dst"
    p = run("--json", "ditto", str(src), str(dst))
    assert p.returncode == 0, p.stdout + p.stderr
    got = results(p)
    assert got[0] == {"type": "entry", "path": "."}
    assert sorted(r["path"] for r in got[1:]) == sorted(e[1] for e in tree(src))
    assert tree(dst, FILE_BITS) == tree(src, FILE_BITS)
    assert stat.S_IMODE(os.stat(dst / "a/b/file-2.bin").st_mode) == 0o600

    # Over an existing mirror: extra files stay, kinds are replaced.
    (dst / "only-in-dst").write_text("stay")
    os.remove(src / "file-4.bin")
    (src / "file-4.bin").mkdir()
    (src / "file-4.bin" / "inner").write_text("inner")
    shutil.rmtree(src / "empty-dir")
    (src / "empty-dir").write_text("now a file")
    p = run("ditto", str(src), str(dst))
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Counting files in" in p.stdout and "Mirroring..." in p.stdout
    want = tree(src, FILE_BITS) + [("F", "only-in-dst", hashlib.sha256(b"stay").hexdigest(), oct(0o644))]
    assert tree(dst, FILE_BITS) == sorted(want)

    single = tmp_path / "single"
    p = run("ditto", str(src / "a" / "file-1.bin"), str(single))
    assert p.returncode == 0
    assert single.read_bytes() == (src / "a" / "file-1.bin").read_bytes()
    p = run("ditto", str(tmp_path / "missing"), str(tmp_path / "x"))
    assert p.returncode == 1


def seven_zip(src, out, *flags):
    subprocess.run(["7z", "a", "-bd", "-snl", *flags, str(out), "."], cwd=src, check=True,
                   stdout=subprocess.DEVNULL)


@pytest.mark.parametrize("flags", [["-ms=on"], ["-ms=off"]])
def test_unsz_matches_7z(run, tmp_path, flags):
    src = tmp_path / "src"
    make_source(src, files=10, up_link=False)
    archive = tmp_path / "t.7z"
    seven_zip(src, archive, *flags)
    subprocess.run(["7z", "x", "-bd", "-y", f"-o{tmp_path / 'want'}", str(archive)], check=True,
                   stdout=subprocess.DEVNULL)
    p = run("unsz", "-d", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stdout + p.stderr
    assert tree(tmp_path / "got") == tree(tmp_path / "want")
    assert "Extracting t.7z to " in p.stdout
    assert "Overall extraction speed: " in p.stdout and p.stdout.rstrip().endswith("/s")


def test_unsz_errors(run, tmp_path):
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"not an archive at all" * 10)
    for args, message in [(["-d", "", str(junk)], "unsz: Dir must be specified"),
                          ([""], "unsz: File must be specified"),
                          ([str(junk)], "could not open with 7-zip, tried")]:
        p = run("unsz", *args)
        assert p.returncode == 1 and message in p.stdout + p.stderr, (args, p.stdout + p.stderr)


def huge_dictionary_7z(tmp_path):
    """A .7z of one small file whose LZMA coder declares a dictionary of
    4 GiB less a byte (its header left uncompressed, its CRCs mended)."""
    import struct
    import zlib
    src = tmp_path / "src7"
    src.mkdir()
    (src / "a.txt").write_text("hello hello hello\n")
    plain = tmp_path / "plain.7z"
    seven_zip(src, plain, "-m0=lzma:d=64k", "-mhc=off")
    b = bytearray(plain.read_bytes())
    at = b.index(bytes([0x23, 0x03, 0x01, 0x01, 0x05, 0x5D]))  # LZMA, 5 bytes of properties
    b[at + 6:at + 10] = struct.pack("<I", 0xFFFFFFFF)
    off, size = struct.unpack_from("<QQ", b, 12)
    struct.pack_into("<I", b, 28, zlib.crc32(b[32 + off:32 + off + size]))
    struct.pack_into("<I", b, 8, zlib.crc32(b[12:32]))
    out = tmp_path / "huge-dict.7z"
    out.write_bytes(bytes(b))
    return out


@pytest.mark.parametrize("cmd", ["extract", "unsz"])
def test_7z_dictionary_beyond_memory_is_named(cli_path, tmp_path, cmd):
    # Under an address-space cap the coder cannot have its 4 GiB: once
    # "Unknown 7-zip error", now the dictionary and its entry are named.
    import resource
    if address_sanitized(cli_path):
        pytest.skip("an address-space cap leaves AddressSanitizer no room for its shadow")
    archive = huge_dictionary_7z(tmp_path)
    cap = 3 << 30

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    p = subprocess.run([cli_path, cmd, "--dir" if cmd == "extract" else "-d", str(tmp_path / "got"), str(archive)],
                       capture_output=True, text=True, timeout=60, preexec_fn=limit, stdin=subprocess.DEVNULL,
                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path)})
    out = p.stdout + p.stderr
    assert p.returncode == 1, out
    assert "7-zip: not enough memory: a.txt declares a dictionary of 4.00 GiB (LZMA:" in out, out
    assert "Unknown 7-zip error" not in out


@pytest.mark.parametrize("name,make,format_line", [
    ("t.tar.gz", ["tar", "-czf"], None),
    ("t.tar.bz2", ["tar", "-cjf"], None),
    ("t.tar", ["tar", "-cf"], None),
    ("t.7z", None, "Archive format: (7z)"),
    ("t.zip", None, None),
])
def test_extract_matches_real_tools(run, tmp_path, name, make, format_line):
    src = tmp_path / "src"
    make_source(src, files=10, up_link=False)
    archive = tmp_path / name
    want = tmp_path / "want"
    want.mkdir()
    if make:
        subprocess.run([*make, str(archive), "-C", str(src), "."], check=True)
        subprocess.run(["tar", "-xf", str(archive), "-C", str(want)], check=True)
    elif name.endswith(".7z"):
        seven_zip(src, archive)
        subprocess.run(["7z", "x", "-bd", "-y", f"-o{want}", str(archive)], check=True, stdout=subprocess.DEVNULL)
    else:
        zip_tree(src, archive)
        info_zip_unzip(archive, want)
    p = run("extract", "--dir", str(tmp_path / "got"), str(archive))
    assert p.returncode == 0, p.stdout + p.stderr
    assert tree(tmp_path / "got") == tree(want)
    assert f"Extracting {name} to {tmp_path / 'got'}" in p.stdout
    assert "Using " in p.stdout and "Overall extraction speed: " in p.stdout
    if format_line:
        assert format_line in p.stdout
    else:
        assert "Archive format: (" not in p.stdout


def test_extract_errors(run, tmp_path):
    junk = tmp_path / "junk.dat"
    junk.write_bytes(b"\x01\x02 nothing to see here" * 20)
    fake_zip = tmp_path / "fake.zip"
    fake_zip.write_bytes(b"PK but not really a zip")
    for args, message in [(["-d", "", str(junk)], "extract: Dir must be specified"),
                          ([""], "extract: File must be specified"),
                          ([str(tmp_path / "missing.zip")], "opening archive file: "),
                          ([str(fake_zip)], "probing archive: opening archive"),
                          ([str(junk)], "Tried opening archive with 7-zip but we got: ")]:
        p = run("extract", "-d", str(tmp_path / "out"), *args) if "-d" not in args else run("extract", *args)
        assert p.returncode == 1 and message in p.stdout + p.stderr, (args, p.stdout + p.stderr)
    assert not any((tmp_path / "out").glob("*")) if (tmp_path / "out").exists() else True


def test_fetch_7z_libs(run, cli_path, tmp_path, fake_service):
    # Beside the built executable the libraries are whole: nothing to heal.
    p = run("fetch-7z-libs")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Healing" not in p.stdout
    with open(cli_path, "rb") as f:
        if b"VESTORIA_7Z_SOURCE_BASE" not in f.read():
            pytest.skip("the library source base is not settable in this build")
    # A copy of the executable without the libraries heals them from the
    # source, checked by digest; a source that fails is an error.
    lone = tmp_path / "lone"
    lone.mkdir()
    shutil.copy2(cli_path, lone / "vestoria-cli")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "VESTORIA_7Z_SOURCE_BASE": fake_service.url("/").rstrip("/")}

    def fetch():
        return subprocess.run([str(lone / "vestoria-cli"), "fetch-7z-libs"], capture_output=True, text=True,
                              env=env, timeout=60)

    bad = fetch()
    assert bad.returncode == 1, bad.stdout + bad.stderr
    assert "Healing 2 dependencies..." in bad.stdout
    assert "Error while installing dependencies: " in bad.stdout
    assert not (lone / "7z.so").exists() and not (lone / "libdrevko.so").exists()

    here = os.path.dirname(cli_path)
    bundle = tmp_path / "bundle.zip"
    with zipfile.ZipFile(bundle, "w") as z:
        for name in ("7z.so", "libdrevko.so"):
            z.write(os.path.join(here, name), name)
    fake_service.put("/libdrevko/linux-amd64/1.7.0/.zip", bundle.read_bytes())
    good = fetch()
    assert good.returncode == 0, good.stdout + good.stderr
    assert "Installed " in good.stdout
    for name in ("7z.so", "libdrevko.so"):
        assert (lone / name).read_bytes() == open(os.path.join(here, name), "rb").read()
        assert stat.S_IMODE(os.stat(lone / name).st_mode) & 0o022 == 0
    again = fetch()
    assert again.returncode == 0 and "Healing" not in again.stdout


def test_unzip_and_untar_of_a_url(run, tmp_path, fake_service):
    src = tmp_path / "src"
    make_source(src, files=6)
    archive = tmp_path / "t.zip"
    zip_tree(src, archive)
    fake_service.put("/builds/t.zip", archive.read_bytes())
    p = run("unzip", "--concurrency", "4", "-d", str(tmp_path / "got"), fake_service.url("/builds/t.zip") + "?x=1")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Extracting remote file, forcing concurrency to 1" in p.stdout
    assert "Extracting zip /builds/t.zip to " in p.stdout
    info_zip_unzip(archive, tmp_path / "want")
    assert tree(tmp_path / "got", FILE_BITS) == tree(tmp_path / "want", FILE_BITS)

    tar = tmp_path / "t.tar"
    subprocess.run(["tar", "-cf", str(tar), "-C", str(src), "."], check=True)
    fake_service.put("/builds/t.tar", tar.read_bytes())
    p = run("untar", "-d", str(tmp_path / "got-tar"), fake_service.url("/builds/t.tar"))
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Extracting /builds/t.tar to " in p.stdout
    assert tree(tmp_path / "got-tar") == tree(src)
