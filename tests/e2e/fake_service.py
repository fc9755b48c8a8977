"""pytest fixture for the loopback fake service (tests/fake_service/).

server.py is the HTTP server with static files; every other module of that
folder adds one area's routes through its `install(service)` function, and
the fixture installs them all. Import the fixture into a test module:
`from fake_service import fake_service`.
"""

import glob
import importlib.util
import os

import pytest

_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_service")


def _load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


server = _load(os.path.join(_DIR, "server.py"), "vestoria_fake_service")
areas = [_load(p, "vestoria_fake_" + os.path.basename(p)[:-3])
         for p in sorted(glob.glob(os.path.join(_DIR, "*.py")))
         if os.path.basename(p) != "server.py"]


def new_service(root):
    """A FakeService for `root` with every area's routes; not started."""
    service = server.FakeService(str(root))
    for area in areas:
        area.install(service)
    return service


@pytest.fixture
def fake_service(tmp_path):
    """A started FakeService serving tmp_path/"fake_service"; stopped after the test."""
    service = new_service(tmp_path / "fake_service")
    service.start()
    try:
        yield service
    finally:
        service.stop()
