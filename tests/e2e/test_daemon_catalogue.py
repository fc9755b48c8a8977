"""The protocol catalogue as a client sees it over TCP: decoding, validation
texts and the completeness check at start-up."""

import pytest

from daemon_client import RpcError, TCPClient, daemon  # noqa: F401
from fake_service import fake_service  # noqa: F401

@pytest.fixture
def client(daemon):  # noqa: F811
    d = daemon("--transport", "tcp", "--keep-alive")
    c = TCPClient(d.tcp_address)
    c.authenticate(d.secret)
    yield c
    c.close()


def error_of(client, method, params):
    with pytest.raises(RpcError) as e:
        client.call(method, params)
    return e.value.code, e.value.message


VALIDATION = [
    ("Launch", {}, -32603, "caveId: cannot be blank; prereqsDir: cannot be blank."),
    ("Launch", {"caveId": "c"}, -32603, "prereqsDir: cannot be blank."),
    ("Launch", {"CAVEID": "c", "prereqsdir": "/p", "unknown": 1}, -32603, "cave not found: (c)"),
    ("Fetch.Shards", {}, -32603, "fileId: cannot be blank; gameId: cannot be blank."),
    ("Fetch.Caves", {"sortBy": "name"}, -32603, "sortBy: must be a valid value."),
    ("Fetch.Caves", {"filters": {"classification": "video"}}, -32603,
     "filters: (classification: must be a valid value.)."),
    ("Fetch.ProfileCollections", {"profileId": 1, "sortBy": "default"}, -32603, "sortBy: must be a valid value."),
    ("Install.Perform", {}, -32603, "id: cannot be blank; stagingFolder: cannot be blank."),
    ("Game.FindUploads", {"game": None}, -32603, "game: cannot be blank."),
    ("System.StatFS", {}, -32603, "path: cannot be blank."),
    ("Test.DoubleTwice", {"number": 0}, -32603, "number: cannot be blank."),
]


def test_validation_texts(client):
    for method, params, code, message in VALIDATION:
        assert error_of(client, method, params) == (code, message), (method, params)


UNDECODABLE = [
    ("Launch", {"caveId": 5, "prereqsDir": "/p"}),
    ("Launch", [1, 2]),
    ("Fetch.Game", {"gameId": 42}),
    ("Test.DoubleTwice", {"number": 1.5}),
    ("Downloads.Queue", {"item": {"game": "not an object"}}),
]


def test_params_that_do_not_decode(client):
    for method, params in UNDECODABLE:
        code, message = error_of(client, method, params)
        assert code == -32700 and message.startswith("json: "), (method, params, message)

