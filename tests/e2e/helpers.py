"""Helpers shared by the e2e tests: a folder as a comparable value, the
result lines of the JSON output, and inputs built byte by byte."""

import hashlib
import json
import os
import stat
import struct


def tree(path, modes=None):
    """Every folder, link (with its text) and file (digest of its bytes,
    and with `modes` its mode: "walker" for the nine bits OR 0644 as the
    walkers store them, "exact" for all twelve, a number for the bits it
    keeps), sorted."""
    out = []
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, path)
            st = os.lstat(p)
            if os.path.islink(p):
                out.append(("L", rel, os.readlink(p)))
            elif os.path.isdir(p):
                out.append(("D", rel))
            else:
                with open(p, "rb") as f:
                    entry = ("F", rel, hashlib.sha256(f.read()).hexdigest())
                if modes == "walker":
                    entry += (oct(st.st_mode & 0o777 | 0o644),)
                elif modes == "exact":
                    entry += (oct(st.st_mode & 0o7777),)
                elif isinstance(modes, int):
                    entry += (oct(st.st_mode & modes),)
                out.append(entry)
    return sorted(out)


def entries(root, leave_out=()):
    """{relative path: (kind, content hash or link target, permission bits)} of a
    folder, links not followed, the names in `leave_out` at its top left out."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not (dirpath == str(root) and d in leave_out)]
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full), None)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", None, stat.S_IMODE(st.st_mode))
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", hashlib.sha256(f.read()).hexdigest(), stat.S_IMODE(st.st_mode))
    return out


def results(out):
    """The values of the "result" lines of JSON output (a finished process
    or its standard output)."""
    text = out if isinstance(out, str) else out.stdout
    values = []
    for line in text.splitlines():
        if not line.startswith("{"):
            continue
        msg = json.loads(line)
        if msg.get("type") == "result":
            values.append(msg["value"])
    return values


VERSION_RE = r"1\.0\.6, built on (\w{3} [ \d]\d \d{4} @ \d\d:\d\d:\d\d)(?:, ref ([0-9a-f]{40}))?"


def build_date(ref):
    """The date a build of commit `ref` prints, in UTC: SOURCE_DATE_EPOCH
    when set, else the commit's time in this checkout (None when unknown)."""
    import subprocess
    import time
    secs = os.environ.get("SOURCE_DATE_EPOCH")
    if not secs and ref:
        r = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "log", "-1", "--format=%ct",
                            ref], capture_output=True, text=True)
        secs = r.stdout.strip() if r.returncode == 0 else None
    return time.strftime("%b %e %Y @ %H:%M:%S", time.gmtime(int(secs))) if secs else None


_sanitized = {}


def address_sanitized(cli_path):
    """Whether the executable runs under AddressSanitizer, which reserves
    terabytes of address space: a test that caps it cannot run there."""
    if cli_path not in _sanitized:
        import subprocess
        r = subprocess.run([cli_path, "-V"], capture_output=True, text=True, timeout=60,
                           env={"ASAN_OPTIONS": "help=1"})
        _sanitized[cli_path] = "AddressSanitizer" in r.stderr
    return _sanitized[cli_path]


def fat_macho(archs=((0x01000007, 3), (0x0100000C, 0))):
    """A fat Mach-O file of thin 64-bit executables, one per (cputype, subtype)."""
    head = struct.pack(">II", 0xCAFEBABE, len(archs))
    body = b""
    for cputype, subtype in archs:
        head += struct.pack(">iiIII", cputype, subtype, 4096 + len(body), 4096, 12)
        thin = struct.pack("<IiiIIII", 0xFEEDFACF, cputype, subtype, 2, 0, 0, 0)
        body += thin + b"\0" * (4096 - len(thin))
    return head + b"\0" * (4096 - len(head)) + body


def pb_varint(n):
    """`n` as a protobuf varint (a negative one as its 64-bit two's complement)."""
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def pb_field(field, wire, payload):
    """A protobuf field: a varint (`wire` 0, `payload` a number) or
    length-delimited bytes (`wire` 2)."""
    if wire == 0:
        return pb_varint(field << 3) + pb_varint(payload)
    return pb_varint(field << 3 | 2) + pb_varint(len(payload)) + payload


def pb_num(field, v):
    """A varint field, left out when zero as proto3 writes it."""
    return pb_field(field, 0, v) if v else b""


def pb_blob(field, data):
    """A length-delimited field, left out when empty."""
    return pb_field(field, 2, data) if data else b""


def pb_frame(msg):
    """A message with its varint length before it, as the patch family frames them."""
    return pb_varint(len(msg)) + msg


def pb_container(files=(), dirs=(), links=(), total=None):
    """A container message: files (path, size) laid end to end, folders,
    links (path, target), and the total size (by default the files' sum)."""
    out, offset = b"", 0
    for path, size in files:
        out += pb_field(1, 2, pb_blob(1, path.encode()) + pb_num(2, 0o644) + pb_num(3, size) + pb_num(4, offset))
        offset += size
    for path in dirs:
        out += pb_field(2, 2, pb_blob(1, path.encode()) + pb_num(2, 0o755 | 1 << 31))
    for path, dest in links:
        out += pb_field(3, 2, pb_blob(1, path.encode()) + pb_num(2, 0o644 | 1 << 27) + pb_blob(3, dest.encode()))
    return out + pb_num(16, offset if total is None else total)
