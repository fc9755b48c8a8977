"""validate: strict manifest decoding, strategies per action, heuristics and
prerequisites checked against the fake service's registry."""

import os
import stat

from fake_service import fake_service  # noqa: F401  (fixture)

REGISTRY = {
    "vcredist": {"fullName": "Visual C++ 2015", "arch": "amd64", "command": "vc.exe",
                 "windows": {"command": "vc.exe", "elevate": True, "args": []}},
    "tool": {"fullName": "A tool", "arch": "386", "command": "tool",
             "windows": {"command": "t.exe", "elevate": False, "args": []},
             "linux": {"type": "hosted"}, "osx": {}},
}


def validate(run, service, *args, timeout=60):
    return run("--address", service.url("/"), "validate", *args, env={"LANG": "C.UTF-8"}, timeout=timeout)


def build(tmp_path, manifest=None):
    d = tmp_path / "build"
    d.mkdir()
    game = d / "game.sh"
    game.write_text("#!/bin/sh\necho hi\n")
    game.chmod(0o755)
    if manifest is not None:
        (d / ".vestoria.toml").write_text(manifest)
    return d


def test_folder_without_manifest_shows_heuristics(run, fake_service, tmp_path):
    d = build(tmp_path)
    p = validate(run, fake_service, str(d))
    assert p.returncode == 0, p.stderr
    assert f"No manifest found (expected it to be at {d}/.vestoria.toml)" in p.stdout
    assert "Heuristics will be used to launch your project." in p.stdout
    assert "  → Implicit launch target 1" in p.stdout
    assert f"    | ({d}/game.sh) (native)" in p.stdout
    assert "    |-- ↗ Will be launched as a native application" in p.stdout


def test_full_report_with_errors_and_warnings(run, fake_service, tmp_path):
    fake_service.redist.publish(REGISTRY)
    d = build(tmp_path, """
[[actions]]
name = "Play"
path = "game.sh"
argz = ["x"]
args = ["-a", "-b"]
scope = "profile:me"
sandbox = true

[[actions]]
name = "Odd"
path = "game.sh"
platform = "beos"

[[actions]]
name = "Docs"
path = "https://example.invalid/docs"

[[prereqs]]
name = "tool"

[[prereqs]]
name = "nope"
""")
    p = validate(run, fake_service, str(d))
    assert p.returncode == 1
    out = p.stdout
    assert "* 'Actions[0]' has invalid keys: argz" in out
    assert out.index("================== Warning ==================") < out.index("Validating 3 actions...")
    for line in ["  → Action 'Play' (game.sh)", "    Requests API scope (profile:me)", "    Sandbox opt-in",
                 "    Passes arguments: -a ::: -b", "Unknown platform specified: (beos)",
                 "    | (https://example.invalid/docs) (url)", "  → A tool (tool)",
                 "    Available on Windows, Linux, macOS for architecture 386",
                 "Unknown prerequisite listed: nope"]:
        assert line in out, line
    assert out.count("================== Error ==================") == 2
    assert "Found 2 errors." in p.stdout


def test_manifest_only_and_simulated_runtime(run, fake_service, tmp_path):
    d = build(tmp_path, '[[actions]]\nname = "Play"\npath = "game{{EXT}}"\n')
    p = validate(run, fake_service, str(d / ".vestoria.toml"), "--platform", "windows", "--arch", "386")
    assert p.returncode == 0, p.stderr
    assert "For runtime 32-bit Windows (use --platform and --arch to simulate others)" in p.stdout
    assert "In manifest-only validation mode." in p.stdout
    assert "    |" not in p.stdout
    assert "Learn more about app manifests at " + fake_service.url("/docs/manifest") in p.stdout

    (d / ".vestoria.toml").write_text("actions = []\n")
    p = validate(run, fake_service, str(d / ".vestoria.toml"))
    assert p.returncode == 0, p.stderr
    assert "No actions found." in p.stdout
    assert "Pass a complete build folder to see launch heuristic results" in p.stdout


def test_empty_actions_still_check_prereqs(run, fake_service, tmp_path):
    fake_service.redist.publish(REGISTRY)
    d = build(tmp_path, 'actions = []\n[[prereqs]]\nname = "vcredist"\n')
    p = validate(run, fake_service, str(d))
    assert p.returncode == 0, p.stderr
    assert "No actions found." in p.stdout
    assert "  → Implicit launch target 1" in p.stdout
    assert "    Available on Windows for architecture amd64" in p.stdout


def test_bad_input(run, fake_service, tmp_path):
    d = build(tmp_path, '[[actions]]\nname = "a"\npath = \n')
    p = validate(run, fake_service, str(d))
    assert p.returncode == 1
    assert "Parse error:" in p.stdout + p.stderr
    assert "parsing manifest: " in p.stdout and "line 3" in p.stdout

    (d / ".vestoria.toml").write_text('[[actions]]\nname = "a"\nsandbox = "yes"\nbogus = 1\n')
    p = validate(run, fake_service, str(d))
    assert p.returncode == 1
    assert "Decoding error:" in p.stdout + p.stderr
    assert "decoding manifest: 2 error(s) decoding:" in p.stdout
    assert "* 'Actions[0].Sandbox' expected type 'bool', got 'string'" in p.stdout

    p = validate(run, fake_service, str(tmp_path / "missing"))
    assert p.returncode == 1
    assert f"stat'ing {tmp_path}/missing: stat {tmp_path}/missing: no such file or directory" in p.stdout

    (d / ".vestoria.toml").write_text('[[prereqs]]\nname = "tool"\n')
    fake_service.redist.publish_raw(b"<html>nope</html>")
    p = validate(run, fake_service, str(d))
    assert p.returncode == 1
    assert "decoding prereqs registry: " in p.stdout
    os.remove(fake_service.local_path("/redist/info.json"))
    p = validate(run, fake_service, str(d))
    assert p.returncode == 1
    assert "opening prereqs registry: " in p.stdout


def test_hostile_manifests_are_refused_not_followed(run, fake_service, tmp_path):
    d = build(tmp_path)
    path = d / ".vestoria.toml"
    deep_key = ".".join(["k"] * 50_000) + " = 1\n"
    deep_header = "[[actions]]\nname = \"a\"\n[" + ".".join(["k"] * 50_000) + "]\n"
    cases = [
        (lambda: os.mkfifo(path), f"parsing manifest: {path}: not a regular file"),
        (lambda: os.symlink("/dev/zero", path), f"parsing manifest: {path}: not a regular file"),
        (lambda: path.write_text("#" + "x" * (1 << 20)),
         f"parsing manifest: {path}: larger than 1 MiB, more than any manifest needs"),
        (lambda: path.write_text(deep_key),
         f"parsing manifest: {path}: line 1, column 1: key with more than 128 parts"),
        (lambda: path.write_text(deep_header),
         f"parsing manifest: {path}: line 3, column 2: table header with more than 128 parts"),
    ]
    for make, want in cases:
        make()
        p = validate(run, fake_service, str(d), timeout=20)
        assert p.returncode == 1, want
        assert "Parse error:" in p.stdout + p.stderr
        assert want in p.stdout
        os.remove(path)


def test_action_that_is_a_fifo_is_an_error_not_a_wait(run, fake_service, tmp_path):
    d = build(tmp_path, '[[actions]]\nname = "Pipe"\npath = "pipe"\n')
    os.mkfifo(d / "pipe")
    p = validate(run, fake_service, str(d), timeout=20)
    assert p.returncode == 1
    assert f"Manifest action 'Pipe' refers to neither a regular file nor a folder ({d}/pipe)" in p.stdout
    assert "Found 1 errors." in p.stdout


def test_manifest_json_cannot_hold_infinity(run, fake_service, tmp_path):
    d = build(tmp_path, "[[actions]]\nname = \"a\"\npath = \"game.sh\"\nspeed = inf\n")
    p = validate(run, fake_service, str(d))
    assert p.returncode == 1
    assert "marshalling manifest as json: json: unsupported value: +Inf" in p.stdout
