"""test-prereqs and install-prereqs against the fake service's registry:
the listing, downloads into the work folder (kept between runs), the plan,
and the Linux install (modes set, the SUID step inside a user namespace)."""

import json
import os
import shutil
import stat
import subprocess

import pytest

from fake_service import fake_service  # noqa: F401  (fixture)

REGISTRY = {
    "zeta": {"fullName": "Last one", "arch": "amd64", "version": "2", "command": "z.bin",
             "linux": {"type": "hosted", "ensureExecutable": ["z.bin"]}},
    "alpha": {"fullName": "First one", "arch": "386", "version": "1.0", "command": "a.bin",
              "linux": {"type": "hosted", "ensureSuidRoot": ["a.bin"]}},
}


def env(tmp_path):
    return {"TMPDIR": str(tmp_path / "tmp"), "LANG": "C.UTF-8"}


def prereqs(run, service, tmp_path, *args, json_mode=False):
    (tmp_path / "tmp").mkdir(exist_ok=True)
    words = ["--address", service.url("/")] + (["--json"] if json_mode else [])
    return run(*words, "test-prereqs", *args, env=env(tmp_path))


def test_listing_without_names(run, fake_service, tmp_path):
    fake_service.redist.publish(REGISTRY)
    p = prereqs(run, fake_service, tmp_path, json_mode=True)
    assert p.returncode == 0, p.stdout + p.stderr
    rows = [[c.strip() for c in line.strip().strip("|").split("|")]
            for line in p.stdout.splitlines() if line.startswith("|")]
    assert rows == [["Name", "Arch", "Description", "Version"],
                    ["alpha", "386", "First one", "1.0"],
                    ["zeta", "amd64", "Last one", "2"]]
    assert not (tmp_path / "tmp" / "bolvin-test-prereqs").exists()
    assert fake_service.redist.requests("info.json")[0].query.get("t")


def test_download_plan_install_and_second_run(run, fake_service, tmp_path):
    fake_service.redist.publish(REGISTRY)
    fake_service.redist.payload("zeta", "z.bin", b"#!/bin/sh\necho z\n")
    p = prereqs(run, fake_service, tmp_path, "zeta", "missing", json_mode=True)
    assert p.returncode == 0, p.stdout + p.stderr
    work = tmp_path / "tmp" / "bolvin-test-prereqs"
    assert stat.S_IMODE(work.stat().st_mode) == 0o700
    assert stat.S_IMODE((work / "zeta" / "z.bin").stat().st_mode) == 0o755
    plan = json.loads((work / "bolvin_install_plan.json").read_text())
    assert [t["name"] for t in plan["tasks"]] == ["zeta"]
    assert plan["tasks"][0]["workDir"] == str(work / "zeta")
    assert plan["tasks"][0]["info"]["fullName"] == "Last one"
    lines = [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]
    messages = [l.get("message", "") for l in lines]
    assert "Unknown prereq missing, skipping" in messages
    states = [l["value"] for l in lines if l.get("type") == "result"]
    assert states == [{"type": "state", "name": "zeta", "status": "installing"},
                      {"type": "state", "name": "zeta", "status": "done"}]
    assert len(fake_service.redist.requests("zeta/z.bin")) == 1

    p = prereqs(run, fake_service, tmp_path, "zeta")
    assert p.returncode == 0, p.stdout
    # The payload in place is checked by a range request, not fetched whole.
    again = fake_service.redist.requests("zeta/z.bin")
    assert len(again) > 1 and again[1].headers.get("Range")


def test_only_unknown_names_and_registry_faults(run, fake_service, tmp_path):
    fake_service.redist.publish(REGISTRY)
    p = prereqs(run, fake_service, tmp_path, "nothing")
    assert p.returncode == 0, p.stdout
    assert "All done! (Spent " in p.stdout
    fake_service.fault("/redist/info.json", status=404)
    p = prereqs(run, fake_service, tmp_path)
    assert p.returncode == 1
    assert "While getting redist registry, got HTTP 404" in p.stdout
    fake_service.redist.publish_raw(b"{not json")
    p = prereqs(run, fake_service, tmp_path)
    assert p.returncode == 1
    assert "json:" in p.stdout


def test_a_work_folder_others_can_write_is_refused(run, fake_service, tmp_path):
    fake_service.redist.publish(REGISTRY)
    work = tmp_path / "tmp" / "bolvin-test-prereqs"
    work.mkdir(parents=True)
    work.chmod(0o777)
    p = prereqs(run, fake_service, tmp_path, "zeta")
    assert p.returncode == 1
    assert f"refusing to use {work}: others can write to it" in p.stdout


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare")
def test_suid_step_inside_a_user_namespace(cli_path, fake_service, tmp_path):
    probe = subprocess.run(["unshare", "-r", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("user namespaces are not available")
    fake_service.redist.publish(REGISTRY)
    fake_service.redist.payload("alpha", "a.bin", b"payload")
    (tmp_path / "tmp").mkdir()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), **env(tmp_path)}
    p = subprocess.run(["unshare", "-r", cli_path, "--address", fake_service.url("/"), "test-prereqs", "alpha"],
                       env=full_env, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
    target = tmp_path / "tmp" / "bolvin-test-prereqs" / "alpha" / "a.bin"
    assert "Making (" + str(target) + ") SUID" in p.stdout
    assert stat.S_IMODE(target.stat().st_mode) == 0o4755


def test_install_prereqs_bad_plans(run, tmp_path):
    p = run("install-prereqs", str(tmp_path / "missing.json"))
    assert p.returncode == 1
    assert "no such file or directory" in p.stdout
    (tmp_path / "plan.json").write_text("[1, 2")
    p = run("install-prereqs", str(tmp_path / "plan.json"))
    assert p.returncode == 1
    assert "json:" in p.stdout
    (tmp_path / "plan.json").write_text('{"tasks": []}')
    p = run("install-prereqs", str(tmp_path / "plan.json"))
    assert p.returncode == 0, p.stdout
    assert "Installing 0 prereqs" in p.stdout and "All done! (Spent " in p.stdout
