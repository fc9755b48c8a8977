"""A daemon over TCP against the fake service, logged in, for the daemon
benchmarks: `with logged_in_daemon("name-", timeout) as b:` gives the work
folder, the service, the daemon and its client; all is stopped and removed
after. The executable is `<build>/vestoria-cli`, `build` the first argument
(default "build")."""
import contextlib
import os
import pathlib
import shutil
import sys
import tempfile
from types import SimpleNamespace

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e")]

from daemon_client import TCPClient, start_daemon  # noqa: E402
from fake_service import new_service  # noqa: E402


@contextlib.contextmanager
def logged_in_daemon(prefix, timeout, prepare=None):
    """`prepare(service)` runs before the login, when given."""
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    cli = os.path.join(ROOT, build, "vestoria-cli")
    work = tempfile.mkdtemp(prefix=prefix)
    service = new_service(os.path.join(work, "fake"))
    service.start()
    d = start_daemon(cli, pathlib.Path(work), "--transport", "tcp", "--keep-alive",
                     address=service.url("/").rstrip("/"))
    try:
        if prepare is not None:
            prepare(service)
        c = TCPClient(d.tcp_address, timeout=timeout)
        c.authenticate(d.secret)
        c.call("Profile.LoginWithAPIKey", {"apiKey": "test-key"})
        yield SimpleNamespace(work=work, service=service, daemon=d, client=c,
                              db=os.path.join(work, "daemon", "db.sqlite"))
    finally:
        d.stop()
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
