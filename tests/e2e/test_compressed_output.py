"""Compressed patch-family output that cannot be written fully is an error.

Writes go to the compressor in large pieces, so a small output's only
compressed bytes reach the file when the stream is closed: a file-size
limit that lets the header through and refuses the rest must still fail
the command."""
import os
import random
import resource
import signal
import subprocess

import pytest

LIMIT = 64  # bytes: the magic and the header frame fit, the compressed part does not


def limited_run(cli_path, tmp_path, *args):
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
    return subprocess.run([cli_path, *args], env=env, capture_output=True, text=True,
                          timeout=60, preexec_fn=limit, stdin=subprocess.DEVNULL, cwd=tmp_path)


@pytest.fixture
def builds(tmp_path):
    rng = random.Random(5)
    for name in ("old", "new"):
        d = tmp_path / name
        d.mkdir()
        for i in range(3):
            (d / f"f{i}.bin").write_bytes(rng.randbytes(150_000))
    return tmp_path / "old", tmp_path / "new"


@pytest.mark.parametrize("compression", ["brotli", "zstd"])
@pytest.mark.parametrize("command", ["sign", "diff", "singlediff", "rediff"])
def test_lost_compressed_bytes_fail_the_command(run, cli_path, tmp_path, builds, command, compression):
    old, new = builds
    out = tmp_path / "out"
    flags = ["--compression", compression]
    if command == "sign":
        args = [*flags, "sign", str(new), str(out)]
    elif command == "diff":
        args = [*flags, "diff", str(old), str(new), str(out)]
    elif command == "singlediff":
        args = [*flags, "singlediff", "old/f0.bin", "new/f0.bin", "-o", "out"]
    else:
        if compression != "brotli":
            pytest.skip("rediff writes brotli only")
        patch = tmp_path / "rsync.pwr"
        assert run("diff", str(old), str(new), str(patch)).returncode == 0
        args = ["rediff", "--patch", str(patch), "--old", str(old), "--new", str(new), "-o", str(out)]
    r = limited_run(cli_path, tmp_path, *args)
    assert r.returncode != 0, r.stdout + r.stderr
    assert "file too large" in (r.stdout + r.stderr).lower(), r.stdout + r.stderr
