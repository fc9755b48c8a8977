"""pytest fixture for the loopback fake service (tests/fake_service/server.py).

Use it with `pytest_plugins = ["fake_service"]` in conftest.py, or import
the fixture into a test module: `from fake_service import fake_service`.
"""

import importlib.util
import os

import pytest

_SERVER_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_service", "server.py")


def _load_server_module():
    spec = importlib.util.spec_from_file_location("vestoria_fake_service", _SERVER_PY)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


server = _load_server_module()


@pytest.fixture
def fake_service(tmp_path):
    """A started FakeService serving tmp_path/"fake_service"; stopped after the test."""
    service = server.FakeService(str(tmp_path / "fake_service"))
    service.start()
    try:
        yield service
    finally:
        service.stop()
