"""Driving the install engine for end-to-end tests.

`operate-harness` (built beside vestoria-cli from src/cmd/operate/harness)
stages an install as the daemon's install queue would, performs it or
uninstalls a cave, over a temporary database, the fake service and the
null peer node. This module wraps it:

    h = Harness(harness_path, tmp_path, fake_service)
    h.stage(game, upload, build, "g1")          # -> the staging folder
    r = h.perform("g1")                         # Result: .ok, .lines, .logs, .error
    h.perform("g1", crash_at="save:2")          # SIGKILLed at the 2nd save
    h.uninstall("g1", hard=False)              # crash_at= as for perform
"""

import json
import os
import signal
import sqlite3
import subprocess
import time

DEFAULT_KEY = "test-key"


class Result:
    def __init__(self, proc, out):
        self.returncode = proc.returncode
        self.killed = proc.returncode == -signal.SIGKILL
        self.lines = []
        for line in out.splitlines():
            try:
                self.lines.append(json.loads(line))
            except ValueError:
                self.lines.append({"type": "raw", "text": line})
        self.raw = out
        self.ok = any(l.get("type") == "result" for l in self.lines)
        errors = [l for l in self.lines if l.get("type") == "error"]
        self.error = errors[-1]["message"] if errors else None
        self.code = errors[-1].get("code") if errors else None

    @property
    def logs(self):
        return [l["message"] for l in self.lines if l.get("type") == "log"]

    def notifications(self, method=None):
        return [l for l in self.lines if l.get("type") == "notification" and (method is None or l["method"] == method)]

    def __repr__(self):
        return f"Result(rc={self.returncode}, error={self.error!r}, out={self.raw[-6000:]})"


def harness_path():
    cli = os.environ.get("VESTORIA_CLI") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "vestoria-cli")
    return os.path.join(os.path.dirname(os.path.abspath(cli)), "operate-harness")


class Harness:
    def __init__(self, tmp_path, service, path=None):
        self.path = path or harness_path()
        self.tmp = tmp_path
        self.service = service
        self.db = str(tmp_path / "vestoria.db")
        self.location = tmp_path / "location"
        self.location.mkdir(exist_ok=True)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path / "home"), "TZ": "UTC"}
        (tmp_path / "home").mkdir(exist_ok=True)

    def folder(self, name):
        return self.location / name

    def staging(self, download_id):
        return self.location / "downloads" / download_id

    def _run(self, words, crash_at=None, timeout=300, env=None):
        cmd = [self.path]
        if crash_at:
            cmd += ["--crash-at", crash_at]
        cmd += words + ["--db", self.db, "--address", self.service.url("/")]
        e = dict(self.env, **(env or {}))
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=e)
        return Result(p, p.stdout + p.stderr)

    def start(self, words, env=None):
        """The harness as a running process (for cancelling it)."""
        cmd = [self.path] + words + ["--db", self.db, "--address", self.service.url("/")]
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(self.env, **(env or {})))

    def stage(self, game, upload, build, name, download_id=None, cave=None, key=DEFAULT_KEY, extra=()):
        download_id = download_id or f"dl-{name}"
        words = ["stage", "--stage", str(self.staging(download_id)), "--download-id", download_id,
                 "--game", str(game["id"]), "--upload", str(upload["id"]),
                 "--build", str(build["id"] if build else 0), "--install-folder", str(self.folder(name)),
                 "--location-id", "loc1", "--cave", cave or f"cave-{name}", "--key", key, *extra]
        r = self._run(words)
        assert r.ok, r
        return download_id

    def perform(self, download_id, crash_at=None, env=None):
        return self._run(["perform", "--stage", str(self.staging(download_id)), "--download-id", download_id],
                         crash_at=crash_at, env=env)

    def perform_words(self, download_id):
        return ["perform", "--stage", str(self.staging(download_id)), "--download-id", download_id]

    def uninstall(self, cave, hard=False, keep=None, crash_at=None):
        words = ["uninstall", "--cave", cave]
        if hard:
            words.append("--hard")
        if keep:
            words += ["--keep", keep]
        return self._run(words, crash_at=crash_at)

    def caves(self):
        with sqlite3.connect(self.db) as c:
            c.row_factory = sqlite3.Row
            return [dict(r) for r in c.execute("SELECT * FROM caves ORDER BY id")]

    def downloads(self):
        with sqlite3.connect(self.db) as c:
            c.row_factory = sqlite3.Row
            return [dict(r) for r in c.execute("SELECT * FROM downloads ORDER BY id")]


def receipt(folder):
    """The receipt of an install folder, read with gzip -dc."""
    path = os.path.join(folder, ".vestoria", "receipt.json.gz")
    if not os.path.exists(path):
        return None
    out = subprocess.run(["gzip", "-dc", path], capture_output=True, check=True).stdout
    return json.loads(out)


def tree(root, skip=(".vestoria",)):
    """{relative path: ("file", bytes, mode) | ("link", target) | ("dir", mode)} of a folder."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in skip or dirpath != str(root))
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", f.read(), st.st_mode & 0o777)
    return out
