"""fetch against the loopback fake service: the head build's default
archive of a channel downloaded and extracted into an empty folder."""

import io
import os
import tarfile
import zipfile

import pytest

from build_tree import tree
from fake_service import areas, fake_service  # noqa: F401  (fixture)

p2p = next(a for a in areas if hasattr(a, "add_sharded_file"))

KEY = "test-key"
TARGET = "owner/game"


def fetch(run, service, *args):
    return run("--address", service.url("/"), "fetch", *args, env={"VESTORIA_API_KEY": KEY, "LANG": "C.UTF-8"})


def zip_of(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


def tar_gz_of(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def channel_with(service, name, data=None, state="uploaded", sub_type="default"):
    """A channel whose head build holds one archive file (none without data)."""
    api = service.api
    up = api.add_upload(1)
    build = api.add_build(up["id"])
    if data is not None:
        f = api.add_build_file(build["id"], type="archive", sub_type=sub_type, state=state, size=len(data))
        service.put_download(f"/quarn/builds/{build['id']}/files/{f['id']}/download", data)
    api.add_channel(TARGET, name, head=build["id"], upload_id=up["id"])
    return build


FILES = {"game/run.sh": b"#!/bin/sh\necho hi\n", "game/data/level1.bin": os.urandom(200_000), "readme.txt": b"hi"}


@pytest.mark.parametrize("pack", [zip_of, tar_gz_of], ids=["zip", "tar.gz"])
def test_fetch_extracts_the_head_archive(run, fake_service, tmp_path, pack):
    channel_with(fake_service, "linux", pack(FILES))
    out = tmp_path / "deep" / "out"
    p = fetch(run, fake_service, "Owner/Game:linux", str(out))
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Getting last build of channel linux" in p.stdout
    assert f"Extracting into {out}" in p.stdout
    assert p.stdout.count("Extracted ") == 1 and "(in 3 files, " in p.stdout
    expected = tmp_path / "expected"
    for name, data in FILES.items():
        (expected / name).parent.mkdir(parents=True, exist_ok=True)
        (expected / name).write_bytes(data)
    assert [e[:3] for e in tree(out)] == [e[:3] for e in tree(expected)]
    # The key travels only in the download address, never in the output.
    assert "api_key" not in p.stdout + p.stderr


def test_non_empty_folder_is_refused_before_any_request(run, fake_service, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / ".hidden").write_text("x")
    p = fetch(run, fake_service, "owner/game:linux", str(out))
    assert p.returncode == 1
    assert f"Destination directory {out} exists and is not empty" in p.stdout + p.stderr
    assert fake_service.requests == []


def test_output_that_is_a_file(run, fake_service, tmp_path):
    out = tmp_path / "file"
    out.write_text("x")
    p = fetch(run, fake_service, "owner/game:linux", str(out))
    assert p.returncode == 1
    assert fake_service.requests == []
    assert out.read_text() == "x"


def test_target_without_channel_after_making_the_folder(run, fake_service, tmp_path):
    out = tmp_path / "made"
    p = fetch(run, fake_service, "owner/game", str(out))
    assert p.returncode == 1
    assert ("invalid spec: owner/game, missing channel (examples: owner/game:windows-32-beta, "
            "owner/game:linux-64)") in p.stdout + p.stderr
    assert out.is_dir()


@pytest.mark.parametrize("case,message", [
    ("no builds", "Channel beta doesn't have any builds yet"),
    ("processing", "Channel beta's latest build is still processing"),
    ("optimized only", "Channel beta's latest build is still processing"),
    ("no archive", "Channel beta's latest build is still processing"),
])
def test_channel_without_a_ready_archive(run, fake_service, tmp_path, case, message):
    if case == "no builds":
        fake_service.api.add_channel(TARGET, "beta", upload_id=fake_service.api.add_upload(1)["id"])
    elif case == "processing":
        channel_with(fake_service, "beta", zip_of(FILES), state="processing")
    elif case == "optimized only":
        channel_with(fake_service, "beta", zip_of(FILES), sub_type="optimized")
    else:
        channel_with(fake_service, "beta")
    out = tmp_path / "out"
    p = fetch(run, fake_service, "owner/game:beta", str(out))
    assert p.returncode == 1
    assert message in p.stdout + p.stderr
    assert list(out.iterdir()) == []


def test_archive_of_unknown_kind(run, fake_service, tmp_path):
    build = channel_with(fake_service, "beta", os.urandom(4096))
    out = tmp_path / "out"
    p = fetch(run, fake_service, "owner/game:beta", str(out))
    assert p.returncode == 1
    f = build["files"][0]
    assert f"don't know how to extract /quarn/builds/{build['id']}/files/{f['id']}/download" in p.stdout + p.stderr


def test_fetch_reads_the_cached_shards_the_service_lists(run, fake_service, tmp_path):
    data = zip_of(FILES)
    build = channel_with(fake_service, "linux", data)
    f = build["files"][0]
    cut = [len(data) // 3, len(data) // 3]
    p2p.add_sharded_file(fake_service, build["id"], f["id"], data, cut + [len(data) - sum(cut)])
    out = tmp_path / "out"
    p = fetch(run, fake_service, "Owner/Game:linux", str(out))
    assert p.returncode == 0, p.stdout + p.stderr
    assert sorted(e[1] for e in tree(out) if e[0] == "F") == sorted(FILES)
    for i in range(3):
        assert fake_service.requests_for(p2p.shard_path(build["id"], f["id"], i)), i
    assert not fake_service.requests_for(f"/quarn/builds/{build['id']}/files/{f['id']}/download")
