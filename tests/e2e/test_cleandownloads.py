"""Finding and wiping leftovers of download folders over the daemon, sizes
compared with what `du` reports."""

import os
import subprocess

from catalogue_env import cat  # noqa: F401
from daemon_client import daemon, fake_service  # noqa: F401


def du_bytes(path):
    # Apparent sizes of every entry, as the search counts them.
    out = subprocess.run(["du", "-s", "-b", str(path)], check=True, capture_output=True, text=True).stdout
    return int(out.split()[0])


def fill(root):
    (root / "old-1" / "sub").mkdir(parents=True)
    (root / "old-1" / "sub" / "a.bin").write_bytes(b"a" * 5000)
    (root / "old-1" / "b.bin").write_bytes(b"b" * 123)
    (root / "keep").mkdir()
    (root / "keep" / "c.bin").write_bytes(b"c" * 10)
    (root / "stray.txt").write_bytes(b"x" * 77)


def test_search_lists_sizes_whitelist_and_repeats(cat, tmp_path):
    r1, r2 = tmp_path / "one" / "downloads", tmp_path / "two" / "downloads"
    for r in (r1, r2):
        r.mkdir(parents=True)
        fill(r)
    roots = [str(r1), str(tmp_path / "missing"), str(r2), str(r1)]
    entries = cat.call("CleanDownloads.Search", {"roots": roots, "whitelist": ["keep"]})["entries"]
    expect = []
    for r in (r1, r2, r1):
        expect += [{"path": str(r / "old-1"), "size": du_bytes(r / "old-1")},
                   {"path": str(r / "stray.txt"), "size": 77}]
    assert entries == expect
    assert sum("Ignoring whitelisted (keep)" in m for m in cat.logs()) == 3
    assert not any("missing" in m for m in cat.logs())  # a missing root is skipped silently


def test_search_of_nothing_answers_null(cat, tmp_path):
    (tmp_path / "empty").mkdir()
    r = cat.call("CleanDownloads.Search", {"roots": [str(tmp_path / "missing"), str(tmp_path / "empty")]})
    assert r["entries"] is None
    assert "roots" in cat.error("CleanDownloads.Search", {}).message


def test_unreadable_root_is_warned_about(cat, tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    assert cat.call("CleanDownloads.Search", {"roots": [str(f)]})["entries"] is None
    assert any(m.startswith(f"Cannot scan root ({f}): ") for m in cat.logs())


def test_apply_wipes_entries_and_goes_on(cat, tmp_path):
    root = tmp_path / "downloads"
    root.mkdir()
    fill(root)
    entries = cat.call("CleanDownloads.Search", {"roots": [str(root)], "whitelist": ["keep"]})["entries"]
    gone = {"path": str(root / "gone-already"), "size": 2048}
    assert cat.call("CleanDownloads.Apply", {"entries": [gone] + entries}) == {}
    assert sorted(os.listdir(root)) == ["keep"]
    logs = cat.logs()
    assert f"Wiping ({root / 'gone-already'}) - 2.00 KiB" in logs
    assert f"Wiping ({root / 'stray.txt'}) - 77 B" in logs
    assert not any(m.startswith("Could not wipe") for m in logs)


def test_apply_never_wipes_a_location_or_its_parents(cat, tmp_path):
    loc = tmp_path / "games" / "loc"
    (loc / "downloads" / "old").mkdir(parents=True)
    (loc / "downloads" / "old" / "f").write_text("f")
    cat.call("Install.Locations.Add", {"id": "L", "path": str(loc)})
    refused = [str(loc), str(tmp_path / "games"), str(loc) + "/", str(loc / "downloads" / "..")]
    entries = [{"path": p, "size": 1} for p in refused] + [{"path": str(loc / "downloads" / "old"), "size": 1}]
    assert cat.call("CleanDownloads.Apply", {"entries": entries}) == {}
    assert loc.is_dir() and (loc / "downloads").is_dir()
    assert not (loc / "downloads" / "old").exists()
    warned = [m for m in cat.logs() if m.startswith("Could not wipe (")]
    assert len(warned) == len(refused)
