"""The daemon's Launch request end to end: caves seeded in the daemon's
database, the test front-end answering the daemon's questions, tiny
programs and scripts as games, stub java, love and firejail recording how
they were called."""

import gzip
import json
import os
import subprocess
import time
import zipfile

import pytest

from daemon_client import RpcError, TCPClient, daemon, fake_service  # noqa: F401  (fixtures)

CAVE = "cave-1"


def connect(d):
    c = TCPClient(d.tcp_address, timeout=30)
    assert c.authenticate(d.secret) == {"ok": True}
    return c


def sql(db, text):
    subprocess.run(["sqlite3", str(db), text], check=True, capture_output=True, text=True)


def query(db, text):
    return subprocess.run(["sqlite3", str(db), text], check=True, capture_output=True, text=True).stdout.strip()


class Setup:
    """One installed game: its folder, its cave row and the daemon."""

    def __init__(self, daemon, tmp_path, upload_type="default", verdict="", env=None):
        self.tmp = tmp_path
        self.d = daemon("--transport", "tcp", "--keep-alive", env=env)
        self.db = tmp_path / "daemon" / "db.sqlite"
        self.location = tmp_path / "library"
        self.folder = self.location / "game"
        self.folder.mkdir(parents=True)
        self.prereqs = tmp_path / "prereqs"
        self.prereqs.mkdir()
        sql(self.db, f"""
            INSERT INTO profiles(id, api_key, user_id, last_connected) VALUES (1, 'test-key', 1, '2026-01-01T00:00:00Z');
            INSERT INTO games(id, title, url, user_id) VALUES (7, 'Tiny', 'http://example.invalid/tiny', 1);
            INSERT INTO uploads(id, uuid, type, filename) VALUES (8, 'u-8', '{upload_type}', 'tiny.zip');
            INSERT INTO install_locations(id, path) VALUES ('loc', '{self.location}');
            INSERT INTO caves(id, game_id, upload_id, install_location_id, install_folder_name, verdict, seconds_run)
              VALUES ('{CAVE}', 7, 8, 'loc', 'game', '{verdict}', 0);
        """)
        self.client = connect(self.d)

    def script(self, rel, body):
        p = self.folder / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("#!/bin/sh\n" + body)
        p.chmod(0o755)
        return p

    def launch(self, **params):
        return self.client.call("Launch", {"caveId": CAVE, "prereqsDir": str(self.prereqs), **params})

    def logs(self):
        return [p["message"] for m, p in self.client.notifications if m == "Log"]

    def launch_notes(self):
        return [(m, p) for m, p in self.client.notifications if m in ("LaunchRunning", "LaunchExited")]


def test_native_game_runs_with_its_arguments_and_records_play_time(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    out = tmp_path / "seen"
    s.script("bin/game.sh", f'echo "$*|$TMP|${{VESTORIA_API_KEY-none}}|$(pwd)" > {out}\n')
    (s.folder / ".vestoria.toml").write_text('[[actions]]\nname = "Play"\npath = "bin/game.sh"\nargs = ["x"]\n')
    assert s.launch() == {}
    args, temp, key, cwd = out.read_text().strip().split("|")
    assert args == "-vrmode openvr x"
    assert temp == str(s.folder / ".vestoria" / "temp")
    assert key == "none"
    assert cwd == str(s.folder / "bin")
    assert not (s.folder / ".vestoria" / "temp").exists()
    notes = s.launch_notes()
    assert [m for m, _ in notes] == ["LaunchRunning", "LaunchExited"]
    assert notes[0][1]["pid"] == notes[1][1]["pid"] > 0
    assert query(s.db, f"SELECT last_touched_at IS NOT NULL FROM caves WHERE id='{CAVE}'") == "1"

    # launchArgs replace every argument, split on white space.
    s.client.notifications.clear()
    assert s.launch(launchArgs="a  b") == {}
    assert out.read_text().split("|")[0] == "a b"


def test_quick_failure_carries_the_last_lines(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    s.script("game.sh", 'for i in $(seq 1 100); do echo "line $i" >&2; done\nexit 1\n')
    with pytest.raises(RpcError) as e:
        s.launch()
    assert "Exit code 0x1 (1) for (game.sh)" in e.value.message
    logs = s.logs()
    i = logs.index("→ Standard error ================")
    assert logs[i + 1] == "  line 61" and logs[i + 40] == "  line 100"
    # The configured verdict was stored on the cave.
    assert json.loads(query(s.db, f"SELECT verdict FROM caves WHERE id='{CAVE}'"))["candidates"][0]["path"] == "game.sh"


def test_missing_folder_and_missing_cave(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    os.rmdir(s.folder)
    with pytest.raises(RpcError) as e:
        s.launch()
    assert e.value.code == 404
    assert e.value.message == f"Could not find install folder ({s.folder})"
    with pytest.raises(RpcError) as e:
        s.client.call("Launch", {"caveId": "nope", "prereqsDir": "/x"})
    assert "cave not found: (nope)" in e.value.message


def test_pick_among_actions(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    out = tmp_path / "seen"
    s.script("a.sh", f"echo a > {out}\n")
    s.script("b.sh", f"echo b > {out}\n")
    (s.folder / ".vestoria.toml").write_text(
        '[[actions]]\nname = "A"\npath = "a.sh"\n'
        '[[actions]]\nname = "W"\npath = "w.exe"\nplatform = "windows"\n'
        '[[actions]]\nname = "B"\npath = "b.sh"\n')
    asked = []

    def pick(answer):
        def fn(params):
            asked.append([a["name"] for a in params["actions"]])
            return {"index": answer}
        return fn

    s.client.answers["PickManifestAction"] = pick(-1)
    with pytest.raises(RpcError) as e:
        s.launch()
    assert e.value.code == 410
    assert asked == [["A", "B"]]
    assert not out.exists()

    s.client.answers["PickManifestAction"] = pick(2)
    with pytest.raises(RpcError) as e:
        s.launch()
    assert "picked action 2 out of range (2 offered)" in e.value.message

    s.client.answers["PickManifestAction"] = pick(1)
    assert s.launch() == {}
    assert out.read_text() == "b\n"


def test_stale_verdict_is_reconfigured_and_stored(daemon, tmp_path):
    verdict = json.dumps({"basePath": "", "totalSize": 1, "candidates": [
        {"path": "old.sh", "depth": 1, "flavor": "script", "size": 1}]})
    s = Setup(daemon, tmp_path, verdict=verdict)
    out = tmp_path / "seen"
    s.script("new.sh", f"echo new > {out}\n")
    assert s.launch() == {}
    assert out.read_text() == "new\n"
    logs = s.logs()
    assert f"{s.folder}/old.sh disappeared, forcing reconfigure" in logs
    assert "Candidate disappeared! Re-configuring..." in logs
    stored = json.loads(query(s.db, f"SELECT verdict FROM caves WHERE id='{CAVE}'"))
    assert [c["path"] for c in stored["candidates"]] == ["new.sh"]


def test_license_agreement(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    s.script("game.sh", "exit 0\n")
    (s.folder / ".vestoria").mkdir()
    (s.folder / ".vestoria" / "sla.txt").write_text("Be nice.")
    marker = s.folder / ".vestoria" / "sla-accepted-hash.sha256"
    texts = []
    s.client.answers["AcceptLicense"] = lambda p: (texts.append(p["text"]), {"accept": False})[1]
    with pytest.raises(RpcError) as e:
        s.launch()
    assert e.value.code == 499
    assert not marker.exists()
    s.client.answers["AcceptLicense"] = lambda p: (texts.append(p["text"]), {"accept": True})[1]
    assert s.launch() == {}
    assert len(marker.read_bytes()) == 32
    assert s.launch() == {}
    assert texts == ["Be nice.", "Be nice."]
    assert "License agreement already accepted" in s.logs()


def test_front_end_strategies(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    (s.folder / "web").mkdir()
    (s.folder / "web" / "index.html").write_text("<!DOCTYPE html><html><body>hi</body></html>")
    seen = {}
    s.client.answers["HTMLLaunch"] = lambda p: (seen.setdefault("html", p), {})[1]
    s.client.answers["URLLaunch"] = lambda p: (seen.setdefault("url", p), {})[1]
    s.client.answers["ShellLaunch"] = lambda p: (seen.setdefault("shell", p), {})[1]
    assert s.launch() == {}
    assert seen["html"]["rootFolder"] == str(s.folder)
    assert seen["html"]["indexPath"] == "web/index.html"
    assert [(m, p) for m, p in s.launch_notes()] == [("LaunchRunning", {}), ("LaunchExited", {})]

    (s.folder / ".vestoria.toml").write_text('[[actions]]\nname = "Site"\npath = "https://example.invalid/play"\n')
    s.client.notifications.clear()
    assert s.launch() == {}
    assert seen["url"] == {"url": "https://example.invalid/play"}
    assert s.launch_notes() == []


def test_soundtrack_opens_the_folder(daemon, tmp_path):
    s = Setup(daemon, tmp_path, upload_type="soundtrack")
    s.script("game.sh", "exit 0\n")
    (s.folder / ".vestoria.toml").write_text('[[actions]]\nname = "Play"\npath = "game.sh"\n')
    seen = []
    s.client.answers["ShellLaunch"] = lambda p: (seen.append(p), {})[1]
    assert s.launch() == {}
    assert seen == [{"itemPath": str(s.folder)}]
    assert "Forcing shell strategy because upload is of type (soundtrack)" in s.logs()


def test_receipt_switches_the_logged_upload(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    s.script("game.sh", "exit 0\n")
    (s.folder / ".vestoria").mkdir()
    receipt = {"game": {"id": 7}, "upload": {"id": 99, "filename": "other.zip"}, "files": None,
               "installerName": "archive"}
    with gzip.open(s.folder / ".vestoria" / "receipt.json.gz", "wt") as f:
        f.write(json.dumps(receipt) + "\n")
    assert s.launch() == {}
    logs = s.logs()
    assert "Receipt had different data, switching to:" in logs
    assert any("#99" in line for line in logs)


def test_api_key_offline_and_scopes(daemon, fake_service, tmp_path):
    s = Setup(daemon, tmp_path)
    out = tmp_path / "seen"
    s.script("game.sh", f'echo "${{TOVIKIO_API_KEY-none}}|${{TOVIKIO_OFFLINE_MODE-none}}" > {out}\n')
    (s.folder / ".vestoria.toml").write_text('[[actions]]\nname = "Play"\npath = "game.sh"\nscope = "profile:me"\n')
    fake_service.api.add_user(id=1)
    assert s.launch() == {}
    assert out.read_text().strip() == "subkey-7|none"
    assert not any("subkey-7" in line for line in s.logs() + s.d.stdout() + s.d.stderr())

    s.client.call("Network.SetSimulateOffline", {"enabled": True})
    assert s.launch() == {}
    assert out.read_text().strip() == "none|1"
    s.client.call("Network.SetSimulateOffline", {"enabled": False})

    (s.folder / ".vestoria.toml").write_text('[[actions]]\nname = "Play"\npath = "game.sh"\nscope = "admin"\n')
    with pytest.raises(RpcError) as e:
        s.launch()
    assert e.value.message == ("While requesting API key: Game asked for scope (admin), "
                               "asking for permission is unimplemented for now")


def write_jar(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nMain-Class: Main\n")
        z.writestr("Main.class", b"\xca\xfe\xba\xbe" + b"\0" * 60)


def test_interpreters_and_sandbox_through_stubs(daemon, tmp_path):
    bin_dir = tmp_path / "stubs"
    bin_dir.mkdir()
    record = tmp_path / "calls"
    for name in ("java", "love"):
        stub = bin_dir / name
        stub.write_text(f'#!/bin/sh\necho "{name} $*" >> {record}\n')
        stub.chmod(0o755)
    s = Setup(daemon, tmp_path, env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    write_jar(s.folder / "game.jar")
    assert s.launch() == {}
    assert record.read_text().splitlines() == [f"java -jar {s.folder}/game.jar -vrmode openvr"]
    assert "We're launching a .jar, trying to execute with Java runtime" in s.logs()

    # A sandbox asked for without its program: an error, nothing started.
    os.remove(s.folder / "game.jar")
    s.script("game.sh", f'echo "game $* $TOVIKIO_SANDBOX" >> {record}\n')
    (s.folder / ".vestoria.toml").write_text('[[actions]]\nname = "P"\npath = "game.sh"\nsandbox = true\n')
    with pytest.raises(RpcError) as e:
        s.launch()
    jail = s.prereqs / "firejail-amd64" / "firejail"
    assert e.value.message == f"sandbox program not found at {jail}"
    jail.parent.mkdir()
    jail.write_text(f'#!/bin/sh\necho "firejail $*" >> {record}\nwhile [ "$1" != "--" ]; do shift; done\nshift\nexec "$@"\n')
    jail.chmod(0o755)
    record.write_text("")
    assert s.launch() == {}
    assert record.read_text().splitlines() == [
        f"firejail --profile=default --whitelist={s.folder} -- {s.folder}/game.sh -vrmode openvr",
        "game -vrmode openvr 1"]


def test_shutdown_ends_a_game_and_its_child(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    pids = tmp_path / "pids"
    # A child, and a grandchild whose parent has gone: both stay in the game's group.
    s.script("game.sh", f"sleep 300 &\nchild=$!\n(sleep 301 & echo $! > {pids}.orphan)\necho $$ $child > {pids}\nwait\n")
    rid = s.client.start_call("Launch", {"caveId": CAVE, "prereqsDir": str(s.prereqs)})
    s.client.read_until(lambda m: m.get("method") == "LaunchRunning")
    for _ in range(500):
        if pids.exists() and pids.read_text().strip():
            break
        time.sleep(0.01)
    game, child = (int(x) for x in pids.read_text().split())
    orphan = int((tmp_path / "pids.orphan").read_text())
    other = connect(s.d)
    other.call("Meta.Shutdown")
    s.d.wait_stdout("Terminate games")

    def gone(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1][0] == "Z"
        except (FileNotFoundError, ProcessLookupError):  # reaped between open and read
            return True

    deadline = time.time() + 10
    while time.time() < deadline and not (gone(game) and gone(child) and gone(orphan)):
        time.sleep(0.05)
    assert gone(game) and gone(child) and gone(orphan)
    with pytest.raises(RpcError):
        s.client.wait_reply(rid)


def test_hostile_manifest_fails_the_launch_and_the_daemon_serves_on(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    out = tmp_path / "seen"
    s.script("game.sh", f"echo ran > {out}\n")
    manifest = s.folder / ".vestoria.toml"
    manifest.write_text(".".join(["k"] * 50_000) + " = 1\n")
    with pytest.raises(RpcError) as e:
        s.launch()
    assert e.value.message.endswith(f"{manifest}: line 1, column 1: key with more than 128 parts")
    os.remove(manifest)
    os.mkfifo(manifest)
    with pytest.raises(RpcError) as e:
        s.launch()
    assert e.value.message.endswith(f"{manifest}: not a regular file")
    assert not out.exists()
    os.remove(manifest)
    manifest.write_text('[[actions]]\nname = "Play"\npath = "game.sh"\n')
    assert s.launch() == {}
    assert out.read_text() == "ran\n"


def test_target_whose_name_is_not_utf8_is_never_stored(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    out = tmp_path / "seen"
    odd = os.path.join(os.fsencode(s.folder), b"a\xff.sh")
    with open(odd, "wb") as f:
        f.write(b"#!/bin/sh\nexit 3\n")
    os.chmod(odd, 0o755)
    s.script("b.sh", f"echo b > {out}\n")
    assert s.launch() == {}
    assert out.read_text() == "b\n"
    stored = json.loads(query(s.db, f"SELECT verdict FROM caves WHERE id='{CAVE}'"))
    assert [c["path"] for c in stored["candidates"]] == ["b.sh"]


def test_a_running_game_is_not_uninstalled_and_a_removed_cave_stays_removed(daemon, tmp_path):
    s = Setup(daemon, tmp_path)
    go = tmp_path / "go"
    s.script("game.sh", f"while [ ! -e {go} ]; do sleep 0.05; done\nsleep 1\n")
    (s.folder / "data.txt").write_text("level")
    rid = s.client.start_call("Launch", {"caveId": CAVE, "prereqsDir": str(s.prereqs)})
    s.client.read_until(lambda m: m.get("method") == "LaunchRunning")
    other = connect(s.d)
    for hard in (False, True):
        with pytest.raises(RpcError) as e:
            other.call("Uninstall.Perform", {"caveId": CAVE, "hard": hard})
        assert e.value.message == f"uninstalling cave ({CAVE}): the game is running; close it, then uninstall again"
    assert (s.folder / "data.txt").read_text() == "level" and (s.folder / "game.sh").exists()
    assert query(s.db, "SELECT count(*) FROM caves") == "1"
    go.touch()
    assert s.client.wait_reply(rid) == {}
    assert int(query(s.db, f"SELECT seconds_run FROM caves WHERE id='{CAVE}'")) >= 1

    # The game has ended: the uninstall goes through, and the cave stays removed.
    assert other.call("Uninstall.Perform", {"caveId": CAVE}) == {}
    assert query(s.db, "SELECT count(*) FROM caves") == "0"
    assert not s.folder.exists()
    with pytest.raises(RpcError) as e:
        s.launch()
    assert "cave not found" in e.value.message
    assert query(s.db, "SELECT count(*) FROM caves") == "0"
