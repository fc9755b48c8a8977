"""End-to-end tests of `rediff` and `singlediff`. Patches are read back by
an independent reader below (protobuf frames by hand, the compressed part
through the brotli and zstd command-line tools) and replayed against the
old tree: rsync operations copy old blocks, bsdiff controls add to old
bytes. The optimised patch must rebuild the new tree; the series it did
not map must be the input's frames byte for byte."""

import json
import os
import random
import subprocess

import pytest

PATCH_MAGIC = bytes([0x00, 0x5F, 0xEF, 0x0F])
BLOCK = 65536
ALGORITHMS = {0: "NONE", 1: "BROTLI", 2: "GZIP", 3: "ZSTD"}


# --- an independent reader of the patch format ---

def uvarint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def fields(msg):
    """field number -> list of values (ints for varints, bytes otherwise)."""
    out, i = {}, 0
    while i < len(msg):
        key, i = uvarint(msg, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = uvarint(msg, i)
        elif wire == 2:
            n, i = uvarint(msg, i)
            v, i = msg[i:i + n], i + n
        else:
            raise AssertionError(f"unexpected wire type {wire}")
        out.setdefault(num, []).append(v)
    return out


def one(f, num, default=0):
    return f.get(num, [default])[-1]


def frames(buf, i=0):
    while i < len(buf):
        n, i = uvarint(buf, i)
        yield buf[i:i + n]
        i += n


def container(msg):
    f = fields(msg)
    return [(one(fields(x), 1, b"").decode(), one(fields(x), 2), one(fields(x), 3)) for x in f.get(1, [])]


def decompress(algorithm, data):
    if algorithm == 0:
        return data
    tool = {1: ["brotli", "-d", "-c"], 3: ["zstd", "-d", "-c", "-q"]}[algorithm]
    return subprocess.run(tool, input=data, capture_output=True, check=True).stdout


def read_patch(path):
    """(algorithm, quality, old files, new files, series); each series is
    (kind, target index or None, its frames, its messages as field maps)."""
    data = open(path, "rb").read()
    assert data[:4] == PATCH_MAGIC
    n, i = uvarint(data, 4)
    settings = fields(one(fields(data[i:i + n]), 1, b""))
    algorithm, quality = one(settings, 1), one(settings, 2)
    rest = list(frames(decompress(algorithm, data[i + n:])))
    old, new = container(rest[0]), container(rest[1])
    series, k = [], 2
    for index in range(len(new)):
        header = fields(rest[k])
        assert one(header, 16) == index
        kind, k = one(header, 1), k + 1
        target, body = None, []
        if kind == 1:
            target, k = one(fields(rest[k]), 1), k + 1
            while True:
                body.append(rest[k])
                k += 1
                if one(fields(body[-1]), 4):
                    break
            assert one(fields(rest[k]), 1) == 2049
            k += 1
        else:
            while True:
                body.append(rest[k])
                k += 1
                if one(fields(body[-1]), 1) == 2049:
                    break
        series.append((kind, target, body))
    assert k == len(rest), "frames after the last series"
    return algorithm, quality, old, new, series


def signed(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def replay(path, old_root):
    """{new path: bytes} rebuilt from the files below old_root."""
    _, _, old, new, series = read_patch(path)
    olds = [open(os.path.join(old_root, p), "rb").read() for p, _, _ in old]
    result = {}
    for (npath, _, nsize), (kind, target, body) in zip(new, series):
        out = bytearray()
        if kind == 1:
            src, pos = olds[target], 0
            for frame in body[:-1]:
                c = fields(frame)
                add, copy = one(c, 1, b""), one(c, 2, b"")
                out += bytes((src[pos + j] + add[j]) & 0xFF for j in range(len(add)))
                pos += len(add)
                out += copy
                pos += signed(one(c, 3))
        else:
            for frame in body[:-1]:
                op = fields(frame)
                if one(op, 1) == 1:
                    out += one(op, 5, b"")
                else:
                    f, bi, bs = one(op, 2), one(op, 3), one(op, 4)
                    out += olds[f][bi * BLOCK:(bi + bs) * BLOCK]
        assert len(out) == nsize, npath
        result[npath] = bytes(out)
    return result


def files_below(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                out[os.path.relpath(full, root)] = open(full, "rb").read()
    return out


def text(p):
    return p.stdout + p.stderr


def fmt_bytes(n):
    if n <= 1024:
        return f"{n} B"
    for unit, size in (("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20)):
        if n > size:
            return f"{n / size:.2f} {unit}"
    return f"{n / 1024:.2f} KiB"


def sizes_line(files, dirs):
    return f"{fmt_bytes(sum(len(d) for d in files.values()))} ({len(files)} files, {dirs} dirs, 0 symlinks)"


# --- fixtures ---

RNG = random.Random(8)


def rand(n):
    return bytes(RNG.getrandbits(8) for _ in range(n))


def edited(data, at, insert):
    return data[:at] + insert + data[at:]


BIG = rand(300_000)
MOVED = rand(300_000)
K100 = rand(100 * 1024)
K128 = rand(128 * 1024)

OLD = {"edit.bin": BIG, "sub/before.bin": MOVED, "k100": K100, "k128": K128,
       "dataonly": rand(5000), "emptied": rand(3000), "gone": rand(1000)}
NEW = {"edit.bin": edited(BIG, 30_000, rand(300)), "sub/deeper/after.bin": edited(MOVED, 30_000, b"xyz"),
       "copy100": K100, "k128": K128, "dataonly": rand(6000), "emptied": b"", "fresh": rand(9000)}


def write_tree(root, files):
    for path, data in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


@pytest.fixture
def builds(tmp_path, run):
    old, new = tmp_path / "old", tmp_path / "new"
    write_tree(old, OLD)
    write_tree(new, NEW)
    patch = tmp_path / "patch.pwr"
    p = run("--compression", "brotli", "--quality", "1", "diff", str(old), str(new), str(patch))
    assert p.returncode == 0, text(p)
    return old, new, patch


def rediff(run, old, new, patch, out, *extra):
    return run("rediff", "--patch", str(patch), "--old", str(old), "--new", str(new), "-o", str(out), *extra,
               timeout=120)


# --- rediff ---

@pytest.mark.parametrize("extra, want_quality", [((), 1), (("--rediff-quality", "6"), 6),
                                                 (("--partitions", "3", "--concurrency", "2"), 1)])
def test_rediff_output_rebuilds_new_tree(run, builds, tmp_path, extra, want_quality):
    old, new, patch = builds
    out = tmp_path / "opt.pwr"
    # The global compression flags do not reach the output.
    p = run("--compression", "zstd", "--quality", "9", "rediff", "--patch", str(patch), "--old", str(old),
            "--new", str(new), "-o", str(out), *extra, timeout=120)
    assert p.returncode == 0, text(p)
    lines = p.stdout.splitlines()
    assert lines[0].endswith(f"Writing with compression algorithm:BROTLI quality:{want_quality} ")
    assert any(line.endswith("Analyzed.") for line in lines)
    assert "Before: " + sizes_line(OLD, 1) in lines
    assert " After: " + sizes_line(NEW, 2) in lines
    assert any(line.endswith("Optimizing...") for line in lines)
    assert any(" patch, processed at " in line and " / s (" in line for line in lines), lines

    algorithm, quality, _, new_files, series = read_patch(out)
    assert (ALGORITHMS[algorithm], quality) == ("BROTLI", want_quality)
    assert replay(out, old) == files_below(new)

    _, _, old_files, _, before = read_patch(patch)
    kinds = {path: (kind, target) for (path, _, _), (kind, target, _) in zip(new_files, series)}
    olds = [path for path, _, _ in old_files]
    bsdiff = {path: olds[target] for path, (kind, target) in kinds.items() if kind == 1}
    assert bsdiff == {"edit.bin": "edit.bin", "sub/deeper/after.bin": "sub/before.bin", "k128": "k128",
                      "dataonly": "dataonly", "emptied": "emptied"}
    for (path, _, _), a, b in zip(new_files, series, before):
        if a[0] == 0:
            assert a[2] == b[2], f"{path}: series not copied unchanged"


def test_rediff_output_applies_with_apply(run, builds, tmp_path):
    probe = run("apply", "--help")
    if "expected command" in text(probe):
        pytest.skip("apply is not registered in this build")
    old, new, patch = builds
    out = tmp_path / "opt.pwr"
    assert rediff(run, old, new, patch, out).returncode == 0
    dest = tmp_path / "applied"
    p = run("apply", str(out), str(old), "--dir", str(dest))
    assert p.returncode == 0, text(p)
    assert files_below(dest) == files_below(new)


def test_rediff_json(run, builds, tmp_path):
    old, new, patch = builds
    out = tmp_path / "opt.pwr"
    p = run("--json", "rediff", "--patch", str(patch), "--old", str(old), "--new", str(new), "-o", str(out))
    assert p.returncode == 0, text(p)
    msgs = [json.loads(line) for line in p.stdout.splitlines()]
    logs = [m["message"] for m in msgs if m["type"] == "log"]
    assert logs[0].endswith("Writing with compression algorithm:BROTLI quality:1 ")
    assert "Before: " + sizes_line(OLD, 1) in logs
    assert any(" patch, processed at " in m for m in logs)
    assert all(m["type"] in ("log", "progress") for m in msgs)
    assert replay(out, old) == files_below(new)


def hand_patch(path, old, new, series):
    """An uncompressed patch: old and new are [(path, size)], series is a
    list of (file index, [(type, file, block, span, data)])."""

    def varint(v):
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            out.append(b | (0x80 if v else 0))
            if not v:
                return bytes(out)

    def field(num, value):
        if isinstance(value, bytes):
            return varint(num << 3 | 2) + varint(len(value)) + value
        return varint(num << 3) + varint(value) if value else b""

    def cont(files):
        body = b"".join(field(1, field(1, p.encode()) + field(2, 0o644) + field(3, s)) for p, s in files)
        return body + field(16, sum(s for _, s in files))

    def frame(msg):
        return varint(len(msg)) + msg

    out = PATCH_MAGIC + frame(field(1, b"")) + frame(cont(old)) + frame(cont(new))
    for index, ops in series:
        out += frame(field(16, index))
        for t, f, b, s, d in ops:
            out += frame(field(1, t) + field(2, f) + field(3, b) + field(4, s) + (field(5, d) if d else b""))
        out += frame(field(1, 2049))
    path.write_bytes(out)


@pytest.mark.parametrize("series, want", [
    ([(0, [(1, 0, 0, 0, b"x")]), (2, [(1, 0, 0, 0, b"y")])], "Malformed patch, expected index 1, got 2"),
    ([(0, [(7, 0, 0, 0, b"")])], "malformed patch"),
    ([(0, [(0, 3, 0, 1, b"")])], "malformed patch"),
])
def test_rediff_refuses_malformed_patch(run, tmp_path, series, want):
    patch = tmp_path / "bad.pwr"
    hand_patch(patch, [("a", 5)], [("n", 1), ("m", 1)], series)
    out = tmp_path / "out.pwr"
    out.write_bytes(b"keep")
    p = rediff(run, tmp_path, tmp_path, patch, out)
    assert p.returncode == 1
    assert want in text(p)
    assert out.read_bytes() == b"keep"  # untouched when the analysis fails


@pytest.mark.parametrize("content, want", [(b"not a patch at all", "wrong magic (invalid input file)"),
                                           (None, "no such file or directory")])
def test_rediff_refuses_bad_input(run, tmp_path, content, want):
    patch = tmp_path / "in.pwr"
    if content is not None:
        patch.write_bytes(content)
    out = tmp_path / "out.pwr"
    p = rediff(run, tmp_path, tmp_path, patch, out)
    assert p.returncode == 1
    assert want in text(p).lower()
    assert not out.exists()


def test_rediff_missing_new_file_fails_after_truncating_output(run, builds, tmp_path):
    old, new, patch = builds
    (new / "edit.bin").unlink()
    out = tmp_path / "opt.pwr"
    out.write_bytes(b"previous")
    p = rediff(run, old, new, patch, out)
    assert p.returncode == 1
    assert "edit.bin" in text(p)
    assert out.read_bytes() != b"previous"


# --- singlediff ---

@pytest.mark.parametrize("flags, want", [((), ("BROTLI", 1)), (("--compression", "zstd", "--quality", "3"), ("ZSTD", 3)),
                                         (("--compression", "none"), ("NONE", 1))])
def test_singlediff_applies_back(run, tmp_path, flags, want):
    old, new = tmp_path / "a.bin", tmp_path / "b.bin"
    old.write_bytes(BIG)
    new.write_bytes(NEW["edit.bin"])
    os.chmod(old, 0o755)
    rel_old, rel_new = os.path.relpath(old), os.path.relpath(new)
    out = tmp_path / "single.pwr"
    p = run(*flags, "singlediff", rel_old, rel_new, "-o", str(out), "--partitions", "2")
    assert p.returncode == 0, text(p)
    lines = p.stdout.splitlines()
    q = want[1]
    assert f"Using compression settings: algorithm:{want[0]} quality:{q} " in lines
    assert "Before: " + sizes_line({"a": BIG}, 0) in lines
    assert " After: " + sizes_line({"b": NEW["edit.bin"]}, 0) in lines
    assert any(line.endswith("Suffix sort concurrency: 1, partitions: 2") for line in lines)
    assert any(f" patch to {out} @ " in line for line in lines)
    assert any(line.endswith(" sorting") and "Spent " in line for line in lines)

    algorithm, quality, olds, news, series = read_patch(out)
    assert (ALGORITHMS[algorithm], quality) == want
    assert olds == [(rel_old, 0o644, len(BIG))] and news == [(rel_new, 0o644, len(NEW["edit.bin"]))]
    assert [(kind, target) for kind, target, _ in series] == [(1, 0)]
    assert replay(out, ".") == {rel_new: NEW["edit.bin"]}


def test_singlediff_identical_files_and_json(run, tmp_path):
    a = tmp_path / "same1"
    a.write_bytes(K100)
    out = tmp_path / "p.pwr"
    p = run("--json", "singlediff", os.path.relpath(a), os.path.relpath(a), "-o", str(out), "--measuremem")
    assert p.returncode == 0, text(p)
    msgs = [json.loads(line) for line in p.stdout.splitlines()]
    logs = [m["message"] for m in msgs if m["type"] == "log"]
    assert any(m.startswith("Using compression settings: ") for m in logs)
    assert "Allocated bytes at start of bsdiff" in p.stderr
    _, _, _, _, series = read_patch(out)
    assert [kind for kind, _, _ in series] == [1]
    assert replay(out, ".") == {os.path.relpath(a): K100}


def test_singlediff_refusals(run, tmp_path):
    a = tmp_path / "x"
    a.write_bytes(b"abc")
    out = tmp_path / "p.pwr"
    rel = os.path.relpath(a)
    cases = [
        ((str(a), str(a)), f"{a}: singlediff only works with relative paths"),
        ((rel, str(a)), f"{a}: singlediff only works with relative paths"),
        ((rel + ".missing", rel), "no such file or directory"),
        ((rel, rel + ".missing"), "no such file or directory"),
    ]
    for args, want in cases:
        p = run("singlediff", *args, "-o", str(out))
        assert p.returncode == 1, args
        assert want in text(p).lower() if want.islower() else want in text(p), text(p)
        assert not out.exists()
    p = run("--compression", "gzip", "singlediff", rel, rel, "-o", str(out))
    assert p.returncode == 1
    assert "no compressor registered for GZIP" in text(p)
