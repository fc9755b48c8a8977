"""The P2P requests and a login's node restart with a real peer node, run
inside a network namespace of the test's own (`unshare -rn`), so that the
node's discovery never reaches the machine's interfaces."""

import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

SCRIPT = r"""
import json, pathlib, subprocess, sys
sys.path[:0] = [sys.argv[1]]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
from daemon_client import TCPClient, RpcError, start_daemon
from fake_service import new_service

work = pathlib.Path(sys.argv[3])
service = new_service(work / "fake")
service.start()
d = start_daemon(sys.argv[2], work, "--transport", "tcp", "--keep-alive", "--p2p-port", "0",
                 "--p2p-cache", str(work / "p2p-cache"), address=service.url("/").rstrip("/"))
out = {}
try:
    c = TCPClient(d.tcp_address, timeout=60)
    c.authenticate(d.secret)
    def call(m, p=None):
        try:
            return c.call(m, p or {})
        except RpcError as e:
            return {"error": e.message}
    out["enable_before_login"] = call("P2P.Enable")
    call("Profile.LoginWithAPIKey", {"apiKey": "test-key"})
    out["enable"] = call("P2P.Enable")
    out["enable_again"] = call("P2P.Enable")
    out["transfers"] = call("P2P.EnableTransfers")
    out["ping1"] = call("P2P.Ping")
    call("Profile.LoginWithAPIKey", {"apiKey": "test-key"})
    out["ping2"] = call("P2P.Ping")
    out["disable"] = call("P2P.Disable")
    out["ping3"] = call("P2P.Ping")
    c.close()
finally:
    d.stop()
    service.stop()
print(json.dumps(out))
"""


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare")
def test_real_node_in_a_namespace(cli_path, tmp_path):
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("user and network namespaces are not available")
    r = subprocess.run(["unshare", "-rn", sys.executable, "-c", SCRIPT, HERE, cli_path, str(tmp_path)],
                       capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["enable_before_login"] == {"error": "not logged in"}
    assert out["enable"] == {} and out["enable_again"] == {} and out["transfers"] == {}
    first, second = out["ping1"], out["ping2"]
    assert first.get("myId") and second.get("myId"), out
    assert first["peers"] == []  # alone in its namespace
    # The login restarted the node: it runs again, under a new peer id.
    assert second["myId"] != first["myId"]
    assert out["disable"] == {} and out["ping3"] == {"error": "p2p not enabled"}
