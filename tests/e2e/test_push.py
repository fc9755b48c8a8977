"""push against the loopback fake service: builds created, the patch and
signature streamed into resumable sessions or S3 multipart uploads, both
files finalized; the stored patch applies and the stored signature
verifies. Failures of the storage finalize nothing."""

import os
import shutil
import subprocess

import pytest

from build_tree import tree
from fake_service import fake_service  # noqa: F401  (fixture)

KEY = "test-key"
TARGET = "owner/game"


def push(run, service, *args, input=None, env=None, timeout=120):
    full_env = {"VESTORIA_API_KEY": KEY, "LANG": "C.UTF-8"}
    if service.publish.provider == "s3":
        full_env["AWS_ENDPOINT_URL_S3"] = service.s3.endpoint()
    full_env.update(env or {})
    return run("--address", service.url("/"), "push", *args, env=full_env, input=input, timeout=timeout)


def write_tree(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data.encode() if isinstance(data, str) else data)
    return root


def game(service, title=TARGET):
    return service.api.add_game(title=title, user_id=1)


def builds_of(service, channel):
    api = service.api
    c = api.channels.get((TARGET, channel))
    return [b for b in api.builds.values() if c and b["upload_id"] == c["upload_id"]]


def files_of(build):
    return {f["type"]: f for f in build["files"]}


def make_head(service, channel, build):
    """What the service does once a pushed build is processed."""
    build["state"] = "completed"
    service.api.channels[(TARGET, channel)]["head_id"] = build["id"]


def stored(service, build, kind, tmp_path):
    """The uploaded bytes of the build's file of `kind`, as a local file."""
    f = files_of(build)[kind]
    data = service.publish.bytes_of(build["id"], f["id"])
    assert f["state"] == "uploaded" and f["size"] == len(data)
    path = tmp_path / f"{build['id']}.{kind}"
    path.write_bytes(data)
    return path


@pytest.fixture(params=["gcs", "s3"])
def provider(request, fake_service):
    fake_service.publish.provider = request.param
    return request.param


def test_first_and_edited_push_apply_and_verify(run, fake_service, provider, tmp_path):
    game(fake_service)
    v1 = write_tree(tmp_path / "v1", {"data/a.bin": os.urandom(300_000), "b.txt": "hello\n" * 5000,
                                      "empty": ""})
    p = push(run, fake_service, str(v1), "Owner/Game:Beta", "--force-yes", "--userversion", "1.0")
    assert p.returncode == 0, p.stdout + p.stderr
    size = 300_000 + 6 * 5000
    assert f"Added {size / 1024:.2f} KiB fresh data" in p.stdout
    assert "For channel" not in p.stdout
    assert "Use the `vestoria-cli status Owner/Game:Beta` for more information." in p.stdout
    [first] = builds_of(fake_service, "beta")
    assert first["user_version"] == "1.0"
    patch1 = stored(fake_service, first, "patch", tmp_path)
    p = run("apply", str(patch1), "/dev/null", "--dir", str(tmp_path / "out1"))
    assert p.returncode == 0, p.stdout + p.stderr
    assert tree(tmp_path / "out1") == tree(v1)

    make_head(fake_service, "beta", first)
    v2 = tmp_path / "v2"
    shutil.copytree(v1, v2)
    write_tree(v2, {"b.txt": "hello\n" * 4000 + "changed\n", "new/c.txt": "fresh"})
    p = push(run, fake_service, str(v2), "owner/game:beta", "--force-yes")
    assert p.returncode == 0, p.stdout + p.stderr
    assert f"For channel `beta`: last build is {first['id']}, downloading its signature" in p.stdout
    assert "Re-used " in p.stdout and "% of old, added " in p.stdout
    second = next(b for b in builds_of(fake_service, "beta") if b["id"] != first["id"])
    assert second["parent_build_id"] == first["id"]
    patch2 = stored(fake_service, second, "patch", tmp_path)
    p = run("apply", str(patch2), str(v1), "--dir", str(tmp_path / "out2"))
    assert p.returncode == 0, p.stdout + p.stderr
    assert tree(tmp_path / "out2") == tree(v2)
    p = run("verify", str(stored(fake_service, second, "signature", tmp_path)), str(v2))
    assert p.returncode == 0, p.stdout + p.stderr
    if provider == "s3":
        assert fake_service.s3.aborts == []
        assert set(fake_service.s3.regions) == {"eu-west-3"}
    else:
        # Header names as the service sent them, in canonical form.
        assert all(h.get("X-Goog-Meta-Origin") == "push" for h in fake_service.publish.session_posts)


def big_source(tmp_path):
    # Past what the uploads buffer, so the failure meets the patch writer.
    return write_tree(tmp_path / "big", {"blob.bin": os.urandom(48 << 20)})


def test_upload_failing_midway_finalizes_nothing(run, fake_service, provider, tmp_path):
    game(fake_service)
    src = big_source(tmp_path)
    if provider == "s3":
        fake_service.s3.fail("part", status=403, part=1)
    else:
        fake_service.publish.fail(status=410, type="patch")
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 1
    assert "computing and writing patch: " in p.stdout + p.stderr
    expected = "HTTP 403" if provider == "s3" else "got HTTP 410 (gcsSessionPoisonedOrExpired)"
    assert expected in p.stdout + p.stderr
    [build] = builds_of(fake_service, "beta")
    assert {f["state"] for f in build["files"]} == {"uploading"}
    if provider == "s3":
        assert len(fake_service.s3.aborts) == 2  # the failed patch, and the signature cut short
        assert fake_service.s3.objects == {}


@pytest.mark.parametrize("status,kind", [(410, "gcsSessionPoisonedOrExpired"), (404, "gcsSessionNotFound")])
def test_session_gone_after_the_last_write(run, fake_service, tmp_path, status, kind):
    game(fake_service)
    fake_service.publish.fail(status=status, type="signature")
    src = write_tree(tmp_path / "src", {"a": "small"})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 1
    assert f"got HTTP {status} ({kind})" in p.stdout + p.stderr
    [build] = builds_of(fake_service, "beta")
    assert all(f["state"] != "uploaded" for f in build["files"])


def push_and_apply(run, service, src, tmp_path):
    """Pushes `src` to the beta channel and checks that its stored patch
    rebuilds it; gives the build."""
    p = push(run, service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 0, p.stdout + p.stderr
    [build] = builds_of(service, "beta")
    patch = stored(service, build, "patch", tmp_path)
    p = run("apply", str(patch), "/dev/null", "--dir", str(tmp_path / "out"))
    assert p.returncode == 0, p.stdout + p.stderr
    assert tree(tmp_path / "out") == tree(src)
    return build


def test_partial_commit_and_server_error_are_resumed(run, fake_service, tmp_path):
    game(fake_service)
    pub = fake_service.publish
    pub.fail(commit=262144, type="patch")
    pub.fail(status=503, type="patch")
    src = write_tree(tmp_path / "src", {"a.bin": os.urandom(900_000)})
    push_and_apply(run, fake_service, src, tmp_path)
    ranges = [r for _, r in pub.chunks]
    assert "bytes */*" in ranges  # the 503 led to a status query


@pytest.mark.parametrize("status", [503, 500])
def test_final_chunk_stored_but_answered_in_error_is_a_success(run, fake_service, tmp_path, status):
    game(fake_service)
    pub = fake_service.publish
    pub.fail(then=status, type="patch")
    src = write_tree(tmp_path / "src", {"a": "small", "d/b": "also small"})
    build = push_and_apply(run, fake_service, src, tmp_path)
    session = pub.session_for(build["id"], files_of(build)["patch"]["id"])
    sid = next(k for k, v in pub.sessions.items() if v is session)
    # One final chunk, answered in error, then the status query that found it complete.
    assert [r for k, r in pub.chunks if k == sid][-1] == "bytes */*"


def test_committed_range_past_the_bytes_sent_fails(run, fake_service, tmp_path):
    game(fake_service)
    fake_service.publish.fail(range="bytes=0-99999999", type="patch")
    src = write_tree(tmp_path / "src", {"a": "x" * 1000})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 1
    assert "upload failed: committed range bytes=0-99999999 goes past the" in p.stdout + p.stderr


@pytest.mark.parametrize("statuses,closed_patch", [([200], False), ([201, 200], True)])
def test_session_answered_200_instead_of_201(run, fake_service, tmp_path, statuses, closed_patch):
    game(fake_service)
    pub = fake_service.publish
    pub.session_status = list(statuses)
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 1
    assert ("creating remote patch and signature files: while creating resumable upload session, got HTTP 200"
            in p.stdout + p.stderr)
    # The patch's upload, already open when the signature's failed, is closed.
    assert (len(pub.chunks) == 1) == closed_patch
    [build] = builds_of(fake_service, "beta")
    assert all(f["state"] != "uploaded" for f in build["files"])


def test_unreachable_upload_address(run, fake_service, tmp_path):
    game(fake_service)
    fake_service.publish.upload_url = "http://127.0.0.1:9/never"
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes")
    assert p.returncode == 1
    assert "creating remote patch and signature files: " in p.stdout + p.stderr


def test_debug_lines_hide_upload_rights(run, fake_service, tmp_path):
    game(fake_service)
    pub = fake_service.publish
    pub.upload_params = {"x-goog-signature": "SIGNED-PARAM-VALUE"}
    pub.upload_headers = {"x-goog-meta-origin": "SECRET-HEADER-VALUE"}
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = run("--address", fake_service.url("/"), "--verbose", "push", str(src), "owner/game:beta", "--force-yes",
            env={"VESTORIA_API_KEY": KEY})
    assert p.returncode == 0, p.stdout + p.stderr
    out = p.stdout + p.stderr
    assert "Created patch build file: {ID:" in out
    assert "Started resumable upload session /storage-sessions" in out
    assert "x-goog-signature" in out  # the parameter names as the service sent them
    secrets = ["SIGNED-PARAM-VALUE", "SECRET-HEADER-VALUE", "X-Goog-Signature=", "upload_id="]
    secrets += list(pub.sessions)
    for secret in secrets:
        assert secret not in out


def test_s3_credentials_never_printed(run, fake_service, tmp_path):
    game(fake_service)
    fake_service.publish.provider = "s3"
    fake_service.s3.fail("complete", status=400)
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = run("--address", fake_service.url("/"), "--verbose", "push", str(src), "owner/game:beta", "--force-yes",
            env={"VESTORIA_API_KEY": KEY, "AWS_ENDPOINT_URL_S3": fake_service.s3.endpoint()})
    assert p.returncode == 1
    assert "s3: CompleteMultipartUpload builds/" in p.stdout + p.stderr
    out = p.stdout + p.stderr
    for secret in ("push/secret+key", "push-session-token"):
        assert secret not in out


def test_s3_endpoint_in_the_clear_is_refused(run, fake_service, tmp_path):
    game(fake_service)
    fake_service.publish.provider = "s3"
    src = write_tree(tmp_path / "src", {"a": "x"})
    p = push(run, fake_service, str(src), "owner/game:beta", "--force-yes",
             env={"AWS_ENDPOINT_URL_S3": "http://example.invalid/s3"})
    assert p.returncode == 1
    assert "creating remote patch and signature files: s3: endpoint http://example.invalid/s3" in p.stdout + p.stderr
    assert fake_service.s3.uploads == {}
