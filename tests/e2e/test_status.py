"""status against the loopback fake service: the developed games, and the
channels of one project with their head and pending builds."""

import json

from fake_service import fake_service  # noqa: F401  (fixture)

KEY = "test-key"


def status(run, service, *args, json_mode=False):
    words = ["--address", service.url("/")]
    if json_mode:
        words.append("--json")
    return run(*words, "status", *args, env={"VESTORIA_API_KEY": KEY, "LANG": "C.UTF-8"})


def table_rows(out):
    """The cells of every '|' line of the tables in `out`."""
    return [[c.strip() for c in line.strip().strip("|").split("|")]
            for line in out.splitlines() if line.startswith("|")]


def test_developed_games_sorted_by_title(run, fake_service):
    api = fake_service.api
    b = api.add_game(title="Beta", user_id=1)
    a = api.add_game(title="Alpha", user_id=1)
    api.add_game(title="Other", user_id=2)
    p = status(run, fake_service)
    assert p.returncode == 0, p.stderr
    assert table_rows(p.stdout) == [["SLUG", "ID", "UUID"],
                                    ["Alpha", f"#{a['id']}", a["uuid"]],
                                    ["Beta", f"#{b['id']}", b["uuid"]]]
    assert "No developed games" not in p.stdout


def test_no_games_list_is_said_then_an_empty_table(run, fake_service):
    fake_service.api.fail("GET", r"^/profile/games$", 200, body="{}", times=1)
    p = status(run, fake_service)
    assert p.returncode == 0, p.stderr
    assert "No developed games" in p.stdout
    assert table_rows(p.stdout) == [["SLUG", "ID", "UUID"]]


def test_channels_heads_pending_and_filter(run, fake_service):
    api = fake_service.api
    target = "owner/game"
    up = api.add_upload(1)
    done = api.add_build(up["id"], state="completed", version=7, user_version="")
    tagged = api.add_build(up["id"], state="completed", version=8, user_version="1.2",
                           parent_build_id=done["id"])
    failed = api.add_build(up["id"], id=12, state="failed", parent_build_id=10)
    busy = api.add_build(up["id"], state="processing", parent_build_id=0)
    api.add_channel(target, "beta", head=tagged["id"], upload_id=up["id"], pending_id=busy["id"])
    api.add_channel(target, "alpha", head=done["id"], upload_id=up["id"])
    api.add_channel(target, "broken", head=failed["id"], upload_id=up["id"])
    api.add_channel(target, "empty", upload_id=up["id"])

    p = status(run, fake_service, "Owner/Game", json_mode=True)
    assert p.returncode == 0, p.stderr
    u = f"#{up['id']}"
    assert table_rows(p.stdout) == [
        ["CHANNEL", "UPLOAD", "BUILD", "VERSION"],
        ["alpha", u, f"\u2713 #{done['id']}", "7"],
        ["beta", u, f"\u2713 #{tagged['id']} (from #{done['id']})", "1.2"],
        ["", "", f"\u2022 #{busy['id']} (from #0)", ""],
        ["broken", u, "#12 (failed) (from #10)", ""],
        ["empty", u, "No builds yet", ""],
    ]
    # The table stays plain text in JSON mode; a failed build's cell starts with two blanks.
    assert "|   #12 (failed) (from #10) |" in p.stdout

    p = status(run, fake_service, "Owner/Game:Beta")
    assert p.returncode == 0, p.stderr
    assert [r[0] for r in table_rows(p.stdout)] == ["CHANNEL", "beta", ""]

    p = status(run, fake_service, "owner/game:nope")
    assert p.returncode == 0, p.stderr
    assert "No channel nope found for owner/game" in p.stdout
    assert table_rows(p.stdout) == []


def test_project_without_channels_and_bad_specs(run, fake_service):
    p = status(run, fake_service, "someone/else")
    assert p.returncode == 0, p.stderr
    assert "No channel  found for someone/else" in p.stdout

    p = status(run, fake_service, "a/b:c:d")
    assert p.returncode == 1
    assert ("parsing spec a/b:c:d: invalid spec: a/b:c:d, expected something of the form "
            "user/page:channel") in p.stdout + p.stderr


def test_listing_failure_is_wrapped(run, fake_service):
    fake_service.api.fail("GET", r"^/quarn/channels$", 500, errors=["boom"])
    p = status(run, fake_service, "owner/game")
    assert p.returncode == 1
    assert "listing channels: " in p.stdout + p.stderr
    assert "boom" in p.stdout + p.stderr
