"""`run` in a terminal: the program leads its own process group, and gets
the terminal's foreground while it runs, so it can read the terminal."""

import os
import pty
import select
import time


def test_program_reads_the_terminal(tmp_path):
    cli = os.environ["VESTORIA_CLI"]
    pid, fd = pty.fork()
    if pid == 0:  # the child: a session of its own with the pty as terminal
        os.execv(cli, [cli, "run", "--", "/bin/sh", "-c", "read x; echo got:$x"])
    out = b""
    try:
        time.sleep(0.5)
        os.write(fd, b"hello\n")
        deadline = time.time() + 10
        while b"got:hello" not in out and time.time() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                try:
                    out += os.read(fd, 1024)
                except OSError:
                    break
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
    assert b"got:hello" in out, out
