#!/usr/bin/python3
"""Writes a small seed corpus for every fuzz entry point.

Usage: scripts/fuzz_seeds.py OUT [VESTORIA_CLI]

OUT/<fuzz program name>/ receives a few valid inputs of the format that entry
point reads, made with the real tools where there is one (gzip, bzip2, brotli,
tar, the MinGW compiler) and with Python's own modules otherwise. With the
built executable given, the patch-format seed is a real patch. An entry point
without seeds starts from an empty corpus.
"""
import bz2
import io
import json
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from helpers import pb_field, pb_varint  # noqa: E402 (the e2e tests' encoder)

TEXT = b"".join(b"line %d of a seed that repeats itself a little\n" % i for i in range(200))
BINARY = bytes((i * 7 + (i >> 5)) & 0xFF for i in range(3000))


def put(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


def have(tool):
    return shutil.which(tool) is not None


def raw_deflate(data, level):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def decoders(out):
    for level in (0, 1, 9):
        put(out, "zolder_flate_flate_fuzz", f"text{level}", raw_deflate(TEXT, level))
    put(out, "zolder_flate_flate_fuzz", "binary", raw_deflate(BINARY, 6))
    put(out, "zolder_gzip_gzip_fuzz", "text", run(["gzip", "-c", "-9"], input=TEXT))
    put(out, "zolder_gzip_gzip_fuzz", "empty", run(["gzip", "-c"], input=b""))
    put(out, "zolder_gzip_gzip_fuzz", "two-members", run(["gzip", "-c"], input=b"a") + run(["gzip", "-c"], input=b"b"))
    put(out, "zolder_bzip2_bzip2_fuzz", "text", bz2.compress(TEXT, 9))
    put(out, "zolder_bzip2_bzip2_fuzz", "binary", bz2.compress(BINARY, 1))
    if have("brotli"):
        put(out, "vartl_brotli_brotli_fuzz", "text", run(["brotli", "-c", "-q", "11"], input=TEXT))
        put(out, "vartl_brotli_brotli_fuzz", "binary", run(["brotli", "-c", "-q", "1"], input=BINARY))
    alone = lzma.compress(TEXT, format=lzma.FORMAT_ALONE)
    put(out, "lzma_lzma_fuzz", "text", alone)


def archives(out, tmp):
    src = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(src, "sub", "empty"))
    with open(os.path.join(src, "a.txt"), "wb") as f:
        f.write(TEXT)
    with open(os.path.join(src, "sub", "b.bin"), "wb") as f:
        f.write(BINARY)
    os.symlink("a.txt", os.path.join(src, "link"))
    for fmt in ("ustar", "pax", "gnu"):
        put(out, "tessel_tar_tar_fuzz", fmt, run(["tar", "-C", src, f"--format={fmt}", "-cf", "-", "."]))
    sparse = os.path.join(tmp, "sparse")
    with open(sparse, "wb") as f:
        f.seek(70000)
        f.write(b"data in the middle")
        f.truncate(200000)
    for fmt, ver in (("gnu", None), ("posix", "0.1"), ("posix", "1.0")):
        args = ["tar", "-C", tmp, f"--format={fmt}", "--sparse"]
        if ver:
            args.append(f"--sparse-version={ver}")
        put(out, "tessel_tar_tar_fuzz", f"sparse-{fmt}-{ver}", run(args + ["-cf", "-", "sparse"]))
    for method, name in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflated"),
                         (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")):
        b = io.BytesIO()
        with zipfile.ZipFile(b, "w", method) as z:
            z.writestr("a.txt", TEXT)
            z.writestr("sub/", b"")
            z.writestr("sub/b.bin", BINARY)
        put(out, "tessel_zip_zip_fuzz", name, b.getvalue())
    put(out, "tessel_zip_zip_fuzz", "overlapping", overlapping_zip())
    put(out, "tessel_zip_zip_fuzz", "local-over-next", local_over_next_zip())
    # A tar whose gzip trailer is wrong: the tar ends before the stream does.
    tgz = bytearray(run(["gzip", "-c", "-n"], input=run(["tar", "-C", src, "-cf", "-", "a.txt"])))
    tgz[-8] ^= 1
    put(out, "zolder_gzip_gzip_fuzz", "tar-bad-crc", bytes(tgz))


def zip_local(name, method, data, crc, usize, extra_len=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data), usize, len(name),
                       extra_len) + name + data


def zip_central(name, method, crc, csize, usize, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, csize, usize, len(name),
                       0, 0, 0, 0, 0, offset) + name


def zip_end(count, central, at):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), at, 0)


def overlapping_zip():
    """Eight central records over one local header of 1 MiB of zeros."""
    zeros = bytes(1 << 20)
    packed, crc = raw_deflate(zeros, 9), zlib.crc32(zeros)
    local = zip_local(b"a", 8, packed, crc, len(zeros))
    central = b"".join(zip_central(b"f%d" % i, 8, crc, len(packed), len(zeros), 0) for i in range(8))
    return local + central + zip_end(8, central, len(local))


def local_over_next_zip():
    """An entry whose local extra field holds the next entry."""
    inner = zip_local(b"b", 0, b"hello", zlib.crc32(b"hello"), 5)
    local = zip_local(b"a", 0, b"", 0, 1, extra_len=len(inner)) + inner + b"x"
    central = zip_central(b"a", 0, zlib.crc32(b"x"), 1, 1, 0) + zip_central(b"b", 0, zlib.crc32(b"hello"), 5, 5, 31)
    return local + central + zip_end(2, central, len(local))


def pe(out, tmp):
    cc = "x86_64-w64-mingw32-gcc"
    if not have(cc) or not have("x86_64-w64-mingw32-windres"):
        return
    rc = os.path.join(tmp, "v.rc")
    with open(rc, "w") as f:
        f.write("""1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 1,2,3,4
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Seed Games"
      VALUE "ProductName", "Seed"
      VALUE "FileVersion", "1.2.3.4"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
1 24 "app.manifest"
""")
    with open(os.path.join(tmp, "app.manifest"), "w") as f:
        f.write('<?xml version="1.0"?><assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">'
                '<trustInfo><security><requestedPrivileges><requestedExecutionLevel level="asInvoker"/>'
                '</requestedPrivileges></security></trustInfo></assembly>')
    c = os.path.join(tmp, "m.c")
    with open(c, "w") as f:
        f.write("#include <windows.h>\nint main(void){MessageBoxA(0,\"a\",\"b\",0);return 0;}\n")
    obj = os.path.join(tmp, "v.o")
    exe = os.path.join(tmp, "m.exe")
    run(["x86_64-w64-mingw32-windres", rc, obj], cwd=tmp)
    run([cc, "-Os", "-s", c, obj, "-o", exe], cwd=tmp)
    with open(exe, "rb") as f:
        data = f.read()
    for target in ("cormil_pe_pe_fuzz", "cormil_probe_fuzz"):
        put(out, target, "exe", data)
    res = os.path.join(tmp, "v.res")
    run(["x86_64-w64-mingw32-windres", "-O", "res", rc, res], cwd=tmp)
    with open(res, "rb") as f:
        blob = f.read()
    # The version block starts with its own length and "VS_VERSION_INFO" in UTF-16.
    at = blob.find("VS_VERSION_INFO".encode("utf-16-le"))
    if at >= 6:
        start = at - 6
        (length,) = struct.unpack_from("<H", blob, start)
        put(out, "cormil_version_fuzz", "version", blob[start:start + length])


def macho(out):
    """Mach-O heads, thin and fat, which the PE reader names instead of
    reading them as COFF objects; and a Java class head, which it does not."""
    thin = struct.pack("<IiiIIII", 0xFEEDFACF, 0x01000007, 3, 2, 0, 0, 0) + b"\0" * 200
    fat = struct.pack(">II", 0xCAFEBABE, 2) + struct.pack(">iiIII", 0x01000007, 3, 4096, 4096, 12) \
        + struct.pack(">iiIII", 0x0100000C, 0, 8192, 4096, 12) + b"\0" * 200
    java = struct.pack(">IHH", 0xCAFEBABE, 0, 52) + b"\0" * 200
    for target in ("cormil_pe_pe_fuzz", "cormil_probe_fuzz"):
        put(out, target, "macho-thin", thin)
        put(out, target, "macho-fat", fat)
        put(out, target, "java-class", java)


def name(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def rr(owner, rtype, rdata, ttl=120):
    return name(owner) + struct.pack(">HHIH", rtype, 0x8001, ttl, len(rdata)) + rdata


def mdns(out):
    service = [b"_vestoria", b"_tcp", b"local"]
    inst = [b"peer-1"] + service
    host = [b"host-1", b"local"]
    answers = [
        rr(service, 12, name(inst)),
        rr(inst, 33, struct.pack(">HHH", 0, 0, 4242) + name(host)),
        rr(inst, 16, b"\x07id=abcd\x05v=1.0"),
        rr(host, 1, bytes([127, 0, 0, 1])),
    ]
    put(out, "p2p_mdns_mdns_fuzz", "response",
        struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, 0) + b"".join(answers))
    query = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + name(service) + struct.pack(">HH", 12, 1)
    put(out, "p2p_mdns_mdns_fuzz", "query", query)


def records(out):
    texts = [
        {"Full": True, "Small": -3, "Mode": 420, "Ratio": 0.5, "Progress": 1e-3, "Name": "caf\u00e9 \ud83c\udfae",
         "Took": "1m30.5s", "When": "2026-12-17T01:02:03.123456789+01:00",
         "One": {"Offset": 12, "Window": "AAEC", "Bits": 7, "At": "2026-01-01T00:00:00Z"},
         "Many": [{"Offset": 1}], "Tags": ["a", "b"], "ByName": {"x": {"Offset": 2}},
         "State": {"kind": "none", "value": None}, "Extra": [1, "two", {"three": 3.0}]},
        {"Tags": None, "Many": []},
    ]
    for i, t in enumerate(texts):
        put(out, "core_record_json_fuzz", f"record{i}", json.dumps(t).encode())
    put(out, "core_record_json_fuzz", "escapes", b'{"Name":"\\ud83d \\u003c \\n \\"q\\""}')
    put(out, "core_record_json_fuzz", "numbers", b"[0,-0,1e308,-1.5e-300,18446744073709551615,9007199254740993]")


def daemon(out):
    """Requests as a front-end sends them: TCP lines (the first byte of a
    bolvind_server_tcp_fuzz input chooses the read size), HTTP/1.1 heads, and
    the JSON-RPC messages alone. The fuzz programs' secret is 144 's'."""
    secret = "s" * 144
    auth = {"jsonrpc": "2.0", "id": 0, "method": "Meta.Authenticate", "params": {"secret": secret}}
    version = {"jsonrpc": "2.0", "id": 1, "method": "Version.Get", "params": {}}
    messages = [
        auth, version,
        {"jsonrpc": "2.0", "id": "t", "method": "Launch", "params": {"caveId": "c", "prereqsDir": "/p"}},
        {"jsonrpc": "2.0", "method": "Meta.Shutdown"},
        {"jsonrpc": "2.0", "id": 0, "result": {"number": 6}},
        {"jsonrpc": "2.0", "id": 3, "error": {"code": -32603, "message": "no", "data": {"stack": "s"}}},
        [version, {"jsonrpc": "2.0", "id": "b", "method": "Fail", "params": []}],
    ]
    lines = [json.dumps(m, separators=(",", ":")).encode() for m in messages]
    lines += [b'{"jsonrpc":"2.0","id":1e3,"method":"Version.Get","params":{}}',
              b'{"jsonrpc":"2.0","id":-1.5E+400,"i\\u0064":9223372036854775808,"method":"A"}',
              b'[1,{"id":true,"method":"A"},[],{"method":5}]', b"[]", b'{"id":1,']
    for i, line in enumerate(lines):
        put(out, "bolvind_jsonrpc2_fuzz", f"message{i}", line)
    put(out, "bolvind_server_tcp_fuzz", "session", b"\x00" + b"\n".join(lines) + b"\n")
    put(out, "bolvind_server_tcp_fuzz", "session-crlf", b"\x05" + b"\r\n".join(lines[:3]) + b"\r\n")
    put(out, "bolvind_server_tcp_fuzz", "stranger", b"\x01" + b"\n".join(lines[1:]) + b"\n")
    heads = [
        f"GET /feed?secret={secret}&cid=front HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        f"POST /call/Version.Get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Secret: {secret}\r\nX-CID: c1\r\n"
        "X-ID: 7\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
        f"POST /reply HTTP/1.1\r\nx-secret: {secret}\r\nx-cid: c1\r\nContent-Length: 0\r\n\r\n",
        f"POST //cancel/x HTTP/1.1\r\nx-secret: {secret}\r\nx-cid: c1\r\nExpect: 100-continue\r\n"
        "Transfer-Encoding: chunked\r\n\r\n",
        "POST /call/Launch HTTP/1.0\r\nx-secret: wrong\r\nx-id: +1\r\n\r\n",
        "PUT /call/%56ersion.Get?secret=s&secret=t HTTP/1.1\r\nConnection: close\r\n\r\n",
    ]
    for i, head in enumerate(heads):
        put(out, "bolvind_http_h1_fuzz", f"head{i}", head.encode())


def plists(out):
    xml = b"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>resource-fork</key><dict>
<key>blkx</key><array><dict><key>Attributes</key><string>0x0050</string><key>CFName</key><string>disk image</string>
<key>Data</key><data>bWlzaAAAAAEAAAAAAAAAAAAAAAAAAAAA</data><key>ID</key><string>0</string><key>Name</key><string>disk image</string></dict></array>
<key>LPic</key><array><dict><key>Attributes</key><string>0x0000</string><key>Data</key><data>AAAAAQAAAAAAAA==</data><key>ID</key><string>5000</string><key>Name</key><string></string></dict></array>
</dict></dict></plist>
"""
    put(out, "plover_lpic_fuzz", "resources", xml)
    put(out, "plover_lpic_fuzz", "lpic", bytes.fromhex("0000 0001 0000 0000 0000"))
    put(out, "plover_hdiutil_standin_udif_fuzz", "resources", xml)
    # A trailer whose resource fork is declared one byte over the reader's limit.
    koly = struct.pack(">4sIIIQQQQQII16s", b"koly", 4, 512, 1, 0, 0, 16, 0, 0, 1, 1, b"\0" * 16)
    koly += b"\0" * 136 + struct.pack(">QQ", 16, (64 << 20) + 1) + b"\0" * 256 + struct.pack(">IQ12x", 1, 1)
    put(out, "plover_hdiutil_standin_udif_fuzz", "fork-over-limit", b"\0" * 16 + xml + koly)


def manifests(out):
    put(out, "endpoints_launch_manifest_manifest_fuzz", "actions", b"""# two actions and a prerequisite
[[actions]]
name = "Play"
path = "bin/game{{EXT}}"
args = ["--fullscreen", "-w"]
sandbox = true
platform = "linux"

[actions.locales.fr]
name = "Jouer"

[[actions]]
name = "Manual"
path = "https://example.invalid/manual"

[[prereqs]]
name = "vcredist-2015-x64"
""")
    put(out, "endpoints_launch_manifest_manifest_fuzz", "values",
        b'a.b."c d" = { x = [1, 2.5, -inf, 1979-05-27T07:32:00Z], y = \'lit\' }\ns = """multi\nline"""\n')


def containers(out):
    """Containers as the patch family frames them: a real one, and each
    kind of entry the decoder refuses as it meets it."""
    def entry(path, size=0, mode=0o644, offset=0):
        return pb_field(1, 2, pb_field(1, 2, path) + pb_field(2, 0, mode) +
                        (pb_field(3, 0, size & (1 << 64) - 1) if size else b"") +
                        (pb_field(4, 0, offset) if offset else b""))
    real = (entry(b"a.txt", 3) + entry(b"sub/b.bin", 5, offset=3) +
            pb_field(2, 2, pb_field(1, 2, b"sub") + pb_field(2, 0, 0o755 | 1 << 31)) +
            pb_field(3, 2, pb_field(1, 2, b"lnk") + pb_field(3, 2, b"a.txt")) + pb_field(16, 0, 8))
    put(out, "quarn_tlc_container_fuzz", "real", real)
    put(out, "quarn_tlc_container_fuzz", "empty-records", b"\x0a\x00" * 64)
    put(out, "quarn_tlc_container_fuzz", "negative-size", entry(b"a", -1))
    put(out, "quarn_tlc_container_fuzz", "sizes-overflow", entry(b"a", (1 << 63) - 1) + entry(b"b", 1))
    put(out, "quarn_tlc_container_fuzz", "many-entries", entry(b"a") * 40)
    # A signature cut after its header: it ends before its container.
    put(out, "quarn_wire_wire_fuzz", "signature-cut", struct.pack("<i", 0x0FEF5F01) + b"\x04\x0a\x02\x10\x01")
    # A series of a kind no applier knows (99), with its ops after it.
    series = (pb_field(1, 0, 99) + pb_field(16, 0, 0))
    put(out, "quarn_wire_wire_fuzz", "unknown-series-kind",
        struct.pack("<i", 0x0FEF5F00) + b"\x02\x0a\x00" + pb_varint(len(series)) + series + b"\x03\x08\x81\x10")


def patch(out, tmp, cli):
    if not cli or not os.access(cli, os.X_OK):
        return
    old = os.path.join(tmp, "old")
    new = os.path.join(tmp, "new")
    os.makedirs(old)
    os.makedirs(os.path.join(new, "sub"))
    with open(os.path.join(old, "a.txt"), "wb") as f:
        f.write(TEXT)
    with open(os.path.join(new, "a.txt"), "wb") as f:
        f.write(TEXT[:3000] + b"an edit\n" + TEXT[3000:])
    with open(os.path.join(new, "sub", "b.bin"), "wb") as f:
        f.write(BINARY)
    p = os.path.join(tmp, "patch.pwr")
    subprocess.run([cli, "diff", old, new, p], check=True, capture_output=True)
    with open(p, "rb") as f:
        put(out, "quarn_wire_wire_fuzz", "patch", f.read())
    with open(p + ".sig", "rb") as f:
        put(out, "quarn_wire_wire_fuzz", "signature", f.read())


def main():
    out = sys.argv[1]
    cli = sys.argv[2] if len(sys.argv) > 2 else None
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        decoders(out)
        archives(out, tmp)
        pe(out, os.path.join(tmp))
        macho(out)
        mdns(out)
        records(out)
        daemon(out)
        plists(out)
        manifests(out)
        containers(out)
        patch(out, tmp, cli)


if __name__ == "__main__":
    main()
