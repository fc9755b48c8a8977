"""A logged-in daemon with one install location and games whose uploads are
zip builds on the fake service, for the install and download request tests.

    from install_fixtures import cat, daemon, fake_service, inst  # noqa: F401

    def test_x(inst):
        job = inst.zip_game({"bin/game": b"#!/bin/sh\n", "readme.txt": b"hi"})
        plan = inst.plan(job)
        q = inst.queue(job)                      # Install.Queue, no download row
        inst.call("Install.Perform", {"id": q["id"], "stagingFolder": q["stagingFolder"]})
        assert inst.tree(q["installFolder"]) == inst.unzip_tree(job)

`inst.loc` is the location's folder (id "L", added with Install.Locations.Add),
`inst.cat` the catalogue fixture (rows read with sqlite3, logs, errors).
"""

import os
import subprocess

import pytest

from catalogue_env import cat  # noqa: F401
from daemon_client import daemon, fake_service  # noqa: F401

LOCATION_ID = "L"


class Job:
    """A game with one upload and its build on the fake service; `zip` is
    the archive's path, the records are the fake's (service form)."""

    def __init__(self, game, upload, build, zip_path):
        self.game, self.upload, self.build, self.zip = game, upload, build, zip_path

    @property
    def game_id(self):
        return self.game["id"]


class Installs:
    def __init__(self, cat, tmp_path):  # noqa: F811
        self.cat = cat
        self.service = cat.service
        self.tmp = tmp_path
        self.loc = tmp_path / "games"
        self.loc.mkdir()
        self.call("Install.Locations.Add", {"id": LOCATION_ID, "path": str(self.loc)})
        self._n = 0

    # --- talking to the daemon ---
    def call(self, method, params=None):
        return self.cat.call(method, params)

    def error(self, method, params=None):
        return self.cat.error(method, params)

    def rows(self, sql, args=()):
        return self.cat.rows(sql, args)

    def logs(self):
        return self.cat.logs()

    # --- the fake service ---
    def zip_game(self, files=None, title="Hop", url="https://tester.example/hop", game=None, **upload_fields):
        """A zip build of `files` ({relative path: bytes}) as the only build
        of a new upload of `game` (a new game with `title` and `url` when
        None). The upload listing carries the build, as the service's does."""
        self._n += 1
        files = files or {"bin/game": b"#!/bin/sh\necho hop\n", "data/level.txt": b"level one\n"}
        tree = self.tmp / f"tree{self._n}"
        for rel, data in files.items():
            p = tree / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
        zip_path = self.tmp / f"build{self._n}.zip"
        b = self.service.builds
        zip_tree = next(a for a in _areas() if a.__name__ == "vestoria_fake_builds").zip_tree
        zip_tree(str(tree), str(zip_path))
        if game is None:
            game = b.game(title=title, url=url)
        upload = b.upload(game, **upload_fields)
        build = b.build(upload, zip_path.read_bytes())
        upload["build"] = self.service.api.build_view(build)
        return Job(game, upload, build, zip_path)

    # --- the daemon's view of a job ---
    def game_record(self, job):
        return self.call("Fetch.Game", {"gameId": str(job.game_id), "fresh": True})["game"]

    def upload_record(self, job):
        ups = self.call("Fetch.GameUploads", {"gameId": str(job.game_id), "fresh": True})["uploads"] or []
        return next(u for u in ups if u["id"] == job.upload["id"])

    def plan(self, job, **params):
        return self.call("Install.Plan", {"gameId": str(job.game_id), **params})

    def queue_params(self, job, **params):
        """Install.Queue params for a fresh cave of `job` in the location."""
        upload = self.upload_record(job)
        out = {"game": self.game_record(job), "upload": upload, "build": upload.get("build"),
               "installLocationId": LOCATION_ID}
        out.update(params)
        return out

    def queue(self, job, **params):
        return self.call("Install.Queue", self.queue_params(job, **params))

    def perform(self, queued):
        return self.call("Install.Perform", {"id": queued["id"], "stagingFolder": queued["stagingFolder"]})

    # --- trees ---
    @staticmethod
    def tree(root):
        """{relative path: bytes, or "dir"} of a folder, ".vestoria" left out."""
        out = {}
        for dirpath, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not (dirpath == str(root) and d == ".vestoria")]
            for d in dirs:
                out[os.path.relpath(os.path.join(dirpath, d), root)] = "dir"
            for f in files:
                full = os.path.join(dirpath, f)
                with open(full, "rb") as fh:
                    out[os.path.relpath(full, root)] = fh.read()
        return out

    def unzip_tree(self, job):
        dest = self.tmp / f"unzipped-{os.path.basename(job.zip)}"
        if not dest.exists():
            subprocess.run(["unzip", "-q", str(job.zip), "-d", str(dest)], check=True)
        return self.tree(dest)


def _areas():
    import fake_service as fs
    return fs.areas


@pytest.fixture
def inst(cat, tmp_path):  # noqa: F811
    return Installs(cat, tmp_path)
