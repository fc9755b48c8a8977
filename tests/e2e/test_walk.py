"""End-to-end tests of the hidden `walk` command."""

import json
import os

import pytest


@pytest.fixture
def walk(run):
    def _walk(*args):
        return run("walk", *args)

    probe = run("walk", "--help")
    if 'expected command but got "walk"' in probe.stdout + probe.stderr:
        pytest.skip("walk is not registered in this build")
    return _walk


def results(p):
    return [json.loads(line)["value"] for line in p.stdout.splitlines() if '"result"' in line]


def test_walk_lists_files_then_links_and_total(walk, tmp_path):
    d = tmp_path / "build"
    (d / ".git").mkdir(parents=True)
    (d / ".git" / "HEAD").write_text("ref")
    (d / "sub").mkdir()
    (d / "sub" / "b").write_text("12345")
    (d / "a").write_text("xy")
    os.symlink("a", d / "link")
    os.mkfifo(d / "pipe")
    p = walk("--json", str(d))
    assert p.returncode == 0, p.stderr
    assert results(p) == [
        {"type": "entry", "path": ".git/HEAD"},
        {"type": "entry", "path": "a"},
        {"type": "entry", "path": "sub/b"},
        {"type": "entry", "path": "link"},
        {"type": "totalSize", "size": 10},
    ]
    deref = walk("--json", "--dereference", str(d))
    assert results(deref)[-1] == {"type": "totalSize", "size": 12}

    human = walk(str(d))
    assert human.returncode == 0
    assert "- sub/b" in human.stdout + human.stderr
    assert "10 B (3 files, 2 dirs, 1 symlinks) walked in" in human.stdout + human.stderr


def test_walk_empty_and_file(walk, tmp_path):
    (tmp_path / "empty").mkdir()
    assert results(walk("--json", str(tmp_path / "empty"))) == [{"type": "totalSize"}]
    f = tmp_path / "f"
    f.write_text("x")
    p = walk(str(f))
    assert p.returncode == 1
    assert "walking: can't walk non-directory " + str(f) in p.stdout + p.stderr
