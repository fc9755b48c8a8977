"""Install locations over the daemon: list, add, remove and look up, with
the rows read back through sqlite3 and the folders checked on disk."""

import os
import uuid

import pytest

from catalogue_env import cat  # noqa: F401
from daemon_client import daemon, fake_service  # noqa: F401


def location_rows(cat):
    return sorted(cat.rows("SELECT id, path FROM install_locations"))


def test_add_list_get_and_remove(cat, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    assert cat.call("Install.Locations.List")["installLocations"] is None

    added = cat.call("Install.Locations.Add", {"path": str(a)})["installLocation"]
    assert uuid.UUID(added["id"]).version == 4 and len(added["id"]) == 36
    assert added["path"] == str(a)
    info = added["sizeInfo"]
    assert info["installedSize"] == 0 and info["freeSize"] > 0 and info["totalSize"] >= info["freeSize"]
    assert os.listdir(a) == []  # the write test leaves nothing behind

    named = cat.call("Install.Locations.Add", {"id": "second", "path": str(b)})["installLocation"]
    assert named["id"] == "second"
    assert location_rows(cat) == sorted([(added["id"], str(a)), ("second", str(b))])

    listed = cat.call("Install.Locations.List")["installLocations"]
    assert sorted(l["id"] for l in listed) == sorted([added["id"], "second"])
    assert cat.call("Install.Locations.GetByID", {"id": "second"})["installLocation"]["path"] == str(b)

    # Same id and path: nothing to do; another path: refused; rows unchanged.
    assert cat.call("Install.Locations.Add", {"id": "second", "path": str(b)})["installLocation"] is None
    assert "(second) exists, and has same path" in "\n".join(cat.logs())
    e = cat.error("Install.Locations.Add", {"id": "second", "path": str(a)})
    assert f"(second) exists but has path ({b}) - we were passed ({a})" in e.message
    assert location_rows(cat) == sorted([(added["id"], str(a)), ("second", str(b))])

    assert cat.call("Install.Locations.Remove", {"id": "second"}) == {}
    assert location_rows(cat) == [(added["id"], str(a))]
    assert b.is_dir()


@pytest.mark.parametrize("method,params,message", [
    ("Install.Locations.GetByID", {"id": "nope"}, "install location (nope) not found"),
    ("Install.Locations.GetByID", {"id": ""}, "id: cannot be blank."),
    ("Install.Locations.Remove", {"id": ""}, "id: cannot be blank."),
    ("Install.Locations.Add", {"path": ""}, "path: cannot be blank."),
])
def test_bad_params(cat, method, params, message):
    assert message in cat.error(method, params).message


def test_add_refuses_files_missing_and_read_only_folders(cat, tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    assert f"({f}) is not a directory" in cat.error("Install.Locations.Add", {"path": str(f)}).message
    assert cat.error("Install.Locations.Add", {"path": str(tmp_path / "missing")}).message
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    try:
        if os.access(ro, os.W_OK):
            pytest.skip("running with rights that ignore folder modes")
        e = cat.error("Install.Locations.Add", {"path": str(ro)})
        assert f"Can't write to ({ro}) not adding as an install location: " in e.message
    finally:
        ro.chmod(0o755)
    assert location_rows(cat) == []


def test_remove_rules(cat, tmp_path):
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
    cat.call("Install.Locations.Add", {"id": "one", "path": str(tmp_path / "one")})
    # The only location stays, caves or not.
    assert "Refusing to remove last install location" in cat.error("Install.Locations.Remove", {"id": "one"}).message
    cat.call("Install.Locations.Add", {"id": "two", "path": str(tmp_path / "two")})

    game_folder = tmp_path / "one" / "game"
    game_folder.mkdir()
    cat.execute("INSERT INTO caves (id, game_id, install_location_id, install_folder_name, installed_size)"
                " VALUES ('c1', 1, 'one', 'game', 1000)")
    assert cat.call("Install.Locations.GetByID", {"id": "one"})["installLocation"]["sizeInfo"]["installedSize"] == 1000
    cat.execute("INSERT INTO downloads (id, position, install_location_id, finished_at)"
                " VALUES ('done', 1, 'one', '2026-01-01T00:00:00Z')")
    cat.execute("INSERT INTO downloads (id, position, install_location_id) VALUES ('busy', 2, 'one')")

    e = cat.error("Install.Locations.Remove", {"id": "one"})
    assert e.code == 18000
    assert cat.rows("SELECT count(*) FROM downloads")[0][0] == 2
    assert cat.rows("SELECT count(*) FROM caves")[0][0] == 1
    assert "There are 1 downloads in progress, refusing to remove install location." in "\n".join(cat.logs())

    cat.execute("UPDATE downloads SET finished_at = '2026-01-02T00:00:00Z' WHERE id = 'busy'")
    assert cat.call("Install.Locations.Remove", {"id": "one"}) == {}
    assert cat.rows("SELECT count(*) FROM downloads")[0][0] == 0
    assert cat.rows("SELECT count(*) FROM caves")[0][0] == 0
    assert location_rows(cat) == [("two", str(tmp_path / "two"))]
    assert game_folder.is_dir()  # only rows are forgotten
    logs = "\n".join(cat.logs())
    assert "Found 1 caves in install location" in logs and "No downloads in progress" in logs

    # An unknown id is not an error.
    assert cat.call("Install.Locations.Remove", {"id": "ghost"}) == {}
    assert "Install location (ghost) does not exist, doing nothing" in "\n".join(cat.logs())
