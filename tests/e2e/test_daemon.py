"""The daemon command: start-up, the TCP transport and its gate, the meta,
utility, system and test requests, and the graceful shutdown."""

import base64
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time

import pytest

from daemon_client import RpcError, TCPClient, daemon, read_listen, run_daemon, start_daemon  # noqa: F401
from fake_service import fake_service  # noqa: F401

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def hold_port(port):
    """A socket listening on 127.0.0.1:port, or None when it is taken."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return s
    except OSError:
        s.close()
        return None


def connect(d):
    c = TCPClient(d.tcp_address)
    assert c.authenticate(d.secret) == {"ok": True}
    return c


# --- start-up ---

def test_without_json_prints_the_notice_and_touches_no_database(run, tmp_path):
    r = run("--dbpath", str(tmp_path / "db" / "x.sqlite"), "daemon")
    assert r.returncode == 1
    assert "Hello from vestoria-daemon" in r.stdout
    assert "We can't do anything interesting without --json, bailing out" in r.stdout
    assert "Learn more: " in r.stdout
    assert not (tmp_path / "db").exists()


def test_without_dbpath_fails(run):
    r = run("--json", "daemon")
    assert r.returncode == 1
    line = json.loads(r.stdout.splitlines()[-1])
    assert line["type"] == "error" and line["message"] == "vestoria-daemon: dbPath must be set"
    assert "bailing out: vestoria-daemon: dbPath must be set" in r.stderr


def test_tcp_listen_notification_secret_and_database(cli_path, tmp_path):
    first = start_daemon(cli_path, tmp_path, "--transport", "tcp")
    (tmp_path / "other").mkdir()
    second = start_daemon(cli_path, tmp_path / "other", "--transport", "tcp")
    try:
        line = first.listen["_line"]
        assert list(json.loads(line).keys()) == ["secret", "tcp", "time", "type"]
        assert " " not in line
        assert re.fullmatch(r"127\.0\.0\.1:\d+", first.listen["tcp"]["address"])
        assert re.fullmatch(f"({UUID4}){{4}}", first.secret) and len(first.secret) == 144
        assert first.secret != second.secret
        assert abs(first.listen["time"] - time.time()) < 60
        db_dir = tmp_path / "daemon"
        assert stat.S_IMODE(os.stat(db_dir).st_mode) == 0o755
        assert (db_dir / "db.sqlite").stat().st_size > 0
        tables = subprocess.run(["sqlite3", str(db_dir / "db.sqlite"), ".tables"], capture_output=True, text=True)
        assert "profiles" in tables.stdout
        # The diagnostics service left its port file, owner-only.
        port_files = list((tmp_path / ".config" / "vestoria-daemon").iterdir())
        assert [p.name for p in port_files] == [str(first.proc.pid)]
        assert stat.S_IMODE(port_files[0].stat().st_mode) == 0o600
    finally:
        first.stop()
        second.stop()


def test_dev_mode_port(cli_path, tmp_path):
    port = free_port()
    d = start_daemon(cli_path, tmp_path, "--transport", "tcp", "--dev-mode", "--dev-port", str(port))
    try:
        assert d.listen["tcp"]["address"] == f"127.0.0.1:{port}"
        assert len(d.secret) == 144
    finally:
        d.stop()


def test_http_ports_secret_and_certificate_files(cli_path, tmp_path):
    held = hold_port(13141)  # taken: the http listener falls back to a free port
    secret_path = tmp_path / "secret"
    cert_path = tmp_path / "cert.pem"
    # An existing loose file and a symbolic link must not leak the secret.
    secret_path.write_text("old")
    os.chmod(secret_path, 0o644)
    target = tmp_path / "victim"
    target.write_text("untouched")
    os.symlink(target, cert_path)
    d = start_daemon(cli_path, tmp_path, "--write-secret", str(secret_path), "--write-cert", str(cert_path))
    try:
        listen = d.listen
        assert list(json.loads(listen["_line"]).keys()) == ["http", "https", "secret", "time", "type"]
        if held is not None:
            assert listen["http"]["address"] != "127.0.0.1:13141"
        https_port = int(listen["https"]["address"].rsplit(":", 1)[1])
        assert https_port == 13142 or hold_port(13142) is None
        # Both files are written just after the listen notification.
        deadline = time.time() + 10
        while secret_path.read_text() != d.secret and time.time() < deadline:
            time.sleep(0.05)
        assert secret_path.read_text() == d.secret
        assert stat.S_IMODE(secret_path.stat().st_mode) == 0o600
        assert not cert_path.is_symlink() and target.read_text() == "untouched"
        pem = cert_path.read_text()
        assert base64.b64encode(pem.encode()).decode() == listen["https"]["ca"]
        x509 = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem, capture_output=True, text=True)
        assert x509.returncode == 0, x509.stderr
    finally:
        d.stop()
        if held is not None:
            held.close()


def test_tcp_writes_no_secret_or_certificate(cli_path, tmp_path):
    d = start_daemon(cli_path, tmp_path, "--transport", "tcp", "--write-secret", str(tmp_path / "s"),
                     "--write-cert", str(tmp_path / "c"))
    d.stop()
    assert not (tmp_path / "s").exists() and not (tmp_path / "c").exists()


@pytest.mark.parametrize("args,message", [
    (["--p2p-port", "4000"], "p2p requires poth port and cache to be specified"),
    (["--p2p-cache", "cache"], "p2p requires poth port and cache to be specified"),
    (["--p2p-port", "4000", "--p2p-cache", "c", "--p2p-cache-hi-water", "12xyz"], "unhandled size name: xyz"),
])
def test_p2p_flags(cli_path, tmp_path, args, message):
    proc = run_daemon(cli_path, tmp_path, "--transport", "tcp", *args)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1
    errors = [json.loads(l) for l in out.splitlines() if l.startswith("{") and '"type":"error"' in l]
    assert errors and errors[-1]["message"].startswith(message), out


def test_p2p_flags_given_run_the_null_node(cli_path, tmp_path):
    d = start_daemon(cli_path, tmp_path, "--transport", "tcp", "--p2p-port", "4000", "--p2p-cache", "c")
    d.stop()


def test_destiny_pid_not_running_ends_with_status_0(cli_path, tmp_path):
    gone = subprocess.Popen(["true"])
    gone.wait()
    proc = run_daemon(cli_path, tmp_path, "--transport", "tcp", "--destiny-pid", str(gone.pid))
    out, _ = proc.communicate(timeout=20)
    assert proc.returncode == 0
    assert f"While signalling destiny PID {gone.pid}: " in out and ", exiting" in out


def test_either_destiny_pid_ends_the_daemon(cli_path, tmp_path):
    first = subprocess.Popen(["sleep", "60"])
    second = subprocess.Popen(["sleep", "60"])
    try:
        d = start_daemon(cli_path, tmp_path, "--transport", "tcp", "--destiny-pid", str(first.pid),
                         "--destiny-pid", str(second.pid))
        time.sleep(1.2)
        assert d.proc.poll() is None
        second.kill()
        second.wait()
        assert d.wait(timeout=10) == 0
    finally:
        first.kill()
        first.wait()


def test_interrupt_ends_with_status_1_and_removes_the_port_file(cli_path, tmp_path):
    d = start_daemon(cli_path, tmp_path, "--transport", "tcp")
    port_file = tmp_path / ".config" / "vestoria-daemon" / str(d.proc.pid)
    assert port_file.exists()
    d.signal(signal.SIGINT)
    assert d.wait() == 1
    assert not port_file.exists()


# --- the TCP transport ---

def test_gate_over_tcp(daemon):
    d = daemon("--transport", "tcp")
    c = TCPClient(d.tcp_address)
    with pytest.raises(RpcError) as e:
        c.call("Version.Get")
    assert (e.value.code, e.value.message) == (-32600, "Must call Meta.Authenticate with valid secret first")
    c.notify("Version.Get", {})
    refusal = c.recv()
    assert refusal["id"] == 0 and refusal["error"]["code"] == -32600
    with pytest.raises(RpcError) as e:
        c.authenticate(d.secret[:-1])
    assert e.value.code == -32600 and e.value.message.startswith("Invalid secret")
    assert c.authenticate(d.secret) == {"ok": True}
    c.notify("Meta.Shutdown", {})  # client notifications are dropped: no answer, no shutdown
    assert c.call("Version.Get")["version"] == "1.0.6"
    assert c.notifications == []
    assert "Initiating graceful vestoria-daemon shutdown" not in d.stdout()
    c.close()


def test_without_keep_alive_one_connection_then_exit(daemon):
    d = daemon("--transport", "tcp")
    first = connect(d)
    second = TCPClient(d.tcp_address, timeout=1)  # the kernel may queue it, but nobody serves it
    second.send({"jsonrpc": "2.0", "id": 1, "method": "Meta.Authenticate", "params": {"secret": d.secret}})
    with pytest.raises(socket.timeout):
        second.recv()
    first.close()
    assert d.wait() == 0
    second.close()


def test_lone_surrogate_escapes_are_read_and_the_daemon_stays(daemon):
    # A JavaScript front-end writes half an emoji as a lone surrogate escape.
    d = daemon("--transport", "tcp")
    c = TCPClient(d.tcp_address)
    with pytest.raises(RpcError) as e:
        c.authenticate("\ud83d")
    assert e.value.code == -32600 and e.value.message.startswith("Invalid secret")
    assert c.authenticate(d.secret) == {"ok": True}
    c.send_line('{"jsonrpc":"2.0","id":50,"method":"Version.Get","params":{"x":"a\\ud83d","\\udc00":1}}')
    assert c.wait_reply(50)["version"] == "1.0.6"
    assert d.proc.poll() is None
    c.close()
    assert d.wait() == 0


def read_line(c):
    """The next line the daemon sends but its notifications (the "stack: " log
    before an error reply), as text: the id's own digits kept."""
    while True:
        line = c.file.readline()
        assert line, "daemon closed the connection"
        msg = json.loads(line)
        if not (isinstance(msg, dict) and "method" in msg and "id" not in msg):
            return line.decode().rstrip("\n")


def answer_shape(text):
    """A reply line, or a batch's array of them, as comparable (id, code or "ok") pairs:
    ids are the texts as sent ("1e3", '"b"', "null")."""
    def one(m):
        m = dict(m)
        return m["id"], (m["error"]["code"] if m.get("error") else "ok")

    def ids(t):  # the raw id tokens, in order, from the line itself
        return re.findall(r'"id":(-?[0-9][0-9.eE+-]*|"[^"]*"|null|true|false)', t)

    msg = json.loads(text)
    raw = ids(text)
    if isinstance(msg, list):
        return sorted((r, one(m)[1]) for r, m in zip(raw, msg))
    return (raw[0], one(msg)[1]) if raw else (None, one(msg)[1])


VERSION = '"method":"Version.Get","params":{}'
# One line each; what comes back as (id as sent, code or "ok"); a list for a batch's array.
ODD_LINES = [
    ('{"jsonrpc":"2.0","id":1e3,' + VERSION + '}', ("1e3", "ok")),
    ('{"jsonrpc":"2.0","id":1.5,' + VERSION + '}', ("1.5", "ok")),
    ('{"jsonrpc":"2.0","id":9223372036854775808,' + VERSION + '}', ("9223372036854775808", "ok")),
    ('{"jsonrpc":"2.0","id":1e400,' + VERSION + '}', ("1e400", "ok")),
    ('{"jsonrpc":"2.0","id":-2.50E-3,' + VERSION + '}', ("-2.50E-3", "ok")),
    ('{"jsonrpc":"2.0","id":true,' + VERSION + '}', ("null", -32600)),
    ('{"jsonrpc":"2.0","id":{"n":1},' + VERSION + '}', ("null", -32600)),
    ('{"jsonrpc":"2.0","id":[1],' + VERSION + '}', ("null", -32600)),
    ('{"jsonrpc":"2.0","id":3,"method":5,"params":{}}', ("null", -32600)),
    ('{"jsonrpc":"2.0","id":3}', ("null", -32600)),
    ('"Version.Get"', ("null", -32600)),
    ('{"jsonrpc":"2.0","id":3,' + VERSION, ("null", -32700)),  # no JSON
    ('[]', ("null", -32600)),
    ('[{"jsonrpc":"2.0","id":11,' + VERSION + '},{"jsonrpc":"2.0","id":"b",' + VERSION + '}]',
     [("11", "ok"), ('"b"', "ok")]),
    ('[1,{"jsonrpc":"2.0",' + VERSION + '},{"jsonrpc":"2.0","id":1e3,' + VERSION + '},'
     '{"jsonrpc":"2.0","id":12,"method":"No.Such","params":{}}]',
     [("1e3", "ok"), ("12", -32601), ("null", -32600)]),
    ('[{"jsonrpc":"2.0",' + VERSION + '}]', None),  # notifications only: no answer
]


def test_odd_ids_and_batches_are_answered_and_the_connection_stays(daemon):
    d = daemon("--transport", "tcp")  # without --keep-alive: the connection's end would end it
    c = connect(d)
    for n, (line, want) in enumerate(ODD_LINES):
        c.send_line(line)
        if want is not None:
            assert answer_shape(read_line(c)) == (sorted(want) if isinstance(want, list) else want), line
        rid = 100 + n
        c.send_line('{"jsonrpc":"2.0","id":%d,%s}' % (rid, VERSION))
        assert answer_shape(read_line(c)) == (str(rid), "ok"), line
    assert d.proc.poll() is None
    c.close()
    assert d.wait() == 0


def test_odd_ids_and_batches_before_authentication(daemon):
    d = daemon("--transport", "tcp")
    c = TCPClient(d.tcp_address)
    auth = '"method":"Meta.Authenticate","params":{"secret":"%s"}' % d.secret
    must = "Must call Meta.Authenticate with valid secret first"
    # A batch is not looked into before the gate opens, Meta.Authenticate in it included.
    for line in ['[{"jsonrpc":"2.0","id":1,%s},{"jsonrpc":"2.0","id":2,%s}]' % (auth, VERSION), "[]", "[1]"]:
        c.send_line(line)
        reply = read_line(c)
        msg = json.loads(reply)
        assert isinstance(msg, dict) and msg["id"] is None and msg["error"]["code"] == -32600, line
        if line != "[]":
            assert msg["error"]["message"] == must
    steps = [
        ('{"jsonrpc":"2.0","id":true,' + VERSION + '}', ("null", -32600)),
        ('{"jsonrpc":"2.0","id":1e3,' + VERSION + '}', ("1e3", -32600)),
        ('{"jsonrpc":"2.0","id":3,' + VERSION, ("null", -32700)),
        ('{"jsonrpc":"2.0","id":4,' + VERSION + '}', ("4", -32600)),  # still closed
        ('{"jsonrpc":"2.0","id":1e3,%s}' % auth, ("1e3", "ok")),
        ('{"jsonrpc":"2.0","id":5,' + VERSION + '}', ("5", "ok")),
    ]
    for line, want in steps:
        c.send_line(line)
        assert answer_shape(read_line(c)) == want, line
    assert d.proc.poll() is None
    c.close()
    assert d.wait() == 0


def test_strangers_cannot_make_the_daemon_hold_memory(daemon):
    d = daemon("--transport", "tcp", "--keep-alive")
    kept = connect(d)
    # Before authentication a line holds what Meta.Authenticate needs, no more.
    stranger = TCPClient(d.tcp_address)
    try:
        stranger.file.write(b"{" + b" " * (1 << 20))
        stranger.file.flush()
    except OSError:
        pass
    assert stranger.recv() is None
    stranger.close()
    # Strangers that wait beyond the bound close the oldest of them.
    waiting = [TCPClient(d.tcp_address) for _ in range(129)]
    for w in waiting[1:]:
        with pytest.raises(RpcError):
            w.call("Version.Get")
    assert waiting[0].recv() is None
    for w in waiting:
        w.close()
    # Authenticated clients are served throughout, long lines included.
    late = connect(d)
    for c in (kept, late):
        assert c.call("Version.Get", {"pad": "x" * (1 << 20)})["version"] == "1.0.6"
        c.close()


def test_request_without_params_and_message_log(daemon):
    d = daemon("--transport", "tcp", "--log")
    c = connect(d)
    with pytest.raises(RpcError) as e:
        c.call("Version.Get", with_params=False)
    assert (e.value.code, e.value.message) == (-32603, "missing params")
    # "params": null is not missing: it decodes as the empty record.
    c.send({"jsonrpc": "2.0", "id": 99, "method": "Version.Get", "params": None})
    assert c.wait_reply(99)["version"] == "1.0.6"
    c.close()
    assert d.wait() == 0
    rpc = [l for l in d.stderr() if l.startswith("[rpc] ")]
    assert any(re.match(r"\[rpc\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d --> request #1: Meta.Authenticate: ", l) for l in rpc)
    assert any("<-- result #1: Meta.Authenticate: " in l for l in rpc)
    assert any("--> request #2: Version.Get: null" in l for l in rpc)
    assert any('"secret":"[redacted]"' in l for l in rpc)
    assert not any(d.secret in l for l in d.stderr())


# --- requests ---

def test_version_network_and_statfs(daemon, tmp_path):
    d = daemon("--transport", "tcp")
    c = connect(d)
    v = c.call("Version.Get")
    assert v["version"] == "1.0.6" and v["versionString"].startswith("1.0.6")
    assert c.call("Network.SetSimulateOffline", {"enabled": False}) == {}
    assert c.call("Network.SetSimulateOffline", {"enabled": True}) == {}
    logs = [p["message"] for m, p in c.notifications if m == "Log"]
    assert logs == ["Setting offline mode to: false", "Setting offline mode to: true", "Closing idle connections"]
    c.call("Network.SetSimulateOffline", {"enabled": False})
    assert c.call("Network.SetBandwidthThrottle", {"enabled": True, "rate": 8}) == {}
    assert c.call("Network.SetBandwidthThrottle", {"enabled": False, "rate": 8}) == {}

    afile = tmp_path / "a-file"
    afile.write_text("x")
    st = os.statvfs(str(afile))
    sizes = c.call("System.StatFS", {"path": str(afile)})
    assert sizes["totalSize"] == st.f_blocks * st.f_frsize
    assert abs(sizes["freeSize"] - st.f_bavail * st.f_frsize) < 64 << 20
    with pytest.raises(RpcError) as e:
        c.call("System.StatFS", {"path": str(tmp_path / "missing")})
    assert e.value.code == -32603 and "no such file or directory" in e.value.message
    c.close()


def test_double_twice(daemon):
    d = daemon("--transport", "tcp")
    c = connect(d)
    c.answers["Test.Double"] = lambda p: {"number": p["number"] * 2}
    assert c.call("Test.DoubleTwice", {"number": 3}) == {"number": 12}
    progress = [p["progress"] for m, p in c.notifications if m == "Progress"]
    assert progress == [0.3, 0.6, 0.9]
    with pytest.raises(RpcError) as e:
        c.call("Test.DoubleTwice", {"number": 3 * 10**18})
    assert e.value.code == -32603 and "does not fit" in e.value.message
    # Validation answers before the handler's own check.
    with pytest.raises(RpcError) as e:
        c.call("Test.DoubleTwice", {"number": 0})
    assert e.value.code == -32603 and "number must be non-zero" not in e.value.message
    with pytest.raises(RpcError) as e:
        c.call("Test.DoubleTwice", {"number": "x"})
    assert e.value.code == -32700
    c.close()


def test_flow_shutdown_waits_for_a_withheld_double(daemon):
    d = daemon("--transport", "tcp", "--keep-alive")
    flow = connect(d)
    rid = flow.start_call("Meta.Flow")
    established = flow.read_until(lambda m: m.get("method") == "MetaFlowEstablished")
    assert established["params"] == {"pid": d.proc.pid}

    other = connect(d)
    with pytest.raises(RpcError) as e:
        other.call("Meta.Flow")
    assert e.value.message.startswith("Cannot establish Meta.Flow twice in the same daemon instance. Last established ")
    assert re.search(r"Last established \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0000 UTC$", e.value.message)

    double_id = other.start_call("Test.DoubleTwice", {"number": 5})
    asked = other.read_until(lambda m: m.get("method") == "Test.Double")  # withheld for now

    flow.close()  # the flow's call ends: the shutdown starts
    d.wait_stdout("Meta.Flow cancelled, requesting shutdown")
    d.wait_stdout(f" - [{double_id}] Test.DoubleTwice (")
    out = d.stdout()
    for line in ["Initiating graceful vestoria-daemon shutdown", "Terminate games", "Cleanup p2p",
                 "Stop requests", "In-flight requests preventing shutdown: "]:
        assert line in out
    assert "No in-flight requests left, we can shut down now." not in out
    # Requests arriving during the shutdown are served; a later Meta.Shutdown changes nothing.
    assert other.call("Version.Get")["version"] == "1.0.6"
    assert other.call("Meta.Shutdown") == {}
    assert out.count("Initiating graceful vestoria-daemon shutdown") == 1

    other.answer(asked, {"number": 10})
    assert other.wait_reply(double_id) == {"number": 20}
    d.wait_stdout("No in-flight requests left, we can shut down now.")
    d.wait_stdout("Waiting for TCP connections to close...")
    assert d.proc.poll() is None
    other.close()
    assert d.wait() == 0
    assert "All TCP connections closed" in d.stdout()
    assert d.stdout().count("Initiating graceful vestoria-daemon shutdown") == 1
