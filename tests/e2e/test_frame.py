"""The program frame: start-up, global flags, script files, CPU profiles and
the profiling server, driven as a user drives the executable."""
import json
import os
import pty
import re
import socket
import struct
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest


def base_env(tmp_path, extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
    env.update(extra or {})
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_script(path, lines, end="\n"):
    path.write_text("".join(line + end for line in lines))
    return str(path)


# --- output switches -------------------------------------------------------

def test_quiet_beats_verbose(run, tmp_path):
    gone = tmp_path / "gone"
    p = run("-v", "wipe", str(gone))
    assert p.returncode == 0
    assert f"rm -rf {gone}" in p.stdout
    assert "Not a terminal, disabling progress indicator" in p.stdout

    p = run("--quiet", "-v", "wipe", str(gone))
    assert p.returncode == 0
    assert p.stdout == ""
    # The context's Verbose is off too: a failure prints no stack.
    p = run("--quiet", "-v", "script", str(tmp_path / "missing.txt"))
    assert p.returncode == 1
    assert p.stdout == f"open {tmp_path / 'missing.txt'}: no such file or directory\n"


def test_not_a_terminal_line_needs_verbose(run, tmp_path):
    p = run("wipe", str(tmp_path / "x"))
    assert p.returncode == 0 and p.stdout == ""


def run_on_pty(cli_path, args, env):
    """Runs with a pseudo-terminal as standard input; returns (rc, stdout)."""
    primary, secondary = pty.openpty()
    try:
        p = subprocess.run([cli_path, *args], stdin=secondary, capture_output=True, text=True,
                           env=env, timeout=60)
    finally:
        os.close(primary)
        os.close(secondary)
    return p.returncode, p.stdout


def test_terminal_keeps_progress_on(cli_path, tmp_path):
    rc, out = run_on_pty(cli_path, ["-v", "wipe", str(tmp_path / "x")], base_env(tmp_path))
    assert rc == 0
    assert "Not a terminal" not in out
    assert f"rm -rf {tmp_path / 'x'}" in out


def test_timestamps_prefix_human_lines_only(run, tmp_path):
    p = run("--timestamps", "-v", "wipe", str(tmp_path / "x"))
    assert p.returncode == 0
    lines = p.stdout.splitlines()
    assert lines
    for line in lines:
        assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ", line), line

    p = run("--timestamps", "--json", "-v", "wipe", str(tmp_path / "x"))
    for line in p.stdout.splitlines():
        assert line.startswith("{"), line


@pytest.mark.parametrize("throttle,message", [
    ("0", None),
    ("-1", None),
    ("7", "Throttling to 0 B/s bandwidth"),
    ("100", "Throttling to 12.00 KiB/s bandwidth"),
    ("9223372036854775807", "Throttling to 8388608.00 TiB/s bandwidth"),
])
def test_throttle_message(run, tmp_path, throttle, message):
    p = run("--throttle", throttle, "wipe", str(tmp_path / "x"))
    assert p.returncode == 0, p.stderr
    if message is None:
        assert "Throttling" not in p.stdout
    else:
        assert p.stdout.splitlines()[0] == message


def test_elevate_hands_the_command_line_to_the_worker(run):
    p = run("--elevate", "run", "echo", "--", "--elevate")
    assert p.returncode == 1
    assert "while elevating: elevate is a not supported on linux" in p.stdout + p.stderr


@pytest.mark.parametrize("env,path", [
    ({"XDG_CONFIG_PATH": "/tmp/k"}, "/tmp/k"),
    ({"XDG_CONFIG_PATH": "", "HOME": "/h"}, "/h/Library/Application Support/vestoria/vestoria_creds"),
    ({"HOME": "", "USERPROFILE": "/u"}, "/u/Library/Application Support/vestoria/vestoria_creds"),
    ({"HOME": ""}, "Library/Application Support/vestoria/vestoria_creds"),
])
def test_default_key_path(run, env, path):
    p = run("-h", env=env)
    assert p.returncode == 0
    assert f'--identity="{path}"' in p.stderr


@pytest.mark.parametrize("args,message", [
    (["--compression", "lzma"], "flag '--compression'"),
    (["--quality", "high"], "flag '--quality'"),
    (["-q", "1.5"], "flag '--quality'"),
    (["--throttle", "99999999999999999999"], "flag '--throttle'"),
    (["--throttle", "fast"], "flag '--throttle'"),
    (["--throttle"], "'--throttle'"),
])
def test_bad_enumerations_and_numbers(run, tmp_path, args, message):
    gone = tmp_path / "keep"
    gone.mkdir()
    p = run(*args, "wipe", str(gone))
    assert p.returncode == 1
    assert p.stdout == ""
    first = p.stderr.splitlines()[0]
    assert first.startswith("vestoria-cli: error: ") and message in first, p.stderr
    assert "usage: vestoria-cli" in p.stderr
    assert gone.exists()


def test_bad_address_ends_before_the_command(run, tmp_path):
    keep = tmp_path / "keep"
    keep.mkdir()
    p = run("--address", "http://api.example:abc/", "wipe", str(keep))
    assert p.returncode == 1
    assert p.stdout == 'parse "http://api.example:abc/": invalid port ":abc" after host\n'
    assert keep.exists()


def test_json_errors_bail_out_on_stderr(run, tmp_path):
    missing = tmp_path / "missing.txt"
    p = run("--json", "script", str(missing))
    assert p.returncode == 1
    last = json.loads(p.stdout.splitlines()[-1])
    assert last["type"] == "error" and isinstance(last["time"], int)
    # JSON mode prints the error with its stack.
    assert last["message"].startswith(f"open {missing}: no such file or directory\n")
    assert p.stderr.startswith(f"bailing out: open {missing}: no such file or directory\n")


def test_panic_aborts_in_human_mode_only(run, tmp_path):
    missing = str(tmp_path / "missing.txt")
    p = run("--panic", "script", missing)
    assert p.returncode < 0  # killed by SIGABRT
    assert "no such file or directory" in p.stdout + p.stderr
    p = run("--panic", "--json", "script", missing)
    assert p.returncode == 1


def test_hidden_script_command(run):
    p = run("help")
    assert p.stderr.count("\n  help [<command>...]\n") == 1
    assert not re.search(r"^\s+script\b", p.stderr, re.M)
    p = run("help", "script")
    assert p.returncode == 0
    assert "usage: vestoria-cli [<flags>] script <file>" in p.stderr


# --- script files ----------------------------------------------------------

def test_script_runs_every_line_in_order(run, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    script = write_script(tmp_path / "s.txt", [f"wipe {a}", f"wipe '{b}'"], end="\r\n")
    p = run("script", script)
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.splitlines() == [f"Running commands in script {script}",
                                     f"> vestoria-cli wipe {a}", f"> vestoria-cli wipe '{b}'"]
    assert not a.exists() and not b.exists()


def test_script_empty_line_is_a_command_line_without_command(run, tmp_path):
    after = tmp_path / "after"
    after.mkdir()
    script = write_script(tmp_path / "s.txt", [f"wipe {tmp_path / 'x'}", "", f"wipe {after}"])
    p = run("script", script)
    assert p.returncode == 1
    assert p.stdout.splitlines()[-1] == "> vestoria-cli "
    assert p.stderr.startswith("vestoria-cli: error: command not specified\n")
    assert after.exists()


def test_script_unterminated_quote(run, tmp_path):
    script = write_script(tmp_path / "s.txt", ['wipe "abc'])
    p = run("script", script)
    assert p.returncode == 1
    assert p.stdout.splitlines()[-1] == 'While parsing `wipe "abc`: unterminated quoted string'


def test_script_trailing_backslash(run, tmp_path):
    script = write_script(tmp_path / "s.txt", ["wipe abc\\"])
    p = run("script", script)
    assert p.returncode == 1
    assert p.stdout.splitlines()[-1] == "While parsing `wipe abc\\`: trailing backslash"


def test_script_that_cannot_be_opened(run, tmp_path):
    p = run("script", str(tmp_path))
    assert p.returncode == 1
    assert "is a directory" in p.stdout or p.stdout.startswith(f"open {tmp_path}")
    p = run("script", str(tmp_path / "nope"))
    assert p.returncode == 1
    assert p.stdout == f"open {tmp_path / 'nope'}: no such file or directory\n"


def test_json_script_runs_every_line_in_json_mode(run, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    script = write_script(tmp_path / "s.txt", [f"wipe {a}", f"-v wipe {b}"])
    p = run("--json", "script", script)
    assert p.returncode == 0, p.stdout + p.stderr
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    assert all(m["type"] == "log" for m in lines)
    messages = [m["message"] for m in lines]
    assert f"> vestoria-cli wipe {a}" in messages
    assert f"> vestoria-cli -v wipe {b}" in messages
    assert f"rm -rf {b}" in messages and f"rm -rf {a}" not in messages
    assert not a.exists() and not b.exists()


def test_switches_stay_on_for_later_lines(run, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    script = write_script(tmp_path / "s.txt", [f"-v wipe {a}", f"wipe {b}", f"--no-verbose wipe {a}"])
    p = run("script", script)
    assert p.returncode == 0
    assert p.stdout.count("rm -rf") == 2
    assert f"rm -rf {b}" in p.stdout


def test_script_line_length_limit(run, tmp_path):
    victim = tmp_path / "victim"
    # A line and its line end fill exactly 64 KiB: it runs.
    prefix = "--user-agent "
    suffix = f" wipe {victim}"
    fits = prefix + "x" * (65535 - len(prefix) - len(suffix)) + suffix
    assert len(fits) == 65535
    victim.mkdir()
    p = run("script", write_script(tmp_path / "fits.txt", [fits]))
    assert p.returncode == 0, p.stdout[-300:] + p.stderr[-300:]
    assert not victim.exists()

    # One byte more: reading stops there, without an error, and nothing after it runs.
    victim.mkdir()
    later = tmp_path / "later"
    later.mkdir()
    too_long = prefix + "x" * (65536 - len(prefix) - len(suffix)) + suffix
    p = run("script", write_script(tmp_path / "long.txt", [too_long, f"wipe {later}"]))
    assert p.returncode == 0
    assert victim.exists() and later.exists()
    assert "vestoria-cli --user-agent" not in p.stdout


def test_nested_script(run, tmp_path):
    a, b, c = tmp_path / "a", tmp_path / "b", tmp_path / "c"
    for d in (a, b, c):
        d.mkdir()
    inner = write_script(tmp_path / "inner.txt", [f"wipe {a}"])
    outer = write_script(tmp_path / "outer.txt", [f"script {inner}", f"wipe {b}"])
    p = run("script", outer)
    assert p.returncode == 0, p.stdout + p.stderr
    assert not a.exists() and not b.exists() and c.exists()
    assert f"Running commands in script {inner}" in p.stdout


# --- CPU profiles ----------------------------------------------------------

def profile_header_ok(data):
    # gperftools' CPU profile: header words 0, 3, 0, period, 0 (native size).
    if len(data) < 40:
        return False
    words = struct.unpack("<5Q", data[:40])
    return words[0] == 0 and words[1] == 3 and words[2] == 0 and words[4] == 0


def test_cpuprofile_to_a_path_that_cannot_be_created(run, tmp_path):
    bad = tmp_path / "no" / "such" / "dir" / "cpu.prof"
    keep = tmp_path / "keep"
    keep.mkdir()
    p = run("--cpuprofile", str(bad), "wipe", str(keep))
    assert p.returncode == 1
    if "not available in this build" in p.stdout:
        pytest.skip("built without the profiler (sanitizer build)")
    assert p.stdout == f"open {bad}: no such file or directory\n"
    assert not bad.exists() and not bad.parent.exists()
    assert keep.exists()


@pytest.mark.parametrize("mask,mode", [(0o022, 0o644), (0o000, 0o666)])
def test_cpuprofile_writes_a_profile(cli_path, tmp_path, mask, mode):
    prof = tmp_path / "cpu.prof"
    prof.write_bytes(b"old content that must go" * 100)
    p = subprocess.run([cli_path, "--cpuprofile", str(prof), "wipe", str(tmp_path / "x")],
                       env=base_env(tmp_path), capture_output=True, text=True, timeout=60,
                       preexec_fn=lambda: os.umask(mask))
    if "not available in this build" in p.stdout:
        pytest.skip("built without the profiler (sanitizer build)")
    assert p.returncode == 0, p.stdout + p.stderr
    data = prof.read_bytes()
    assert profile_header_ok(data), data[:64]
    assert b"old content" not in data
    # Created with 0666 before the umask (an existing file keeps its mode).
    fresh = tmp_path / "fresh.prof"
    subprocess.run([cli_path, "--cpuprofile", str(fresh), "wipe", str(tmp_path / "x")],
                   env=base_env(tmp_path), capture_output=True, timeout=60,
                   preexec_fn=lambda: os.umask(mask))
    assert fresh.stat().st_mode & 0o777 == mode


def test_cpuprofile_is_complete_when_the_command_fails(run, tmp_path):
    prof = tmp_path / "cpu.prof"
    p = run("--cpuprofile", str(prof), "script", str(tmp_path / "missing"))
    if "not available in this build" in p.stdout:
        pytest.skip("built without the profiler (sanitizer build)")
    assert p.returncode == 1
    assert profile_header_ok(prof.read_bytes())


# --- profiling server ------------------------------------------------------

class Running:
    """The executable running `script /dev/stdin`: alive until stdin closes."""

    def __init__(self, cli_path, tmp_path, port_text):
        self.proc = subprocess.Popen([cli_path, "script", "/dev/stdin"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=base_env(tmp_path, {"VESTORIA_DEBUG_PORT": port_text}))
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pred, timeout=10):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"no such line in {self.lines}")
                self.cond.wait(left)

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=30)
        self.reader.join(timeout=10)  # every line of the output has been read
        return rc


def get(url, timeout=30):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def non_loopback_address():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("10.254.254.254", 9))
            addr = s.getsockname()[0]
        except OSError:
            return None
    return None if addr.startswith("127.") else addr


def test_debug_port_serves_profiles_on_localhost_only(cli_path, tmp_path):
    port = free_port()
    app = Running(cli_path, tmp_path, str(port))
    try:
        app.wait_line(lambda l: l == f"serving pprof debug interface on localhost:{port}")
        base = f"http://127.0.0.1:{port}"
        for _ in range(50):  # the server starts in the background
            try:
                status, body = get(base + "/debug/pprof/")
                break
            except OSError:
                time.sleep(0.1)
        assert status == 200 and b"profile" in body
        assert get(base + "/debug/pprof/heap")[0] == 404
        assert get(base + "/debug/pprof/cmdline")[0] == 404
        assert get(base + "/")[0] == 404
        assert get(base + "/oauth/callback/x")[0] == 404

        results = {}

        def fetch(name, path):
            results[name] = get(base + path)

        first = threading.Thread(target=fetch, args=("first", "/debug/pprof/profile?seconds=2"))
        first.start()
        time.sleep(0.5)
        second = get(base + "/debug/pprof/profile?seconds=1")
        first.join()
        addr = non_loopback_address()
        if addr is not None:
            with pytest.raises(OSError):
                socket.create_connection((addr, port), timeout=2).close()

        status, body = results["first"]
        if status == 501:
            pytest.skip("built without the profiler (sanitizer build)")
        assert status == 200 and profile_header_ok(body)
        assert second[0] == 500 and b"already in use" in second[1]
    finally:
        assert app.close() == 0


@pytest.mark.parametrize("port_text,reason", [("taken", "address already in use"),
                                              ("notaport", "invalid port")])
def test_debug_port_failures_are_logged(cli_path, tmp_path, port_text, reason):
    holder = None
    if port_text == "taken":
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port_text = str(holder.getsockname()[1])
    app = Running(cli_path, tmp_path, port_text)
    try:
        line = app.wait_line(lambda l: l.startswith("http debug error: "))
        assert reason in line
        # The command goes on: a script line still runs.
        target = tmp_path / "still"
        target.mkdir()
        app.proc.stdin.write(f"wipe {target}\n")
        app.proc.stdin.flush()
        app.wait_line(lambda l: l == f"> vestoria-cli wipe {target}")
    finally:
        assert app.close() == 0
        if holder:
            holder.close()
    assert not target.exists()
    # The server is started once per process, not again for the script line.
    assert sum(l.startswith("http debug error: ") for l in app.lines) == 1
    assert sum(l.startswith("serving pprof") for l in app.lines) == 1

