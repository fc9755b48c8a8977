"""A private network for peer-node tests, built inside a user and network
namespace that the test makes itself (never the machine's interfaces):

    bridge namespace (this process): br0 10.77.0.1/24, the fake service
      +-- veth -- namespace n1: 10.77.0.11/24, one p2pnode
      +-- veth -- namespace n2: 10.77.0.12/24, one p2pnode ...

`run_scenario(name, tmp)` (outside) re-runs this file under `unshare -rnm`,
where `main` builds the network, runs the scenario function of
test_p2p.py (or of `module`) and prints its result as one JSON line.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BRIDGE_IP = "10.77.0.1"


def p2pnode_path():
    path = os.environ.get("VESTORIA_P2PNODE")
    if not path:
        cli = os.environ.get("VESTORIA_CLI") or os.path.join(HERE, "..", "..", "build", "vestoria-cli")
        path = os.path.join(os.path.dirname(os.path.abspath(cli)), "p2pnode")
    return path


def userns_available():
    if shutil.which("unshare") is None or shutil.which("ip") is None or shutil.which("nsenter") is None:
        return False
    return subprocess.run(["unshare", "-rnm", "true"], capture_output=True).returncode == 0


def run_scenario(name, tmp, timeout=600, module="test_p2p"):
    """Runs scenario `name` of `module` in a fresh namespace; returns its result dict."""
    env = dict(os.environ, VESTORIA_P2PNODE=p2pnode_path())
    p = subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__), name, str(tmp), module],
                       capture_output=True, text=True, timeout=timeout, env=env)
    lines = [l for l in p.stdout.splitlines() if l.startswith("{\"result\"")]
    if p.returncode != 0 or not lines:
        raise AssertionError(f"scenario {name} failed ({p.returncode}):\n{p.stdout[-4000:]}\n{p.stderr[-4000:]}")
    return json.loads(lines[-1])["result"]


def sh(*args, ns=None):
    cmd = list(args)
    if ns is not None:
        cmd = ["nsenter", f"--net=/run/netns/{ns}", *cmd]
    subprocess.run(cmd, check=True, capture_output=True)


class Lab:
    def __init__(self, tmp):
        self.tmp = tmp
        self.nodes = []
        # A private /run so that `ip netns` can keep its files.
        subprocess.run(["mount", "-t", "tmpfs", "none", "/run"], check=True)
        os.makedirs("/run/netns", exist_ok=True)
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", "br0", "type", "bridge")
        sh("ip", "addr", "add", f"{BRIDGE_IP}/24", "dev", "br0")
        sh("ip", "link", "set", "br0", "up")

    def netns(self, i, ipv4=True, ipv6=None):
        ns = f"n{i}"
        sh("ip", "netns", "add", ns)
        sh("ip", "link", "add", f"h{i}", "type", "veth", "peer", "name", f"e{i}")
        sh("ip", "link", "set", f"h{i}", "master", "br0")
        sh("ip", "link", "set", f"h{i}", "up")
        sh("ip", "link", "set", f"e{i}", "netns", ns)
        sh("ip", "link", "set", "lo", "up", ns=ns)
        if ipv4:
            sh("ip", "addr", "add", f"10.77.0.{10 + i}/24", "dev", f"e{i}", ns=ns)
        if ipv6:
            sh("ip", "-6", "addr", "add", ipv6, "dev", f"e{i}", ns=ns)
        sh("ip", "link", "set", f"e{i}", "up", ns=ns)
        return ns

    def node(self, i, api, key="", user=1, caves=(), redundancy=0, ipv4=True, ipv6=None, extra=()):
        ns = self.netns(i, ipv4=ipv4, ipv6=ipv6)
        d = os.path.join(self.tmp, f"node{i}")
        os.makedirs(d, exist_ok=True)
        args = [p2pnode_path(), "--api", api, "--db", os.path.join(d, "db.sqlite"), "--port", "3987",
                "--cache", os.path.join(d, "cache"), "--user", str(user)]
        if key:
            args += ["--key", key]
        for c in caves:
            args += ["--cave", c]
        if redundancy:
            args += ["--redundancy", str(redundancy)]
        args += list(extra)
        n = Node(ns, ["nsenter", f"--net=/run/netns/{ns}", *args])
        self.nodes.append(n)
        return n

    def limit(self, i, rate):
        """Limits what node i's namespace sends to `rate` (a tc rate, "8mbit")."""
        sh("tc", "qdisc", "add", "dev", f"e{i}", "root", "tbf", "rate", rate, "burst", "32kb", "latency", "100ms",
           ns=f"n{i}")

    def close(self):
        for n in self.nodes:
            n.close()


class Node:
    """One p2pnode process: commands in, JSON answers and messages out."""

    def __init__(self, ns, argv):
        self.ns = ns
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.answers = queue.Queue()
        self.messages = []
        self.plain = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            try:
                v = json.loads(line)
            except ValueError:
                with self.lock:
                    self.plain.append(line)
                continue
            if "cmd" in v:
                self.answers.put(v)
            else:
                with self.lock:
                    self.messages.append(v)

    def send(self, line):
        """Starts a command without waiting; `answer` takes its reply."""
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def answer(self, timeout=90):
        return self.answers.get(timeout=timeout)

    def cmd(self, line, timeout=90):
        self.send(line)
        return self.answer(timeout)

    def ok(self, line, timeout=90):
        a = self.cmd(line, timeout)
        if not a["ok"]:
            raise AssertionError(f"{self.ns}: {line}: {a['error']}")
        return a["result"]

    def has(self, text):
        with self.lock:
            return any(text in m["message"] for m in self.messages)

    def wait_for(self, text, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if self.has(text):
                return True
            time.sleep(0.2)
        return False

    def wait_peers(self, n, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            peers = self.ok("ping")
            if len(peers) >= n:
                return peers
            time.sleep(0.5)
        return self.ok("ping")

    def close(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.write("quit\n")
                self.p.stdin.flush()
                self.p.wait(timeout=20)
            except Exception:
                self.p.kill()
                self.p.wait()


def main(argv):
    name, tmp = argv[1], argv[2]
    sys.path.insert(0, HERE)
    import importlib  # noqa: E402
    # The scenarios live beside the tests.
    scenarios = importlib.import_module(argv[3] if len(argv) > 3 else "test_p2p")
    lab = Lab(tmp)
    try:
        result = getattr(scenarios, "scenario_" + name)(lab, tmp)
    except BaseException:
        for n in lab.nodes:
            with n.lock:
                sys.stderr.write(f"--- {n.ns}: {n.messages[-30:]} {n.plain[-5:]}\n")
        raise
    finally:
        lab.close()
    print(json.dumps({"result": result}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
