"""Starting the daemon and talking to it over TCP.

`start_daemon` runs `vestoria-cli --json --dbpath <tmp> -a <fake service>
daemon ...`, reads standard output until the listen notification and keeps
collecting every later line (and standard error) in the background.
`TCPClient` speaks the line protocol: calls with matched replies,
notifications kept in order, scripted answers to the daemon's own requests.
`HTTPClient` speaks the HTTP transport the same way: calls as POSTs, the
server-sent-event feed of a client id, /reply and /cancel (HTTPS too).

Fixture: `daemon` (from this module), a factory whose daemons are stopped
after the test:  d = daemon("--transport", "tcp", "--keep-alive").
"""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from fake_service import fake_service  # noqa: F401  (re-exported fixture)

LISTEN_TYPE = "vestoria-daemon/listen-notification"


class Daemon:
    """A running daemon process."""

    def __init__(self, proc, listen, pre_lines):
        self.proc = proc
        self.listen = listen  # the listen notification, parsed
        self.secret = listen.get("secret", "")
        self._lock = threading.Lock()
        self._stdout = list(pre_lines)
        self._stderr = []
        self._threads = [threading.Thread(target=self._pump, args=(proc.stdout, self._stdout), daemon=True),
                         threading.Thread(target=self._pump, args=(proc.stderr, self._stderr), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, into):
        for line in stream:
            with self._lock:
                into.append(line.rstrip("\n"))

    @property
    def tcp_address(self):
        host, port = self.listen["tcp"]["address"].rsplit(":", 1)
        return host, int(port)

    def stdout(self):
        with self._lock:
            return list(self._stdout)

    def stderr(self):
        with self._lock:
            return list(self._stderr)

    def wait_stdout(self, text, timeout=10):
        """Waits for a standard output line containing `text`; returns it."""
        return self._wait_line(text, timeout, self.stdout)

    def wait_output(self, text, timeout=10):
        """Waits for a line containing `text` on either stream: the pumps read
        them behind the replies, so a line printed before a reply may come later."""
        return self._wait_line(text, timeout, lambda: self.stdout() + self.stderr())

    @staticmethod
    def _wait_line(text, timeout, lines):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in lines():
                if text in line:
                    return line
            time.sleep(0.02)
        raise AssertionError(f"no line with {text!r} in {lines()}")

    def wait(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return rc

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


def run_daemon(cli_path, tmp_path, *args, address=None, dbpath=None, json_mode=True, env=None, prefix=()):
    """Starts `[prefix...] vestoria-cli [--json] [--dbpath db] [-a address] daemon args...`
    (a prefix such as `unshare` that ends by exec'ing the rest); returns the Popen."""
    words = [*prefix, cli_path]
    if json_mode:
        words.append("--json")
    if dbpath is None:
        dbpath = str(tmp_path / "daemon" / "db.sqlite")
    if dbpath:
        words += ["--dbpath", dbpath]
    if address:
        words += ["-a", address]
    words += ["daemon", *args]
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
    if env:
        full_env.update(env)
    return subprocess.Popen(words, env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def read_listen(proc, timeout=15):
    """Reads standard output up to the listen notification: (listen, earlier lines)."""
    earlier = []
    result = {}

    def reader():
        for line in proc.stdout:
            line = line.rstrip("\n")
            try:
                msg = json.loads(line)
            except ValueError:
                earlier.append(line)
                continue
            if isinstance(msg, dict) and msg.get("type") == LISTEN_TYPE:
                result["listen"] = msg
                result["line"] = line
                return
            earlier.append(line)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    t.join(timeout)
    if "listen" not in result:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"no listen notification; stdout={earlier} {out!r} stderr={err!r}")
    result["listen"]["_line"] = result["line"]
    return result["listen"], earlier


def start_daemon(cli_path, tmp_path, *args, address=None, env=None, prefix=()):
    proc = run_daemon(cli_path, tmp_path, *args, address=address, env=env, prefix=prefix)
    listen, earlier = read_listen(proc)
    return Daemon(proc, listen, earlier)


@pytest.fixture
def daemon(cli_path, tmp_path, fake_service):  # noqa: F811
    started = []

    def _start(*args, env=None, prefix=()):
        d = start_daemon(cli_path, tmp_path, *args, address=fake_service.url("/").rstrip("/"), env=env,
                         prefix=prefix)
        started.append(d)
        return d

    yield _start
    for d in started:
        d.stop()


class RpcError(Exception):
    def __init__(self, error):
        super().__init__(f"{error.get('code')} {error.get('message')}")
        self.code = error.get("code")
        self.message = error.get("message")
        self.data = error.get("data")


class TCPClient:
    """One TCP connection to the daemon."""

    def __init__(self, address, timeout=15):
        self.sock = socket.create_connection(address, timeout=timeout)
        self.file = self.sock.makefile("rwb")
        self.next_id = 1
        self.notifications = []  # (method, params) in arrival order
        self.answers = {}  # method -> function(params) -> result, for the daemon's requests
        self.withheld = []  # daemon requests without an answer yet: the raw messages

    def close(self):
        try:
            self.file.close()
        finally:
            self.sock.close()

    def send(self, message):
        self.send_line(json.dumps(message))

    def send_line(self, line):
        self.file.write(line.encode() + b"\n")
        self.file.flush()

    def recv(self):
        """The next message; None when the daemon closed the connection."""
        line = self.file.readline()
        if not line:
            return None
        return json.loads(line)

    def authenticate(self, secret):
        return self.call("Meta.Authenticate", {"secret": secret})

    def notify(self, method, params=None):
        msg = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)

    def start_call(self, method, params=None, with_params=True):
        """Sends a request; returns its id (read the reply with wait_reply)."""
        rid = self.next_id
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if with_params:
            msg["params"] = {} if params is None else params
        self.send(msg)
        return rid

    def wait_reply(self, rid):
        """Reads until the reply to `rid`, answering the daemon's requests on the way."""
        while True:
            msg = self.recv()
            if msg is None:
                raise ConnectionError("daemon closed the connection")
            if self._dispatch(msg):
                continue
            if msg.get("id") == rid:
                if "error" in msg and msg["error"] is not None:
                    raise RpcError(msg["error"])
                return msg.get("result")

    def call(self, method, params=None, with_params=True):
        return self.wait_reply(self.start_call(method, params, with_params))

    def answer(self, request, result=None, error=None):
        reply = {"jsonrpc": "2.0", "id": request["id"]}
        if error is not None:
            reply["error"] = error
        else:
            reply["result"] = result
        self.send(reply)

    def _dispatch(self, msg):
        """Handles notifications and daemon requests; True when msg was one."""
        if "method" not in msg:
            return False
        if "id" not in msg:
            self.notifications.append((msg["method"], msg.get("params")))
            return True
        fn = self.answers.get(msg["method"])
        if fn is None:
            self.withheld.append(msg)
        else:
            self.answer(msg, fn(msg.get("params")))
        return True

    def read_until(self, predicate):
        """Reads messages until predicate(msg) holds; returns that message."""
        while True:
            msg = self.recv()
            if msg is None:
                raise ConnectionError("daemon closed the connection")
            if predicate(msg):
                return msg
            self._dispatch(msg)


class HTTPClient:
    """The daemon's HTTP transport: calls as POSTs, a server-sent-event feed
    for the daemon's requests and notifications, /reply and /cancel.

    c = HTTPClient(d, cid="c1"); c.open_feed(); c.answers["Test.Double"] = fn
    With https=True it speaks TLS, trusting only the certificate of the listen
    notification. Status, headers and body of every exchange stay readable
    through `request`.
    """

    def __init__(self, daemon, cid="c1", https=False, timeout=15):
        import base64
        import ssl
        member = daemon.listen["https" if https else "http"]
        self.host, port = member["address"].rsplit(":", 1)
        self.port = int(port)
        self.secret = daemon.secret
        self.cid = cid
        self.timeout = timeout
        self.ssl = None
        if https:
            self.ssl = ssl.create_default_context(cadata=base64.b64decode(member["ca"]).decode())
        self.next_id = 1
        self.notifications = []  # (method, params) from the feed, in order
        self.events = []  # every feed event's data, parsed
        self.answers = {}  # method -> function(params) -> result
        self.withheld = []  # daemon requests not answered yet
        self._feed = None
        self._feed_thread = None
        self._lock = threading.Lock()
        self._conn = None

    def connection(self):
        """A new HTTP(S) connection to the daemon."""
        import http.client
        if self.ssl:
            return http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout, context=self.ssl)
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        """One exchange on `conn` (default: this client's kept-alive connection):
        (status, headers dict with lower-case names, body text)."""
        if conn is None:
            if self._conn is None:
                self._conn = self.connection()
            conn = self._conn
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read().decode()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data

    def headers(self, rid=None, cid=True):
        h = {"x-secret": self.secret}
        if cid and self.cid:
            h["x-cid"] = self.cid
        if rid is not None:
            h["x-id"] = str(rid)
        return h

    def post_call(self, method, params=None, cid=True, conn=None):
        """POST /call/<method>: (status, headers, body) as sent."""
        rid = self.next_id
        self.next_id += 1
        body = json.dumps({} if params is None else params)
        return self.request("POST", f"/call/{method}", body, self.headers(rid, cid), conn=conn)

    def call(self, method, params=None, cid=True):
        status, _, body = self.post_call(method, params, cid, conn=self.connection())
        if status != 200:
            raise AssertionError(f"HTTP {status}: {body!r}")
        msg = json.loads(body)
        if msg.get("error") is not None:
            raise RpcError(msg["error"])
        return msg.get("result")

    def start_call(self, method, params=None, cid=True):
        """Runs a call on a thread of its own; join() it, then read .result
        (status, headers, body)."""
        t = threading.Thread(target=lambda: setattr(t, "result", self.post_call(
            method, params, cid, conn=self.connection())), daemon=True)
        t.result = None
        t.start()
        return t

    def reply(self, request, result=None, error=None, cid=None):
        msg = {"jsonrpc": "2.0", "id": request["id"]}
        if error is not None:
            msg["error"] = error
        else:
            msg["result"] = result
        h = {"x-secret": self.secret, "x-cid": cid or self.cid}
        return self.request("POST", "/reply", json.dumps(msg), h, conn=self.connection())

    def cancel(self, cid=None):
        h = {"x-secret": self.secret, "x-cid": cid or self.cid}
        return self.request("POST", "/cancel", "", h, conn=self.connection())

    def open_feed(self):
        """GET /feed for this client id; events are read on a thread. Returns
        the response's status and headers once "event: open" has arrived."""
        from urllib.parse import quote
        conn = self.connection()
        conn.request("GET", f"/feed?secret={quote(self.secret)}&cid={quote(self.cid)}")
        resp = conn.getresponse()
        first = resp.readline() + resp.readline() if resp.status == 200 else resp.read()
        self._feed = (conn, resp)
        if resp.status == 200:
            self._feed_thread = threading.Thread(target=self._read_feed, args=(resp,), daemon=True)
            self._feed_thread.start()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, first

    def close_feed(self):
        if self._feed:
            conn, resp = self._feed
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
            self._feed = None

    def _read_feed(self, resp):
        event = {}
        try:
            while True:
                line = resp.readline()
                if not line:
                    return
                line = line.decode().rstrip("\n")
                if line == "":
                    if "data" in event:
                        self._on_event(int(event.get("id", -1)), json.loads(event["data"]))
                    event = {}
                    continue
                key, _, value = line.partition(": ")
                event[key] = value
        except Exception:  # noqa: BLE001  (the feed was closed under the reader)
            return

    def _on_event(self, number, msg):
        with self._lock:
            self.events.append((number, msg))
        if "id" not in msg:
            with self._lock:
                self.notifications.append((msg["method"], msg.get("params")))
            return
        fn = self.answers.get(msg["method"])
        if fn is None:
            with self._lock:
                self.withheld.append(msg)
        else:
            self.reply(msg, fn(msg.get("params")))

    def wait_event(self, predicate, timeout=10):
        """Waits for a feed event whose message satisfies predicate; returns it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self._lock:
                for _, msg in self.events:
                    if predicate(msg):
                        return msg
            time.sleep(0.01)
        raise AssertionError(f"no such feed event in {self.events}")

    def close(self):
        self.close_feed()
        if self._conn is not None:
            self._conn.close()
