"""The hidden storage commands against the loopback fake service."""

import json

from fake_service import fake_service  # noqa: F401  (fixture)

KEY = "test-key"


def cli(run, service, *args):
    return run("--address", service.url("/"), *args, env={"VESTORIA_API_KEY": KEY})


def table_rows(out):
    return [[c.strip() for c in line.strip().strip("|").split("|")]
            for line in out.splitlines() if line.startswith("|")]


def posts(service, path):
    return [r for r in service.requests if r.method == "POST" and r.path == path]


def test_gcs_credentials_are_sent_only_when_flat_text(run, fake_service, tmp_path):
    good = tmp_path / "sa.json"
    good.write_text(json.dumps({"type": "service_account", "private_key": "SECRET"}))
    p = cli(run, fake_service, "create-gcs-creds", "--slug", "mine", "--file", str(good))
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout == ""
    assert fake_service.api.storage_payloads == [{"private_key": "SECRET", "type": "service_account"}]
    assert fake_service.api.storage_credentials[0]["provider"] == "gcs"

    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"type": "service_account", "n": 3}))
    for args in (["--file", str(bad)], ["--file", str(tmp_path / "missing.json")]):
        p = cli(run, fake_service, "create-gcs-creds", *args)
        assert p.returncode == 1
    assert len(posts(fake_service, "/storage/credentials")) == 1

    p = cli(run, fake_service, "create-gcs-creds", "--slug", "x")
    assert p.returncode != 0
    assert "--file" in p.stdout + p.stderr


def test_s3_credentials_send_an_empty_token_and_never_print_the_key(run, fake_service):
    p = cli(run, fake_service, "create-s3-creds", "--region", "eu-west-1", "--access-key-id", "AKID",
            "--access-key", "TOPSECRET")
    assert p.returncode == 0, p.stdout + p.stderr
    assert fake_service.api.storage_payloads == [
        {"region": "eu-west-1", "accessKey": "TOPSECRET", "accessKeyId": "AKID", "sessionToken": ""}]
    assert "TOPSECRET" not in p.stdout + p.stderr


def test_listings_walk_every_page(run, fake_service):
    api = fake_service.api
    for i in range(45):
        api.storage_credentials.append({"uuid": f"u{i:02}", "slug": f"c{i:02}",
                                        "organization_uuid": "org", "provider": "s3"})
    p = cli(run, fake_service, "list-creds")
    assert p.returncode == 0, p.stderr
    rows = table_rows(p.stdout)
    assert rows[0] == ["SLUG", "PROVIDER", "UUID"]
    assert [r[0] for r in rows[1:]] == [f"c{i:02}" for i in range(45)]
    asked = [r for r in fake_service.requests if r.path == "/storage/credentials" and r.method == "GET"]
    assert [r.query.get("page-size") for r in asked] == [["20"]] * 3

    api.storage_buckets.append({"uuid": "b1", "slug": "plain", "organization_uuid": "org", "provider": "gcs",
                                "bucket_name": "bk", "object_prefix": "", "credentials": None})
    api.storage_buckets.append({"uuid": "b2", "slug": "keyed", "organization_uuid": "org", "provider": "aws",
                                "bucket_name": "bk2", "object_prefix": "pre/",
                                "credentials": api.storage_credentials[0]})
    p = cli(run, fake_service, "list-buckets")
    assert p.returncode == 0, p.stderr
    assert table_rows(p.stdout) == [["SLUG", "PROVIDER", "BUCKET", "PREFIX", "CREDENTIALS", "UUID"],
                                    ["plain", "gcs", "bk", "", "None provided", "b1"],
                                    ["keyed", "aws", "bk2", "pre/", "c00", "b2"]]
    one = [r for r in fake_service.requests if r.path == "/storage/buckets" and r.method == "GET"]
    assert len(one) == 1


def test_failed_page_prints_nothing(run, fake_service):
    api = fake_service.api
    for i in range(25):
        api.storage_credentials.append({"uuid": f"u{i}", "slug": f"c{i}", "organization_uuid": "o",
                                        "provider": "s3"})
    api.fail("GET", r"^/storage/credentials$", 500, errors=["nope"], times=1)
    p = cli(run, fake_service, "list-creds")
    assert p.returncode == 1
    assert table_rows(p.stdout) == []


def test_buckets_are_created_updated_and_assigned(run, fake_service):
    api = fake_service.api
    api.storage_credentials.append({"uuid": "u", "slug": "creds", "organization_uuid": "o", "provider": "gcs"})
    api.storage_credentials.append({"uuid": "v", "slug": "other", "organization_uuid": "o", "provider": "gcs"})
    p = cli(run, fake_service, "create-bucket", "--provider", "gcs", "--bucket", "bk", "--credentials", "creds")
    assert p.returncode == 0, p.stdout + p.stderr
    b = api.storage_buckets[0]
    assert (b["slug"], b["object_prefix"], b["credentials"]["slug"]) == ("", "", "creds")
    b["slug"] = "mybucket"
    p = cli(run, fake_service, "update-bucket", "--bucket", "mybucket", "--credentials", "other")
    assert p.returncode == 0, p.stdout + p.stderr
    assert b["credentials"]["slug"] == "other"
    p = cli(run, fake_service, "set-game-bucket", "--game", "g", "--bucket", "mybucket")
    assert p.returncode == 0, p.stdout + p.stderr
    assert api.game_buckets == {"g": "mybucket"}
    p = cli(run, fake_service, "update-bucket", "--bucket", "none", "--credentials", "other")
    assert p.returncode == 1


def test_commands_are_hidden_but_run(run):
    p = run("--help")
    for name in ("create-gcs-creds", "create-s3-creds", "list-creds", "create-bucket", "list-buckets",
                 "update-bucket", "set-game-bucket"):
        assert name not in p.stdout + p.stderr
