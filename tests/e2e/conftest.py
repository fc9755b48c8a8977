import os
import subprocess

import pytest


def _cli_path():
    path = os.environ.get("VESTORIA_CLI")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "vestoria-cli")
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def cli_path():
    path = _cli_path()
    if not os.access(path, os.X_OK):
        pytest.fail(f"no executable at {path}; build first or set VESTORIA_CLI")
    return path


@pytest.fixture
def run(cli_path, tmp_path):
    """Runs the executable with the given words; returns CompletedProcess."""

    def _run(*args, env=None, stdin=subprocess.DEVNULL, input=None, timeout=60):
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
        if env:
            full_env.update(env)
        kwargs = {"input": input} if input is not None else {"stdin": stdin}
        return subprocess.run([cli_path, *args], env=full_env, capture_output=True,
                              text=True, timeout=timeout, **kwargs)

    return _run
