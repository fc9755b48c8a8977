"""The download queue and its driver, as a front-end uses them: queue
installs, keep one Downloads.Drive open, watch its notifications, stop,
discard, reorder, lose the network, fail and retry. Rows are read with
sqlite3, trees compared with unzip's."""

import errno
import json
import os
import subprocess
import threading
import time

import pytest

from catalogue_env import Catalogue
from daemon_client import HTTPClient, RpcError
from fake_service import areas as fake_areas
from install_fixtures import Installs, Job, cat, daemon, fake_service, inst  # noqa: F401

BARE = {"Progress", "TaskStarted", "TaskSucceeded"}
TASK_TYPES = {"download", "install", "uninstall", "heal", "copy"}


def wait_for(pred, timeout=60, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Drive:
    """A Downloads.Drive request on a connection of its own (TCP, or HTTP
    with its feed), answered on a thread; `notifications` fill as they come."""

    def __init__(self, inst, http_client=None):  # noqa: F811
        self.inst = inst
        self.http = http_client
        self.reply = None
        self.started_at = time.time()
        if http_client:
            self.client = http_client
            self._thread = http_client.start_call("Downloads.Drive", {})
        else:
            self.client = inst.cat.connect()
            rid = self.client.start_call("Downloads.Drive", {})
            self._thread = threading.Thread(target=self._run, args=(rid,), daemon=True)
            self._thread.start()

    def _run(self, rid):
        try:
            self.reply = self.client.wait_reply(rid)
        except (RpcError, ConnectionError, OSError, ValueError) as e:  # ValueError: closed under us
            self.reply = e

    @property
    def notifications(self):
        return list(self.client.notifications)

    def of(self, method):
        return [p for m, p in self.notifications if m == method]

    def wait(self, method, count=1, timeout=60, where=None):
        return wait_for(lambda: (lambda found: found if len(found) >= count else None)(
            [p for p in self.of(method) if where is None or where(p)]), timeout, f"{count} x {method}")[count - 1]

    def stop(self, timeout=30):
        """Downloads.Drive.Cancel; returns (didCancel, the drive's answer)."""
        did = self.inst.call("Downloads.Drive.Cancel", {})["didCancel"]
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the drive did not answer"
        if self.http:
            import json
            status, _, body = self._thread.result
            assert status == 200, body
            return did, json.loads(body).get("result")
        return did, self.reply

    def close(self):
        if not self.http:
            self.client.close()


def served_paths(inst, job):  # noqa: F811
    """The storage paths of job's archive (both of the service's addresses)."""
    b = job.build["id"]
    return [p for p in [*inst.service.file_headers.keys()]
            if p.startswith(f"/storage/builds/{b}/") or p.startswith(f"/storage/quarn/builds/{b}/")]


def slow(inst, job, bps):  # noqa: F811
    for p in served_paths(inst, job):
        inst.service.slow(p, bps)


def served(inst, job):  # noqa: F811
    return sum(inst.service.bytes_for(p) for p in served_paths(inst, job))


def row(inst, download_id):  # noqa: F811
    rows = inst.rows("SELECT finished_at, error, error_code, error_message, position, discarded "
                     "FROM downloads WHERE id = ?", (download_id,))
    return rows[0] if rows else None


def big_game(inst, size=3 << 20, **kw):  # noqa: F811
    files = {"bin/game": b"#!/bin/sh\necho hop\n", "data/blob.bin": os.urandom(size),
             "data/level.txt": b"level one\n" * 100}
    return inst.zip_game(files, **kw)


def assert_relayed(drive, download_id):
    """Started, Progress (stages "prepare" then task types, the first speed
    history 59 zeros and the speed, at most two a second), Finished; and no
    bare operation notification."""
    methods = [m for m, _ in drive.notifications]
    assert not BARE & set(methods), methods
    started = methods.index("Downloads.Drive.Started")
    finished = methods.index("Downloads.Drive.Finished")
    progress = [p for p in drive.of("Downloads.Drive.Progress") if p["download"]["id"] == download_id]
    assert progress, methods
    assert all(started < i < finished for i, m in enumerate(methods) if m == "Downloads.Drive.Progress")
    stages = [p["progress"]["stage"] for p in progress]
    first_task = next(i for i, s in enumerate(stages) if s != "prepare")
    assert set(stages[:first_task]) <= {"prepare"} and set(stages[first_task:]) <= TASK_TYPES, stages
    history = progress[0]["speedHistory"]
    assert history[:59] == [0] * 59 and history[59] == progress[0]["progress"]["bps"]
    assert all(len(p["speedHistory"]) == 60 for p in progress)
    return progress


@pytest.fixture
def drives():
    made = []
    yield made
    for d in made:
        try:
            d.inst.call("Downloads.Drive.Cancel", {})
        except Exception:  # noqa: BLE001  (the daemon may be gone)
            pass
        d.close()


def start(inst, drives, **kw):  # noqa: F811
    d = Drive(inst, **kw)
    drives.append(d)
    return d


def running_slowly(inst, drives, size, bps):  # noqa: F811
    """A queued job whose archive is served at `bps`, a drive, and the
    drive's first progress seen."""
    job = big_game(inst, size=size)
    q = inst.queue(job, queueDownload=True)
    slow(inst, job, bps)
    d = start(inst, drives)
    d.wait("Downloads.Drive.Progress")
    return job, q, d


def test_one_install_is_driven_to_the_end(inst, drives):  # noqa: F811
    job = big_game(inst)
    plan = inst.plan(job)
    assert plan["info"]["type"] == "archive" and plan["info"]["diskUsage"]["accuracy"] == "computed"
    q = inst.queue(job, queueDownload=True)
    slow(inst, job, 1 << 20)
    assert inst.call("Downloads.List")["downloads"][0]["id"] == q["id"]

    d = start(inst, drives)
    finished = d.wait("Downloads.Drive.Finished")
    elapsed = time.time() - d.started_at
    assert finished["download"]["id"] == q["id"] and finished["download"]["finishedAt"]
    progress = assert_relayed(d, q["id"])
    assert len(progress) <= 2 * elapsed + 1
    assert d.of("Downloads.Drive.Started")[0]["download"]["id"] == q["id"]

    finished_at, error, *_ = row(inst, q["id"])
    assert finished_at and error is None
    assert inst.rows("SELECT id FROM caves WHERE id = ?", (q["caveId"],))
    assert not os.path.exists(q["stagingFolder"])
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)
    assert d.stop() == (True, {})
    assert inst.call("Downloads.Drive.Cancel", {}) == {"didCancel": False}


def test_drive_over_http_with_its_feed(daemon, fake_service, tmp_path, drives):  # noqa: F811
    dm = daemon()
    http = HTTPClient(dm, cid="front")
    status, _, _ = http.open_feed()
    assert status == 200

    class Front:  # what Installs needs of the catalogue fixture, over HTTP
        service = fake_service

        def call(self, method, params=None):
            return http.call(method, {} if params is None else params)

        def rows(self, sql, args=()):
            import sqlite3
            with sqlite3.connect(str(tmp_path / "daemon" / "db.sqlite")) as conn:
                return conn.execute(sql, args).fetchall()

    front = Front()
    front.call("Profile.LoginWithAPIKey", {"apiKey": "test-key"})
    hi = Installs(front, tmp_path)
    job = big_game(hi, size=1 << 20)
    q = hi.queue(job, queueDownload=True)
    slow(hi, job, 1 << 19)
    d = start(hi, drives, http_client=http)
    d.wait("Downloads.Drive.Finished")
    assert_relayed(d, q["id"])
    assert hi.tree(q["installFolder"]) == hi.unzip_tree(job)
    did, answer = d.stop()
    assert did and answer == {}
    http.close_feed()


def test_cancel_mid_download_then_resume(inst, drives):  # noqa: F811
    job = big_game(inst, size=4 << 20)
    size = os.path.getsize(job.zip)
    q = inst.queue(job, queueDownload=True)
    slow(inst, job, 512 << 10)
    base = served(inst, job)
    d = start(inst, drives)
    # Past the reader's forward-skip reach (1 MiB), so that a resume shows
    # as a ranged request of its own.
    wait_for(lambda: served(inst, job) > base + size // 2, what="half served")
    before = inst.rows("SELECT * FROM downloads WHERE id = ?", (q["id"],))
    assert d.stop() == (True, {})
    assert inst.rows("SELECT * FROM downloads WHERE id = ?", (q["id"],)) == before
    assert row(inst, q["id"])[:2] == (None, None)
    assert not d.of("Downloads.Drive.Errored") and not d.of("Downloads.Drive.Finished")

    mark = len(inst.service.requests)
    slow(inst, job, 8 << 20)
    d2 = start(inst, drives)
    d2.wait("Downloads.Drive.Finished")
    starts = [int(r.headers["Range"].split("=")[1].split("-")[0])
              for r in inst.service.requests[mark:] if r.headers.get("Range")]
    # A read from inside the archive, not only its directory at the end.
    assert any(1 << 20 < s < size - (64 << 10) for s in starts), starts
    assert any(m == "Log" and p["message"].startswith("↻ Resuming @ ") for m, p in d2.notifications)
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)


def test_discard_while_running_wipes_a_fresh_install(inst, drives):  # noqa: F811
    job, q, d = running_slowly(inst, drives, 4 << 20, 256 << 10)
    assert os.path.exists(q["stagingFolder"])
    busy = inst.error("Install.Perform", {"id": q["id"], "stagingFolder": q["stagingFolder"]})
    assert "is in use by another operation" in busy.message
    inst.call("Downloads.Discard", {"downloadId": q["id"]})
    assert inst.call("Downloads.List")["downloads"] is None
    discarded = d.wait("Downloads.Drive.Discarded", timeout=30)
    assert discarded["download"]["id"] == q["id"]
    assert row(inst, q["id"]) is None
    assert not os.path.exists(q["stagingFolder"])
    assert not os.path.exists(q["installFolder"])
    assert not d.of("Downloads.Drive.Errored")

    # A fresh install that finished keeps its folder when cleared.
    job2 = big_game(inst, size=1 << 10, title="Two", url="https://tester.example/two")
    q2 = inst.queue(job2, queueDownload=True)
    d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == q2["id"])
    inst.call("Downloads.ClearFinished")
    d.wait("Downloads.Drive.Discarded", count=2)
    assert row(inst, q2["id"]) is None
    assert inst.tree(q2["installFolder"]) == inst.unzip_tree(job2)


def test_prioritize_another_row_stops_the_running_one(inst, drives):  # noqa: F811
    first = big_game(inst, size=4 << 20)
    second = big_game(inst, size=1 << 10, title="Two", url="https://tester.example/two")
    q1 = inst.queue(first, queueDownload=True)
    q2 = inst.queue(second, queueDownload=True)
    positions = inst.rows("SELECT id, position FROM downloads ORDER BY position")
    assert positions == [(q1["id"], 1), (q2["id"], 2)]
    slow(inst, first, 256 << 10)
    d = start(inst, drives)
    d.wait("Downloads.Drive.Progress", where=lambda p: p["download"]["id"] == q1["id"])
    inst.call("Downloads.Prioritize", {"downloadId": q2["id"]})
    assert [x["position"] for x in inst.call("Downloads.List")["downloads"]] == [0, 1]
    d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == q2["id"], timeout=30)
    assert row(inst, q1["id"])[:2] == (None, None)
    slow(inst, first, 16 << 20)
    d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == q1["id"])
    order = [p["download"]["id"] for p in d.of("Downloads.Drive.Finished")]
    assert order == [q2["id"], q1["id"]]
    assert not d.of("Downloads.Drive.Errored")
    assert inst.tree(q1["installFolder"]) == inst.unzip_tree(first)


@pytest.mark.parametrize("how", ["simulate-offline", "cut-and-refuse"])
def test_network_loss_waits_and_resumes(inst, drives, how, monkeypatch):  # noqa: F811
    # A long answer to the probe: only its first 4 KiB are read.
    downloads_area = next(a for a in fake_areas if a.__name__ == "vestoria_fake_downloads")
    monkeypatch.setattr(downloads_area, "PING_TEXT", b"pong" + b"." * 10000 + b"tail")
    job = big_game(inst, size=4 << 20)
    size = os.path.getsize(job.zip)
    q = inst.queue(job, queueDownload=True)
    slow(inst, job, 512 << 10)
    # The body is cut a third of the way in (the first requests of the drive
    # may be short reads of the archive's directory, so a few are armed);
    # the connection that is open meanwhile keeps streaming until then.
    for p in served_paths(inst, job):
        for _ in range(3):
            inst.service.fault(p, cut=size // 3)
    d = start(inst, drives)
    d.wait("Downloads.Drive.Progress")
    if how == "simulate-offline":
        inst.call("Network.SetSimulateOffline", {"enabled": True})
    else:
        inst.service.refuse_connections()
    d.wait("Downloads.Drive.NetworkStatus", where=lambda p: p["status"] == "offline")
    time.sleep(1.5)  # a few probes fail
    assert row(inst, q["id"])[:2] == (None, None)
    assert not d.of("Downloads.Drive.Errored")
    assert not [p for p in d.of("Downloads.Drive.NetworkStatus") if p["status"] == "online"]
    with inst.service.lock:
        for p in served_paths(inst, job):
            inst.service.faults.pop(p, None)
    if how == "simulate-offline":
        inst.call("Network.SetSimulateOffline", {"enabled": False})
    else:
        inst.service.release_connections()
    slow(inst, job, 32 << 20)
    d.wait("Downloads.Drive.NetworkStatus", where=lambda p: p["status"] == "online", timeout=30)
    d.wait("Downloads.Drive.Finished")
    statuses = [p["status"] for p in d.of("Downloads.Drive.NetworkStatus")]
    assert statuses[0] == "offline" and statuses[-1] == "online"
    back = [p["message"] for m, p in d.notifications if m == "Log" and "back online!" in p["message"]]
    assert back and back[0].endswith("Looks like we're back online! (pong" + "." * 4092 + ")"), back[0][:80]
    assert inst.service.requests_for("/static/ping.txt")
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)


def test_failure_is_stored_and_retry_finishes(inst, drives):  # noqa: F811
    job = big_game(inst, size=1 << 10)
    q = inst.queue(job, queueDownload=True)
    for p in served_paths(inst, job):
        for _ in range(20):
            inst.service.fault(p, status=404)
    d = start(inst, drives)
    errored = d.wait("Downloads.Drive.Errored")["download"]
    assert errored["id"] == q["id"] and errored["finishedAt"]
    assert errored["errorCode"] == -32603 and errored["errorMessage"] in errored["error"]
    finished_at, error, code, message, *_ = row(inst, q["id"])
    assert finished_at and code == -32603 and message == errored["errorMessage"]
    assert "api_key=" not in error or "api_key=[redacted]" in error

    with inst.service.lock:
        for p in served_paths(inst, job):
            inst.service.faults.pop(p, None)
    inst.call("Downloads.Retry", {"downloadId": q["id"]})
    assert row(inst, q["id"])[:4] == (None, None, None, None)
    d.wait("Downloads.Drive.Finished")
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)
    # Nothing to retry on a finished row.
    inst.call("Downloads.Retry", {"downloadId": q["id"]})
    assert "No error, can't retry download" in " ".join(inst.logs())


def test_an_install_retired_before_its_row_was_marked_is_finished(inst, drives):  # noqa: F811
    job = big_game(inst, size=1 << 10)
    q = inst.queue(job, queueDownload=True)
    d = start(inst, drives)
    d.wait("Downloads.Drive.Finished")
    assert d.stop() == (True, {})
    assert not os.path.exists(q["stagingFolder"])
    # As a daemon stopped after the staging folder went, before the row
    # was marked: the next drive finds the commit done and downloads nothing.
    inst.cat.execute("UPDATE downloads SET finished_at = NULL WHERE id = ?", (q["id"],))
    before = served(inst, job)
    d = start(inst, drives)
    wait_for(lambda: d.of("Downloads.Drive.Finished") or d.of("Downloads.Drive.Errored"), what="the row's end")
    assert not d.of("Downloads.Drive.Errored")
    assert d.of("Downloads.Drive.Finished")[0]["download"]["id"] == q["id"]
    finished_at, error, *_ = row(inst, q["id"])
    assert finished_at and error is None
    assert served(inst, job) == before
    assert not os.path.exists(q["stagingFolder"])
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)


def test_a_queued_uninstall_is_driven(inst, drives):  # noqa: F811
    job = big_game(inst, size=1 << 10)
    q = inst.queue(job, queueDownload=True)
    d = start(inst, drives)
    d.wait("Downloads.Drive.Finished")
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)

    u = inst.call("Install.Queue", {"caveId": q["caveId"], "reason": "uninstall"})
    done = d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == u["id"])
    assert (done["download"]["reason"], done["download"]["caveId"]) == ("uninstall", q["caveId"])
    assert [p["download"]["id"] for p in d.of("Downloads.Drive.Started")] == [q["id"], u["id"]]
    assert inst.rows("SELECT count(*) FROM caves WHERE id = ?", (q["caveId"],)) == [(0,)]
    assert not os.path.exists(q["installFolder"])
    # The uninstall's own row is kept, finished; the install's is gone.
    assert inst.rows("SELECT id, reason, finished_at IS NOT NULL, error FROM downloads") == [
        (u["id"], "uninstall", 1, None)]
    assert not d.of("Downloads.Drive.Errored")


def test_a_second_drive_takes_over(inst, drives):  # noqa: F811
    job, q, first = running_slowly(inst, drives, 2 << 20, 256 << 10)
    second = start(inst, drives)
    wait_for(lambda: first.reply is not None, 30, "the first drive's answer")
    assert first.reply == {}
    slow(inst, job, 32 << 20)
    second.wait("Downloads.Drive.Finished")
    assert not first.of("Downloads.Drive.Finished") and not first.of("Downloads.Drive.Errored")
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)
    assert second.stop() == (True, {})


def test_queue_requests_check_their_rows(inst):  # noqa: F811
    assert inst.call("Downloads.List") == {"downloads": None}
    assert inst.call("Downloads.Drive.Cancel") == {"didCancel": False}
    for method in ("Downloads.Prioritize", "Downloads.Discard", "Downloads.Retry"):
        e = inst.error(method, {"downloadId": "nope"})
        assert e.message == "Download not found (nope)", method
    job = big_game(inst, size=1 << 10)
    q = inst.queue(job, queueDownload=True)
    again = inst.error("Downloads.Queue", {"item": q})
    assert again.message == ("Already have downloads in progress for Hop - https://tester.example/hop, "
                             "refusing to queue another one")
    no_upload = inst.error("Downloads.Queue", {"item": {**q, "upload": None}})
    assert no_upload.message == "item.upload cannot be nil"
    inst.call("Downloads.Discard", {"downloadId": q["id"]})
    inst.call("Downloads.Discard", {"downloadId": q["id"]})
    assert "Download already discarded" in " ".join(inst.logs())


def test_a_discard_stops_a_running_download_at_once(inst, drives):  # noqa: F811
    # Served in about three seconds: sooner than a check every five would see.
    job, q, d = running_slowly(inst, drives, 1 << 20, 1 << 20)
    assert inst.call("Downloads.Discard", {"downloadId": q["id"]}) == {}
    d.wait("Downloads.Drive.Discarded", where=lambda p: p["download"]["id"] == q["id"], timeout=30)
    time.sleep(3)  # past the time it would have needed to finish
    assert not d.of("Downloads.Drive.Finished") and not d.of("Downloads.Drive.Errored")
    assert inst.rows("SELECT count(*) FROM caves") == [(0,)]
    assert row(inst, q["id"]) is None
    assert not os.path.exists(q["installFolder"]) and not os.path.exists(q["stagingFolder"])
    # The drive goes on with the next one.
    job2 = big_game(inst, size=1 << 10, title="Two", url="https://tester.example/two")
    q2 = inst.queue(job2, queueDownload=True)
    d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == q2["id"])


def test_a_second_queue_of_the_same_upload_replaces_the_running_one(inst, drives):  # noqa: F811
    job, q1, d = running_slowly(inst, drives, 2 << 20, 256 << 10)
    q2 = inst.queue(job, queueDownload=True)
    assert q2["installFolder"] != q1["installFolder"]
    d.wait("Downloads.Drive.Discarded", where=lambda p: p["download"]["id"] == q1["id"], timeout=30)
    slow(inst, job, 32 << 20)
    d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == q2["id"])
    assert [p["download"]["id"] for p in d.of("Downloads.Drive.Finished")] == [q2["id"]]
    assert not d.of("Downloads.Drive.Errored")
    assert inst.rows("SELECT id FROM caves") == [(q2["caveId"],)]
    assert [x["id"] for x in inst.call("Downloads.List")["downloads"]] == [q2["id"]]
    assert not os.path.exists(q1["installFolder"]) and not os.path.exists(q1["stagingFolder"])
    assert inst.tree(q2["installFolder"]) == inst.unzip_tree(job)


def fill(folder):
    """Writes a file into `folder` until its file system is full; its path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for chunk in (1 << 16, 1 << 12):
            try:
                while True:
                    os.write(fd, b"\0" * chunk)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)
    return path


class NamespacedCatalogue(Catalogue):
    """The catalogue of a daemon whose database is mounted in a mount
    namespace of its own: rows are read by sqlite3 inside that namespace
    (through /proc/<pid>/root sqlite would resolve the link, and read this
    namespace's empty folder instead)."""

    def enter(self):
        return ["nsenter", "-t", str(self.daemon.proc.pid), "-U", "-m", "--preserve-credentials"]

    def rows(self, sql, args=()):
        def literal(v):
            return "NULL" if v is None else str(v) if isinstance(v, int) else "'" + str(v).replace("'", "''") + "'"
        text = sql.replace("?", "{}").format(*(literal(a) for a in args))
        out = subprocess.run([*self.enter(), "sqlite3", "-json", self.db, text], capture_output=True, text=True,
                             check=True).stdout
        return [tuple(r.values()) for r in json.loads(out)] if out.strip() else []


def small_database(daemon, fake_service, tmp_path):  # noqa: F811
    """Installs over a daemon whose database lies on a tmpfs of 8 MiB in a
    mount namespace of its own; and that folder as this test reaches it."""
    folder = tmp_path / "daemon"
    folder.mkdir()
    script = 'mount -t tmpfs -o size=8m vestoria-db "$0" && exec "$@"'
    dm = daemon("--transport", "tcp", "--keep-alive", prefix=["unshare", "-rm", "sh", "-c", script, str(folder)])
    c = NamespacedCatalogue(dm, fake_service, str(folder / "db.sqlite"))
    c.login()
    return Installs(c, tmp_path), f"/proc/{dm.proc.pid}/root{folder}"


@pytest.mark.parametrize("how", ["disk-full", "locked"])
def test_a_database_that_cannot_be_written_at_the_commit(request, daemon, fake_service, tmp_path, drives,  # noqa: F811
                                                         how):
    if how == "disk-full":
        inst, seen = small_database(daemon, fake_service, tmp_path)  # noqa: F811
    else:
        inst = request.getfixturevalue("inst")  # noqa: F811

    job = big_game(inst, size=2 << 20)
    q = inst.queue(job, queueDownload=True)
    slow(inst, job, 1 << 20)
    d = start(inst, drives)
    d.wait("Downloads.Drive.Progress")
    if how == "disk-full":
        filler = fill(seen)
    else:  # another program holds the write lock past the daemon's wait
        holder = subprocess.Popen(["sqlite3", inst.cat.db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
    slow(inst, job, 32 << 20)

    errored = d.wait("Downloads.Drive.Errored", timeout=90)["download"]
    assert errored["id"] == q["id"] and errored["finishedAt"] and errored["errorCode"] == -32603
    assert ("database or disk is full" if how == "disk-full" else "database is locked") in errored["error"]
    # The row cannot take the error: it is kept beside it and listed.
    assert row(inst, q["id"])[:2] == (None, None)
    listed = inst.call("Downloads.List")["downloads"]
    assert [(x["id"], x["error"]) for x in listed] == [(q["id"], errored["error"])]
    assert inst.rows("SELECT count(*) FROM caves") == [(0,)]
    assert not d.of("Downloads.Drive.Finished")

    if how == "disk-full":
        os.unlink(filler)
    else:
        holder.stdin.write("ROLLBACK;\n.quit\n")
        holder.stdin.close()
        assert holder.wait(10) == 0
    assert inst.call("Downloads.Retry", {"downloadId": q["id"]}) == {}
    d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == q["id"], timeout=60)
    finished_at, error, *_ = row(inst, q["id"])
    assert finished_at and error is None
    assert inst.rows("SELECT id FROM caves") == [(q["caveId"],)]
    assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)

    # The loop still drives what comes next.
    job2 = big_game(inst, size=1 << 10, title="Two", url="https://tester.example/two")
    q2 = inst.queue(job2, queueDownload=True)
    d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == q2["id"], timeout=30)
    assert [p["download"]["id"] for p in d.of("Downloads.Drive.Errored")] == [q["id"]]


def test_a_discarded_patch_update_is_not_committed(inst, drives, cli_path, tmp_path):  # noqa: F811
    chain_files = next(a for a in fake_areas if a.__name__ == "vestoria_fake_builds").chain_files
    trees = []
    for n in (1, 2):
        tree = tmp_path / f"patchy{n}"
        for rel, data in {"bin/game": b"#!/bin/sh\necho hop\n", "data/blob.bin": os.urandom(2 << 20),
                          "data/level.txt": b"level %d\n" % n}.items():
            (tree / rel).parent.mkdir(parents=True, exist_ok=True)
            (tree / rel).write_bytes(data)
        trees.append(tree)
    b = inst.service.builds
    game = b.game(title="Patchy", url="https://tester.example/patchy")
    upload = b.upload(game)
    old, new = b.register_chain(upload, chain_files(cli_path, trees, tmp_path / "work", optimized=False))
    view = inst.service.api.build_view
    q = inst.queue(Job(game, upload, old, None), build=view(old))
    assert inst.perform(q) == {}
    assert inst.tree(q["installFolder"]) == inst.tree(trees[0])

    # Discarded half a second in, the patch would end sooner than a check
    # every five seconds sees.
    update = Job(game, upload, new, None)
    slow(inst, update, 1 << 20)
    u = inst.call("Install.Queue", {"caveId": q["caveId"], "upload": inst.upload_record(update), "build": view(new),
                                    "queueDownload": True})
    d = start(inst, drives)
    d.wait("Downloads.Drive.Started")
    time.sleep(0.5)
    assert inst.call("Downloads.Discard", {"downloadId": u["id"]}) == {}
    d.wait("Downloads.Drive.Discarded", where=lambda p: p["download"]["id"] == u["id"], timeout=30)
    time.sleep(2)  # past the time the patch needed
    assert not d.of("Downloads.Drive.Finished") and not d.of("Downloads.Drive.Errored")
    assert inst.rows("SELECT build_id FROM caves WHERE id = ?", (q["caveId"],)) == [(old["id"],)]
    assert inst.tree(q["installFolder"]) == inst.tree(trees[0])
    assert not os.path.exists(u["stagingFolder"])


def test_launch_and_update_of_one_cave_wait_for_each_other(inst, drives, tmp_path, cli_path):  # noqa: F811
    # Three builds of a game whose program runs until the test lets it end;
    # the updates are patches (signatures for the heal they may turn into).
    go = tmp_path / "go"
    script = f"#!/bin/sh\nwhile [ ! -e {go} ]; do sleep 0.05; done\n".encode()
    trees = []
    for i, blob in enumerate([os.urandom(1 << 10), os.urandom(1 << 10), os.urandom(1 << 20)]):
        t = tmp_path / f"t{i}"
        (t / "bin").mkdir(parents=True)
        (t / "data").mkdir()
        (t / "bin" / "game").write_bytes(script)
        (t / "bin" / "game").chmod(0o755)
        (t / "data" / "blob.bin").write_bytes(blob)
        trees.append(t)
    builds_area = next(a for a in fake_areas if a.__name__ == "vestoria_fake_builds")
    files = builds_area.chain_files(cli_path, [str(t) for t in trees], tmp_path / "chain")
    b = inst.service.builds
    game = b.game()
    upload = b.upload(game)
    builds = b.register_chain(upload, files)
    job = Job(game, upload, builds[0], None)

    def queue(build, **params):
        upload["build"] = inst.service.api.build_view(build)
        return inst.call("Install.Queue", inst.queue_params(job, queueDownload=True, **params))

    q = queue(builds[0])
    d = start(inst, drives)
    d.wait("Downloads.Drive.Finished")
    player = inst.cat.connect()

    def launch():
        return player.call("Launch", {"caveId": q["caveId"], "prereqsDir": str(tmp_path)})

    try:
        # Running first: an update queued meanwhile waits for the game to end.
        rid = player.start_call("Launch", {"caveId": q["caveId"], "prereqsDir": str(tmp_path)})
        player.read_until(lambda m: m.get("method") == "LaunchRunning")
        u1 = queue(builds[1], caveId=q["caveId"], reason="update")
        wait_for(lambda: sum(1 for m, p in d.notifications if m == "Log"
                             and p["message"] == "cave is locked, delaying the download") >= 2, 30, "a delayed update")
        assert u1["id"] not in [p["download"]["id"] for p in d.of("Downloads.Drive.Started")]
        go.touch()
        assert player.wait_reply(rid) == {}
        d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == u1["id"])
        assert inst.tree(q["installFolder"]) == inst.tree(trees[1])

        # Updating first: a launch is refused while the update runs, and
        # allowed once it has finished.
        slow(inst, Job(game, upload, builds[2], None), 200 << 10)
        u2 = queue(builds[2], caveId=q["caveId"], reason="update")
        d.wait("Downloads.Drive.Started", where=lambda p: p["download"]["id"] == u2["id"])
        with pytest.raises(RpcError) as e:
            launch()
        assert e.value.message == (f"launching cave ({q['caveId']}): the game is busy with its queued update "
                                   f"(download {u2['id']}); try again once that is done")
        d.wait("Downloads.Drive.Finished", where=lambda p: p["download"]["id"] == u2["id"])
        assert not d.of("Downloads.Drive.Errored")
        assert inst.tree(q["installFolder"]) == inst.tree(trees[2])
        assert launch() == {}
    finally:
        go.touch()
        player.close()
