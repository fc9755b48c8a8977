"""The daemon's HTTP and HTTPS transport, driven as the front-end drives it:
calls, the feed, /reply and /cancel, against curl and openssl too."""

import base64
import json
import re
import socket
import subprocess
import time

import pytest

from daemon_client import HTTPClient, RpcError, daemon, fake_service  # noqa: F401


def cert_file(d, tmp_path):
    path = tmp_path / "ca.pem"
    path.write_bytes(base64.b64decode(d.listen["https"]["ca"]))
    return path


def test_routes_answer_with_their_status_and_text(daemon):
    d = daemon()
    c = HTTPClient(d)
    s = d.secret
    cases = [
        ("GET", f"/feed?secret=wrong&cid=1", None, {}, 401, "Missing or invalid authorization\n"),
        ("GET", f"/feed?secret={s}", None, {}, 400, "Missing cid parameter\n"),
        ("GET", "/call/Version.Get", None, {}, 404, "Not found\n"),
        ("POST", "/call/Version.Get", "{}", {"x-secret": s + "x", "x-id": "1"}, 401,
         "Missing or invalid authorization error\n"),
        ("POST", "/call", "{}", {"x-secret": s}, 404, "Method missing\n"),
        ("POST", "/other", "{}", {"x-secret": s}, 404, "Not found\n"),
        ("PUT", "/call/Version.Get", "{}", {"x-secret": s}, 400, "Expected GET or POST\n"),
        ("POST", "/call/Version.Get", "{}", {"x-secret": s}, 400, "Missing request ID x-id\n"),
        ("POST", "/call/Version.Get", "{}", {"x-secret": s, "x-id": "7.5"}, 400, "x-id must be an integer\n"),
        ("POST", "/reply", "{}", {"x-secret": s}, 400, "Missing cid\n"),
        ("POST", "/reply", "{}", {"x-secret": s, "x-cid": "nobody"}, 404, "No in-flight request with cid 'nobody'\n"),
        ("POST", "/cancel", "", {"x-secret": s, "x-cid": "nobody"}, 404, "No in-flight request with cid 'nobody'\n"),
    ]
    for method, path, body, headers, status, text in cases:
        got = c.request(method, path, body, headers, conn=c.connection())
        assert (got[0], got[2]) == (status, text), (method, path)
    status, _, body = c.request("POST", "/call/Version.Get", "", {"x-secret": s, "x-id": "1"})
    assert status == 500 and body.endswith("\n")
    # The HTTP transport has no authentication step.
    with pytest.raises(RpcError):
        c.call("Meta.Authenticate", {"secret": s})


def test_call_answers_json_rpc_on_a_kept_alive_connection(daemon):
    d = daemon()
    c = HTTPClient(d)
    conn = c.connection()
    sockets = []
    for rid in (7, 8):
        c.next_id = rid
        status, headers, body = c.post_call("Version.Get", {}, conn=conn)
        sockets.append(conn.sock)
        assert status == 200
        assert headers["content-type"] == "application/json"
        assert headers["cache-control"] == "no-cache"
        msg = json.loads(body)
        assert msg["id"] == rid and msg["result"]["version"] == "1.0.6"
    assert sockets[0] is sockets[1]  # one connection served both
    with pytest.raises(RpcError) as e:
        c.call("No.Such")
    assert e.value.code == -32601 and e.value.message == "Method 'No.Such' not found"


def test_odd_ids_and_bodies_are_answered_and_the_connection_stays(daemon):
    d = daemon()
    c = HTTPClient(d)
    conn = c.connection()
    s = d.secret
    batch = '[{"jsonrpc":"2.0","id":1,"method":"Version.Get","params":{}},{"jsonrpc":"2.0","id":2,"method":"Version.Get"}]'
    # (x-id, body, status, the answer's text or its JSON-RPC error code)
    cases = [(xid, "{}", 400, "x-id must be an integer\n")
             for xid in ("1e3", "1.5", "9223372036854775808", "1e400", "true", "{}", "[1]", "")]
    cases[-1] = ("", "{}", 400, "Missing request ID x-id\n")
    cases += [("9", body, 200, -32700) for body in (batch, "[]", "1e400", "true", '"x"')]
    cases += [("9", '{"a":', 500, None)]
    sock = None
    for n, (xid, body, status, want) in enumerate(cases):
        h = {"x-secret": s, "x-cid": "c1", "x-id": xid}
        got_status, _, got = c.request("POST", "/call/Version.Get", body, h, conn=conn)
        assert got_status == status, (xid, body, got)
        if isinstance(want, str):
            assert got == want, (xid, body)
        elif want is not None:
            msg = json.loads(got)
            assert msg["id"] == 9 and msg["error"]["code"] == want, (xid, body)
        sock = sock or conn.sock
        got_status, _, got = c.request("POST", "/call/Version.Get", "{}", {"x-secret": s, "x-id": str(100 + n)}, conn=conn)
        assert got_status == 200 and json.loads(got)["id"] == 100 + n, (xid, body)
        assert conn.sock is sock, (xid, body)  # the same connection served the next call
    assert d.proc.poll() is None


def test_odd_replies_are_refused_and_the_call_goes_on(daemon):
    d = daemon()
    c = HTTPClient(d, cid="r1")
    c.open_feed()
    call = c.start_call("Test.DoubleTwice", {"number": 3})
    asked = c.wait_event(lambda m: m.get("method") == "Test.Double")  # withheld
    h = {"x-secret": d.secret, "x-cid": "r1"}
    good = {"jsonrpc": "2.0", "id": asked["id"], "result": {"number": 6}}
    bodies = [
        ("[]", 400),
        ("[%s,%s]" % (json.dumps(good), json.dumps(good)), 400),
        ('{"jsonrpc":"2.0","id":true,"result":{"number":6}}', 400),
        ('{"jsonrpc":"2.0","id":{},"result":{"number":6}}', 400),
        ('{"jsonrpc":"2.0","id":1}', 400),
        ('{"jsonrpc":"2.0","id":1,', 400),
        ("17", 400),
        ('{"jsonrpc":"2.0","id":1e3,"result":{"number":6}}', 204),  # a reply to nothing
        ('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"no"}}', 204),
    ]
    for body, status in bodies:
        got = c.request("POST", "/reply", body, h, conn=c.connection())
        assert got[0] == status, (body, got)
        assert call.is_alive(), body
    assert c.request("POST", "/reply", json.dumps(good), h, conn=c.connection())[0] == 204
    call.join(10)
    status, _, body = call.result
    assert status == 200 and json.loads(body)["result"] == {"number": 12}
    c.close()


def test_feed_carries_daemon_requests_and_notifications(daemon):
    d = daemon()
    c = HTTPClient(d, cid="front")
    status, headers, first = c.open_feed()
    assert status == 200 and headers["content-type"] == "text/event-stream"
    assert headers["cache-control"] == "no-cache" and first == b"event: open\n\n"
    c.answers["Test.Double"] = lambda p: {"number": p["number"] * 2}
    assert c.call("Test.DoubleTwice", {"number": 3}) == {"number": 12}
    # The feed and the call are two connections: the last event may come after the answer.
    c.wait_event(lambda m: m.get("method") == "Progress" and m["params"]["progress"] == 0.9)
    numbers = [n for n, _ in c.events]
    assert numbers == list(range(len(numbers))) and len(numbers) >= 2
    progress = [p["progress"] for m, p in c.notifications if m == "Progress"]
    assert progress == [0.3, 0.6, 0.9]
    c.close()


def test_daemon_request_without_a_feed_fails_the_call(daemon):
    d = daemon()
    no_cid = HTTPClient(d, cid="")
    with pytest.raises(RpcError) as e:
        no_cid.call("Test.DoubleTwice", {"number": 3})
    assert "Server tried to call 'Test.Double', but no CID was specified ('X-CID' header is not set)" in e.value.message
    lonely = HTTPClient(d, cid="lonely")
    started = time.time()
    with pytest.raises(RpcError) as e:
        lonely.call("Test.DoubleTwice", {"number": 3})
    assert "Server tried to call 'Test.Double', but nobody is listening to the feed for CID 'lonely'" in e.value.message
    assert time.time() - started >= 0.2


def test_cancel_and_closing_the_feed_end_a_waiting_call(daemon):
    d = daemon()
    c = HTTPClient(d, cid="w1")
    c.open_feed()
    call = c.start_call("Test.DoubleTwice", {"number": 2})
    c.wait_event(lambda m: m.get("method") == "Test.Double")  # withheld
    status, _, body = c.cancel()
    assert (status, body) == (204, "")
    call.join(10)
    status, _, body = call.result
    assert status == 200
    assert json.loads(body)["error"] == {"code": 499, "message": "The operation was cancelled."}

    call = c.start_call("Test.DoubleTwice", {"number": 2})
    deadline = time.time() + 10
    while len(c.withheld) < 2 and time.time() < deadline:  # the second call's request
        time.sleep(0.01)
    assert len(c.withheld) == 2
    c.close_feed()
    call.join(10)
    assert call.result[:1] == (424,) and call.result[2] == "Feed closed while server was awaiting response"


def test_replaced_feed_leaves_the_new_one_in_place(daemon):
    d = daemon()
    old = HTTPClient(d, cid="same")
    old.open_feed()
    new = HTTPClient(d, cid="same")
    new.open_feed()
    new.answers["Test.Double"] = lambda p: {"number": p["number"] * 2}
    old.close_feed()
    time.sleep(0.1)
    # The call's requests reach the new feed; the old one's end did not remove it.
    assert new.call("Test.DoubleTwice", {"number": 4}) == {"number": 16}
    assert old.events == []
    new.close()


@pytest.mark.parametrize("flag,version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_https_with_curl_and_the_announced_certificate(daemon, tmp_path, flag, version):
    d = daemon()
    ca = cert_file(d, tmp_path)
    out = subprocess.run(
        ["curl", "-s", flag, "--cacert", str(ca), "-w", "\n%{http_version}",
         "-H", f"x-secret: {d.secret}", "-H", "x-id: 3", "-d", "{}",
         f"https://{d.listen['https']['address']}/call/Version.Get"],
        capture_output=True, text=True, timeout=30, check=True).stdout
    body, got = out.rsplit("\n", 1)
    assert got == version
    assert json.loads(body)["id"] == 3
    # "localhost" is named too.
    port = d.listen["https"]["address"].rsplit(":", 1)[1]
    out = subprocess.run(["curl", "-s", flag, "--cacert", str(ca), "-o", "/dev/null", "-w", "%{http_code}",
                          f"https://localhost:{port}/feed"], capture_output=True, text=True, timeout=30).stdout
    assert out == "401"  # the TLS handshake passed; the feed wants the secret


def test_https_client_over_the_announced_certificate(daemon):
    d = daemon()
    c = HTTPClient(d, cid="tls", https=True)
    c.open_feed()
    c.answers["Test.Double"] = lambda p: {"number": p["number"] * 2}
    assert c.call("Test.DoubleTwice", {"number": 1}) == {"number": 4}
    c.close()


def test_certificate_read_by_openssl(daemon, tmp_path):
    first = daemon()
    text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", str(cert_file(first, tmp_path))],
                          capture_output=True, text=True, check=True).stdout
    assert "Subject: O = tovik corp." in text
    assert "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1" in text
    assert re.search(r"CA:TRUE", text) and "TLS Web Server Authentication" in text
    dates = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601",
                            "-in", str(cert_file(first, tmp_path))], capture_output=True, text=True).stdout
    start, end = [line.split("=", 1)[1] for line in dates.splitlines()]
    span = time.mktime(time.strptime(end[:19], "%Y-%m-%d %H:%M:%S")) - \
        time.mktime(time.strptime(start[:19], "%Y-%m-%d %H:%M:%S"))
    assert abs(span - 365 * 86400) <= 2
    second = daemon()
    assert second.listen["https"]["ca"] != first.listen["https"]["ca"]


def test_oversized_head_or_body_gets_413(daemon):
    d = daemon()
    c = HTTPClient(d)
    # A declared length over 64 MiB is answered before the body is sent.
    with socket.create_connection((c.host, c.port), timeout=10) as sock:
        sock.sendall(f"POST /call/Version.Get HTTP/1.1\r\nHost: x\r\nx-secret: {d.secret}\r\nx-id: 1\r\n"
                     f"Content-Length: {(64 << 20) + 1}\r\n\r\n".encode())
        resp = b""
        while not resp.endswith(b"Request body too large\n"):
            data = sock.recv(4096)
            if not data:
                break
            resp += data
    assert resp.startswith(b"HTTP/1.1 413 ") and resp.endswith(b"\r\n\r\nRequest body too large\n")
    # Exactly 64 MiB is fine.
    status, _, body = c.request("POST", "/call/Version.Get", b"{" + b" " * ((64 << 20) - 2) + b"}",
                                c.headers(1), conn=c.connection())
    assert status == 200, body
    headers = dict(c.headers(2), **{"x-big": "a" * (65 << 10)})
    status, _, body = c.request("POST", "/call/Version.Get", "{}", headers, conn=c.connection())
    assert (status, body) == (413, "Request body too large\n")
    assert c.call("Version.Get")["version"] == "1.0.6"  # still serving


def test_refusals_come_before_the_body_and_lone_surrogates_are_read(daemon):
    d = daemon()
    c = HTTPClient(d)
    # A wrong secret is answered on the head: the declared body is never sent.
    with socket.create_connection((c.host, c.port), timeout=10) as sock:
        sock.sendall(b"POST /call/Version.Get HTTP/1.1\r\nHost: x\r\nx-secret: wrong\r\nx-id: 1\r\n"
                     b"Content-Length: 60000000\r\n\r\n")
        resp = b""
        while True:
            data = sock.recv(4096)
            if not data:
                break
            resp += data
    assert resp.startswith(b"HTTP/1.1 401 ") and resp.endswith(b"\r\n\r\nMissing or invalid authorization error\n")
    assert b"Connection: close\r\n" in resp
    # Half an emoji, as a JavaScript front-end writes it.
    status, _, body = c.request("POST", "/call/Version.Get", '{"x":"\\ud83d"}', c.headers(2), conn=c.connection())
    assert status == 200 and json.loads(body)["result"]["version"] == "1.0.6", body


def test_access_log_and_graceful_shutdown_with_an_open_feed(daemon):
    d = daemon("--log")
    c = HTTPClient(d, cid="bye")
    c.open_feed()
    c.call("Version.Get")
    assert c.call("Meta.Shutdown") == {}
    d.wait_stdout("Shutting down http server gracefully...")
    d.wait_stdout("Shutting down https server gracefully...")
    d.wait_stdout("https server has shut down.")
    time.sleep(0.3)
    assert d.proc.poll() is None  # the open feed holds the http server
    assert "All HTTP servers have shut down successfully" not in d.stdout()
    c.close_feed()
    assert d.wait() == 0
    out = d.stdout()
    assert "http server has shut down." in out and out[-1] == "All HTTP servers have shut down successfully"
    log = [line for line in d.stderr() if '"POST /call/Version.Get HTTP/1.1" 200 ' in line]
    assert re.match(r'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "POST /call/Version.Get HTTP/1.1" 200 \d+$',
                    log[0]), log
    feed = [line for line in d.stderr() if "GET /feed?" in line]
    assert feed and "secret=&cid=bye" in feed[0] and d.secret not in "\n".join(d.stderr())
