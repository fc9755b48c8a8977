#!/usr/bin/python3
"""Makes UDIF disk images for tests.

    mkudif.py --folder DIR --out IMG [options]     HFS+ volume of DIR, wrapped
    mkudif.py --volume RAW --out IMG [options]     a raw volume, wrapped

Options: --method zlib|bzip2|raw|mixed (chunk encoding; mixed rotates through
the three and adds zero-fill chunks for zero runs), --crc (CRC-32 data and
block-table checksums), --sla FILE (an "LPic" resource 5000 naming English
and a "TEXT" resource 5000 holding FILE's bytes), --extra NAME=FILE (one more
partition after the volume, repeatable), --volname NAME.

The HFS+ volume comes from `xorriso -as mkisofs -hfsplus`, cut out of the
hybrid image at its "Apple_HFS" partition map entry.
"""

import argparse
import bz2
import os
import plistlib
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib

SECTOR = 512
CHUNK_SECTORS = 2048  # 1 MiB of volume per chunk, as the tool writes them

ZERO, RAW, FREE, ZLIB, BZIP2, COMMENT, END = 0, 1, 2, 0x80000005, 0x80000006, 0x7FFFFFFE, 0xFFFFFFFF


def hfs_volume(folder, volname="Sample"):
    """The HFS+ volume bytes of `folder`, from xorriso's hybrid image."""
    with tempfile.TemporaryDirectory() as tmp:
        iso = os.path.join(tmp, "v.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-V", volname, "-o", iso, folder],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = open(iso, "rb").read()
    return cut_apple_hfs(data)


def cut_apple_hfs(disk):
    """The bytes of the first "Apple_HFS" entry of an Apple partition map."""
    if disk[:2] != b"ER":
        raise SystemExit("no driver descriptor record")
    bs = struct.unpack(">H", disk[2:4])[0]
    count = None
    i = 1
    while count is None or i <= count:
        e = disk[i * bs:(i + 1) * bs]
        if e[:2] != b"PM":
            break
        count, start, length = struct.unpack(">III", e[4:16])
        ptype = e[48:80].split(b"\0")[0]
        if ptype == b"Apple_HFS":
            return disk[start * bs:(start + length) * bs]
        i += 1
    raise SystemExit("no Apple_HFS partition")


def encode(method, raw):
    if method == ZLIB:
        return zlib.compress(raw, 6)
    if method == BZIP2:
        return bz2.compress(raw, 9)
    return raw


def blkx_table(part_bytes, first_sector, data_offset, method, crc, index):
    """(mish bytes, encoded data) for one partition."""
    assert len(part_bytes) % SECTOR == 0
    sectors = len(part_bytes) // SECTOR
    chunks, out = [], bytearray()
    rotation = [ZLIB, BZIP2, RAW]
    for n, s in enumerate(range(0, sectors, CHUNK_SECTORS)):
        cnt = min(CHUNK_SECTORS, sectors - s)
        raw = part_bytes[s * SECTOR:(s + cnt) * SECTOR]
        kind = method
        if method == "mixed":
            kind = ZERO if raw.count(0) == len(raw) else rotation[n % 3]
        if kind == ZERO:
            chunks.append((ZERO, s, cnt, data_offset + len(out), 0))
            continue
        enc = encode(kind, raw)
        chunks.append((kind, s, cnt, data_offset + len(out), len(enc)))
        out += enc
    if method == "mixed":
        chunks.insert(0, (COMMENT, 0, 0, data_offset, 0))
    chunks.append((END, sectors, 0, data_offset + len(out), 0))
    ck = (2, 32, zlib.crc32(part_bytes)) if crc else (0, 0, 0)
    head = struct.pack(">4sIQQQII24x", b"mish", 1, first_sector, sectors, 0, CHUNK_SECTORS + 8, index)
    head += struct.pack(">II", ck[0], ck[1]) + struct.pack(">I", ck[2]) + b"\0" * 124
    head += struct.pack(">I", len(chunks))
    for c in chunks:
        head += struct.pack(">II", c[0], 0) + struct.pack(">QQQQ", c[1], c[2], c[3], c[4])
    return head, bytes(out)


def lpic(default_lang, entries):
    return struct.pack(">hh", default_lang, len(entries)) + b"".join(
        struct.pack(">hhh", *e) for e in entries)


def build(parts, method, crc=False, sla=None, extra_resources=None):
    """A UDIF image of `parts`, a list of (name, bytes), as one bytes object."""
    blkx, data, sector = [], bytearray(), 0
    for i, (name, b) in enumerate(parts):
        if len(b) % SECTOR:
            b = b + b"\0" * (SECTOR - len(b) % SECTOR)
        mish, enc = blkx_table(b, sector, len(data), method, crc, i)
        blkx.append({"Attributes": "0x0050", "CFName": name, "Data": mish, "ID": str(i - 1 if len(parts) > 1 else 0),
                     "Name": name})
        data += enc
        sector += len(b) // SECTOR
    fork = {"blkx": blkx}
    if sla is not None:
        fork["LPic"] = [{"Attributes": "0x0000", "Data": lpic(0, [(0, 0, 0)]), "ID": "5000", "Name": ""}]
        fork["TEXT"] = [{"Attributes": "0x0000", "Data": sla, "ID": "5000", "Name": "English SLA"}]
    if extra_resources:
        fork.update(extra_resources)
    xml = plistlib.dumps({"resource-fork": fork})
    xml_off = len(data)
    ck = (2, 32, zlib.crc32(bytes(data))) if crc else (0, 0, 0)
    koly = struct.pack(">4sIIIQQQQQII16s", b"koly", 4, 512, 1, 0, 0, len(data), 0, 0, 1, 1, uuid.uuid4().bytes)
    koly += struct.pack(">III", ck[0], ck[1], ck[2]) + b"\0" * 124
    koly += struct.pack(">QQ", xml_off, len(xml)) + b"\0" * 120
    koly += struct.pack(">II", 0, 0) + b"\0" * 128
    koly += struct.pack(">IQ12x", 1, sector)
    assert len(koly) == 512
    return bytes(data) + xml + koly


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--folder")
    src.add_argument("--volume")
    ap.add_argument("--out", required=True)
    ap.add_argument("--method", default="zlib", choices=["zlib", "bzip2", "raw", "mixed"])
    ap.add_argument("--crc", action="store_true")
    ap.add_argument("--sla")
    ap.add_argument("--extra", action="append", default=[])
    ap.add_argument("--volname", default="Sample")
    a = ap.parse_args()
    vol = hfs_volume(a.folder, a.volname) if a.folder else open(a.volume, "rb").read()
    method = {"zlib": ZLIB, "bzip2": BZIP2, "raw": RAW, "mixed": "mixed"}[a.method]
    parts = [("disk image (Apple_HFS : 1)", vol)]
    for e in a.extra:
        name, path = e.split("=", 1)
        parts.append((name, open(path, "rb").read()))
    sla = open(a.sla, "rb").read() if a.sla else None
    with open(a.out, "wb") as f:
        f.write(build(parts, method, a.crc, sla))


if __name__ == "__main__":
    sys.exit(main())


def many_files_image(tmp_path):
    """An HFS+ image of 3,000 small files in 30 folders: slow enough to attach
    that a test can interrupt the attach. Returns its path."""
    src = tmp_path / "many"
    for d in range(30):
        (src / f"d{d}").mkdir(parents=True)
        for f in range(100):
            (src / f"d{d}" / f"f{f}").write_bytes(b"x" * 100)
    img = tmp_path / "many.dmg"
    img.write_bytes(build([("disk image (Apple_HFS : 1)", hfs_volume(str(src)))], ZLIB))
    return img
