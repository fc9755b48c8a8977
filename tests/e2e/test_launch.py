"""launch: test-launching a build folder against the fake service's
channels, with the manifest and target rules of the daemon."""

import os

from fake_service import fake_service  # noqa: F401  (fixture)

KEY = "test-key"
TARGET = "owner/game"


def setup_channel(service, upload_type="default"):
    api = service.api
    api.add_game(title=TARGET, user_id=1, url="http://example.invalid/game")
    up = api.add_upload(1, type=upload_type)
    head = api.add_build(up["id"], state="completed", version=3)
    api.add_channel(TARGET, "linux", head=head["id"], upload_id=up["id"])


def launch(run, service, folder, target=TARGET + ":linux", input=None):
    words = ["--address", service.url("/"), "launch", str(folder)]
    if target is not None:
        words.append(target)
    kwargs = {"input": input} if input is not None else {}
    return run(*words, env={"VESTORIA_API_KEY": KEY, "LANG": "C.UTF-8"}, **kwargs)


def script(folder, name, body):
    folder.mkdir(parents=True, exist_ok=True)
    p = folder / name
    p.write_text("#!/bin/sh\n" + body)
    p.chmod(0o755)
    return p


def test_missing_folder(run, fake_service, tmp_path):
    p = launch(run, fake_service, tmp_path / "gone")
    assert p.returncode == 1
    assert f"RPC error 404: Could not find install folder ({tmp_path}/gone)" in p.stdout


def test_runs_the_single_target_with_the_action_arguments(run, fake_service, tmp_path):
    setup_channel(fake_service)
    d = tmp_path / "build"
    script(d / "bin", "game.sh", 'echo "args=$*|key=${VESTORIA_API_KEY-unset}|pwd=$(pwd)"\n')
    (d / ".vestoria.toml").write_text('[[actions]]\nname = "Play"\npath = "bin/game.sh"\nargs = ["-x", "a b"]\n')
    p = launch(run, fake_service, d)
    assert p.returncode == 0, p.stdout + p.stderr
    assert f"args=-x a b|key=unset|pwd={d}/bin" in p.stdout
    assert "→ Launching owner/game - http://example.invalid/game" in p.stdout
    assert f"  ({d}/bin/game.sh) is our target" in p.stdout


def test_target_rules(run, fake_service, tmp_path):
    setup_channel(fake_service)
    d = tmp_path / "build"
    script(d, "a.sh", "exit 0\n")
    (d / ".vestoria.toml").write_text('[[actions]]\nname = "A"\npath = "a.sh"\n[[actions]]\nname = "B"\npath = "a.sh"\n')
    p = launch(run, fake_service, d)
    assert p.returncode == 1
    assert "Picking action: more than one action" in p.stdout

    os.remove(d / ".vestoria.toml")
    script(d, "b.sh", "exit 0\n")
    p = launch(run, fake_service, d)
    assert p.returncode == 1
    assert "more than one action available" in p.stdout

    html = tmp_path / "html"
    html.mkdir()
    (html / "index.html").write_text("<html><body>game</body></html>")
    p = launch(run, fake_service, html)
    assert p.returncode == 1
    assert "only native launch is support for cli launch cmd" in p.stdout


def test_a_quick_non_zero_exit_fails(run, fake_service, tmp_path):
    setup_channel(fake_service)
    d = tmp_path / "build"
    script(d, "game.sh", "exit 1\n")
    p = launch(run, fake_service, d)
    assert p.returncode == 1
    assert "Exit code 0x1 (1) for (game.sh)" in p.stdout
    assert "Relaying launch failure." in p.stdout


def test_unknown_game_and_interactive_choice(run, fake_service, tmp_path):
    setup_channel(fake_service)
    api = fake_service.api
    api.add_game(title="Capital/Title", user_id=1)
    up = api.add_upload(1)
    api.add_channel("capital/title", "linux", head=api.add_build(up["id"])["id"], upload_id=up["id"])
    d = tmp_path / "build"
    script(d, "game.sh", "echo ran\n")
    p = launch(run, fake_service, d, target="Capital/Title:linux")
    assert p.returncode == 1
    assert "you do not develop the game capital/title" in p.stdout

    p = launch(run, fake_service, d, target=None, input="nobody\n")
    assert p.returncode == 0, p.stdout
    assert "unknown slug: nobody" in p.stdout

    p = launch(run, fake_service, d, target=None, input=TARGET + "\nlinux\n")
    assert p.returncode == 0, p.stdout
    assert "Please select a game by entering the slug:" in p.stdout
    assert "Please select or create a channel by entering the slug:" in p.stdout
    assert "ran" in p.stdout.splitlines()


def test_signals_reach_the_program_in_its_own_group(cli_path, tmp_path):
    # `run` waits on the same runner as `launch`: the program leads a group
    # of its own, and a signal to us is handed on to that group.
    import signal
    import subprocess
    import time
    ready = tmp_path / "ready"
    p = subprocess.Popen([cli_path, "run", "--", "sh", "-c",
                          f'trap "echo got; exit 5" TERM; touch {ready}; while :; do sleep 0.05; done'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for _ in range(400):
        if ready.exists():
            break
        time.sleep(0.025)
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=20)
    assert p.returncode == 5
    assert "got" in out
