"""login, logout, version and which, run as a user would.

The browser login is played by the test: it follows the login address the
program announces, loads the callback page from the program's loopback
server and posts the key with that page's Origin, as the page's script does.
"""

import http.client
import json
import os
import pty
import queue
import re
import socket
import stat
import subprocess
import threading
import urllib.parse

import pytest

from fake_service import fake_service  # noqa: F401  (fixture)
from helpers import VERSION_RE, build_date

GOOD = "good-key-0123"
WEAK = "weak-key-4567"  # known, but the service answers {"success": false}


def base_env(tmp_path, extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
    env.update(extra or {})
    return env


class Session:
    """The program running with a pseudo-terminal as standard input."""

    def __init__(self, cli_path, args, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([cli_path, *args], stdin=slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
        os.close(slave)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self, timeout=20):
        line = self.lines.get(timeout=timeout)
        if line is not None:
            self.seen.append(line)
        return line

    def until(self, predicate, timeout=20):
        """The first stdout line (JSON decoded) that satisfies `predicate`."""
        while True:
            line = self.next_line(timeout)
            if line is None:
                raise AssertionError("output ended; saw:\n" + "".join(self.seen))
            msg = json.loads(line)
            if predicate(msg):
                return msg

    def type_line(self, text):
        os.write(self.master, (text + "\n").encode())

    def finish(self, timeout=20):
        rest = []
        while True:
            line = self.next_line(timeout)
            if line is None:
                break
            rest.append(line)
        code = self.proc.wait(timeout=timeout)
        err = self.proc.stderr.read()
        os.close(self.master)
        return code, rest, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def service(fake_service):
    fake_service.api.keys[GOOD] = 1
    fake_service.api.keys[WEAK] = 1
    return fake_service


def refuse_weak(service, key):
    """The service answers {"success": false} for `key` when it is WEAK."""
    if key == WEAK:
        service.api.status_success = False


@pytest.fixture
def session(cli_path):
    started = []

    def _start(args, env):
        s = Session(cli_path, args, env)
        started.append(s)
        return s

    yield _start
    for s in started:
        s.kill()


def address(service):
    return f"http://127.0.0.1:{service.port}"


def status_keys(service):
    return [r.headers.get("Authorization") for r in service.requests if r.path == "/quarn/status"]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def request(host, method, path, origin=None):
    conn = http.client.HTTPConnection(host, timeout=10)
    headers = {"Origin": origin} if origin else {}
    conn.request(method, path, headers=headers)
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp.status, resp.getheader("Content-Type", ""), body


def redirect_of(login_uri):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(login_uri).query)
    return query["redirect_uri"][0]


# --- saved credentials ---


@pytest.mark.parametrize("json_mode", [False, True])
def test_env_key_is_checked_and_no_key_file_is_made(run, service, tmp_path, json_mode):
    key_file = tmp_path / "cfg" / "creds"
    args = (["--json"] if json_mode else []) + ["-a", address(service), "-i", str(key_file), "login"]
    r = run(*args, env={"VESTORIA_API_KEY": GOOD})
    assert r.returncode == 0, r.stdout + r.stderr
    assert status_keys(service) == [GOOD]
    assert not (tmp_path / "cfg").exists()
    if json_mode:
        msgs = [json.loads(line) for line in r.stdout.splitlines()]
        assert [m["value"] for m in msgs if m["type"] == "result"] == [{"status": "success"}]
        logs = [m["message"] for m in msgs if m["type"] == "log"]
        assert logs[0] == "Your local credentials are valid!\n"
        assert logs[1].startswith("If you want to log in as another account, use the `vestoria-cli logout`")
    else:
        assert r.stdout.startswith("Your local credentials are valid!\n")
        assert "\nIf you want to log in as another account" in r.stdout
        assert "`-i` flag." in r.stdout
    assert GOOD not in r.stdout + r.stderr


def test_key_file_with_loose_mode_is_reset_and_used(run, service, tmp_path):
    key_file = tmp_path / "creds"
    key_file.write_text(GOOD + "\n")
    os.chmod(key_file, 0o644)
    r = run("-a", address(service), "-i", str(key_file), "login")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[Warning] Key file had wrong permissions (0644), resetting to 0600" in r.stdout
    assert mode(key_file) == 0o600
    assert status_keys(service) == [GOOD]  # without the line end


@pytest.mark.parametrize("key", ["unknown-key", WEAK])
def test_rejected_saved_key_fails_validation(run, service, tmp_path, key):
    refuse_weak(service, key)
    key_file = tmp_path / "creds"
    key_file.write_text(key)
    os.chmod(key_file, 0o600)
    r = run("-a", address(service), "-i", str(key_file), "login")
    assert r.returncode == 1
    assert r.stdout.startswith("validating credentials: "), r.stdout
    assert "Your local credentials are valid" not in r.stdout
    assert key not in r.stdout + r.stderr
    assert key_file.read_text() == key


def test_unreachable_key_file_is_an_error(run, service, tmp_path):
    (tmp_path / "file").write_text("x")
    r = run("-a", address(service), "-i", str(tmp_path / "file" / "creds"), "login")
    assert r.returncode == 1
    assert r.stdout.startswith("authenticating with saved credentials: reading key file: "), r.stdout
    assert "not a directory" in r.stdout
    assert status_keys(service) == []


def test_no_key_without_terminal_is_refused(run, service, tmp_path):
    key_file = tmp_path / "cfg" / "creds"
    r = run("-a", address(service), "-i", str(key_file), "login")
    assert r.returncode == 1
    assert "Please set VESTORIA_API_KEY to your API key, see " in r.stdout
    assert "No credentials and stdin is not a terminal - terminating." in r.stdout
    assert not (tmp_path / "cfg").exists()
    assert status_keys(service) == []


# --- browser login ---


def test_browser_login_takes_the_key_only_from_the_page(session, service, tmp_path):
    service.login.issue = GOOD
    key_file = tmp_path / "cfg" / "sub" / "creds"
    s = session(["--json", "-a", address(service), "-i", str(key_file), "login"], base_env(tmp_path))
    login = s.until(lambda m: m["type"] == "login")
    uri = login["uri"]
    assert uri.startswith(address(service) + "/user/oauth?client_id=bolvin&redirect_uri=http%3A%2F%2F127.0.0.1%3A")
    assert uri.endswith("%2Foauth%2Fcallback&response_type=token&scope=quarn")

    # The service's page sends the browser on to the callback, key in the fragment.
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    conn.request("GET", uri[len(address(service)):])
    resp = conn.getresponse()
    resp.read()
    assert resp.status == 302
    target = urllib.parse.urlsplit(resp.getheader("Location"))
    assert target.fragment == GOOD
    callback = target.netloc
    assert callback.startswith("127.0.0.1:")
    origin = "http://" + callback

    # Only the loopback address listens.
    port = int(callback.split(":")[1])
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.2", port), timeout=2).close()

    code, ctype, page = request(callback, "GET", target.path)
    assert code == 200 and ctype.startswith("text/html")
    assert "Authenticating..." in page and "/oauth/callback/" in page
    # Other paths answer the page too; no profiling routes here.
    assert request(callback, "GET", "/debug/pprof/")[2] == page

    # Nobody else can plant a key: not by a GET, not from another page.
    for method, org in [("GET", None), ("GET", origin), ("POST", None), ("POST", "http://evil.example"),
                        ("POST", "http://127.0.0.1:1"), ("POST", "null")]:
        code, _, body = request(callback, method, "/oauth/callback/planted-key", org)
        assert code in (403, 405), (method, org, code)
        assert "planted-key" not in body

    code, ctype, banner = request(callback, "POST", "/oauth/callback/" + GOOD, origin)
    assert code == 200 and ctype.startswith("text/plain")
    assert banner.strip()

    result = s.until(lambda m: m["type"] == "result")
    assert result["value"] == {"status": "success"}
    code, rest, err = s.finish()
    assert code == 0, "".join(s.seen) + err
    assert status_keys(service) == [GOOD]
    assert key_file.read_text() == GOOD
    assert mode(key_file) == 0o600
    assert mode(key_file.parent) == 0o755 and mode(key_file.parent.parent) == 0o755
    logs = [json.loads(line).get("message", "") for line in s.seen]
    assert f"\nAuthenticated successfully! Saving key in {key_file}...\n" in logs
    assert not any("planted-key" in line or GOOD in line for line in s.seen)


def test_browser_login_with_a_key_the_service_refuses_saves_nothing(session, service, tmp_path):
    refuse_weak(service, WEAK)
    key_file = tmp_path / "creds"
    s = session(["--json", "-a", address(service), "-i", str(key_file), "login"], base_env(tmp_path))
    callback = urllib.parse.urlsplit(redirect_of(s.until(lambda m: m["type"] == "login")["uri"])).netloc
    code, _, _ = request(callback, "POST", "/oauth/callback/" + WEAK, "http://" + callback)
    assert code == 200
    error = s.until(lambda m: m["type"] == "error")
    assert error["message"].startswith("authenticating (no saved credentials): retrieving quarn status: ")
    code, _, _ = s.finish()
    assert code == 1
    assert not key_file.exists()


@pytest.mark.parametrize("json_mode", [False, True])
def test_manual_login_with_ci_notice(session, service, tmp_path, json_mode):
    key_file = tmp_path / "creds"
    args = (["--json"] if json_mode else []) + ["-a", address(service), "-i", str(key_file), "login"]
    s = session(args, base_env(tmp_path, {"VESTORIA_MANUAL_OAUTH": "1", "CI": "true"}))
    if json_mode:
        uri = s.until(lambda m: m["type"] == "login")["uri"]
    else:
        while True:
            line = s.next_line()
            assert line is not None, "".join(s.seen)
            found = re.search(r"https?://\S+/user/oauth\?\S+", line)
            if found:
                uri = found.group(0)
                break
    assert "redirect_uri=http%3A%2F%2F127.0.0.1%3A226%2Foauth%2Fcallback&" in uri
    # Nothing listens at the fixed address; the user pastes what the browser shows.
    s.type_line(GOOD)  # a bare key is ignored
    s.type_line("http://127.0.0.1:226/oauth/callback")
    s.type_line("  http://127.0.0.1:226/oauth/callback#" + GOOD + "  ")
    code, rest, err = s.finish()
    assert code == 0, "".join(s.seen) + err
    out = "".join(s.seen)
    notice = [" ~~~ ", "It looks like you're running vestoria-cli on a CI server.",
              "It's strongly recommended to pass credentials via the VESTORIA_API_KEY environment variable."]
    if json_mode:
        logs = [json.loads(line).get("message") for line in s.seen]
        assert logs[:3] == notice
        assert logs[3].startswith("See ") and logs[3].endswith(" for more info.")
        assert logs[4] == " ~~~ "
        assert [json.loads(line)["value"] for line in s.seen if '"result"' in line] == [{"status": "success"}]
    else:
        assert out.startswith("\n".join(notice) + "\n")
    assert status_keys(service) == [GOOD]
    assert key_file.read_text() == GOOD and mode(key_file) == 0o600


# --- logout ---


def test_logout_without_key_file(run, tmp_path):
    key_file = tmp_path / "none"
    r = run("-i", str(key_file), "logout", env={"VESTORIA_API_KEY": GOOD})
    assert r.returncode == 0
    assert r.stdout == f"No saved credentials at {key_file}\nNothing to do.\n"


@pytest.mark.parametrize("args,answer,erased", [
    ([], "y\n", True),
    ([], "Y\n", True),
    ([], "n\n", False),
    ([], "yes\n", False),
    ([], "", False),
    (["--assume-yes"], None, True),
    (["--json"], '{"Response": true}\n', True),
    (["--json"], '{"response": false}\n', False),
])
def test_logout_asks_before_erasing(run, tmp_path, args, answer, erased):
    key_file = tmp_path / "creds"
    key_file.write_text(GOOD)
    os.chmod(key_file, 0o600)
    r = run(*args, "-i", str(key_file), "logout", input=answer if answer is not None else "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert key_file.exists() != erased
    if "--json" in args:
        msgs = [json.loads(line) for line in r.stdout.splitlines()]
        assert {"type": "yesno", "question": "Do you want to erase your saved API key?"}.items() <= \
            [m for m in msgs if m["type"] == "yesno"][0].items()
    else:
        assert "Do you want to erase your saved API key?" in r.stdout
    if erased:
        assert "You've successfully erased the API key that was saved on your computer." in r.stdout
    else:
        assert "Okay, not erasing credentials. Bye!" in r.stdout


def test_logout_removes_a_link_not_its_target(run, tmp_path):
    target = tmp_path / "real"
    target.write_text(GOOD)
    link = tmp_path / "creds"
    link.symlink_to(target)
    r = run("--assume-yes", "-i", str(link), "logout")
    assert r.returncode == 0
    assert not os.path.lexists(link) and target.read_text() == GOOD


# --- version and which ---

VERSION_LINE = re.compile(VERSION_RE + "\n")


@pytest.mark.parametrize("flags", [[], ["--json"], ["--quiet"]])
def test_version_prints_the_bare_string(run, flags):
    r = run(*flags, "version")
    assert r.returncode == 0
    m = VERSION_LINE.fullmatch(r.stdout)
    assert m, r.stdout
    assert build_date(m.group(2)) in (None, m.group(1))
    assert r.stderr == ""


def test_which_started_through_a_relative_path(cli_path, tmp_path):
    folder = os.path.dirname(cli_path)
    r = subprocess.run(["./" + os.path.basename(cli_path), "which"], cwd=folder, capture_output=True, text=True,
                       env=base_env(tmp_path), timeout=60)
    assert r.returncode == 0
    first, path = r.stdout.splitlines()
    assert re.match(r"^You're running bolvin 1\.0\.6, built on .*, ref [0-9a-f]*, from the following path:$", first)
    assert os.path.realpath(path) == os.path.realpath(cli_path)
    assert os.path.isabs(path)

    r = subprocess.run([cli_path, "--json", "which"], capture_output=True, text=True, env=base_env(tmp_path),
                       timeout=60)
    msgs = [json.loads(line) for line in r.stdout.splitlines()]
    assert [m["type"] for m in msgs] == ["log", "log"]
    assert os.path.realpath(msgs[1]["message"]) == os.path.realpath(cli_path)
