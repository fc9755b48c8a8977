"""End-to-end tests of the file-system and process commands: run, wipe,
mkdir, sizeof, clean, and the platform-only elevate, pipe and msi-*."""

import json
import os
import re
import shutil
import stat
import subprocess
import urllib.error
import urllib.request

import pytest

from fake_service import fake_service  # noqa: F401  (fixture)

# Root ignores file permissions; these capabilities are dropped so that
# read-only trees behave for the program as they do for a user.
_OVERRIDES = "-dac_override,-dac_read_search,-fowner"


def unprivileged_prefix():
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root without setpriv: cannot drop permission overrides")
    return [setpriv, f"--bounding-set={_OVERRIDES}", "--"]


def run_unprivileged(cli_path, tmp_path, *args):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC"}
    return subprocess.run([*unprivileged_prefix(), cli_path, *args], env=env, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def open_up(path):
    """Makes a tree removable again after a test (whatever it left)."""
    for dirpath, dirnames, _ in os.walk(path):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if not os.path.islink(p):
                os.chmod(p, 0o700)


# --- run -------------------------------------------------------------------

@pytest.mark.parametrize("words,status", [
    (["true"], 0),
    (["false"], 1),
    (["--", "sh", "-c", "exit 3"], 3),
    (["--", "sh", "-c", "kill -9 $$"], 255),  # killed: -1, seen as 255
    (["--", "sh", "-c", "kill -TERM $$"], 255),
])
def test_run_passes_exit_status_on_silently(run, words, status):
    p = run("run", *words)
    assert p.returncode == status
    assert p.stdout == "" and p.stderr == ""


def test_run_inherits_streams_and_working_folder(run, tmp_path):
    work = tmp_path / "work dir"
    work.mkdir()
    p = run("run", "--dir", str(work), "--", "sh", "-c", 'pwd; echo err >&2; cat', input="from stdin")
    assert p.returncode == 0
    assert p.stdout == f"{work}\nfrom stdin"
    assert p.stderr == "err\n"
    # Words go to the program as they are: no shell in between.
    p = run("run", "--", "printf", "%s|", "a b", "$HOME", "*")
    assert p.stdout == "a b|$HOME|*|"


@pytest.mark.parametrize("words,message", [
    (["no-such-program-h10"],
     'while running command: exec: "no-such-program-h10": executable file not found in $PATH'),
    (["--dir", "/no/such/folder", "true"], "while running command: chdir /no/such/folder: no such file or directory"),
    ([], "while running command: no command given"),
])
def test_run_start_failures(run, words, message):
    p = run("run", *words)
    assert p.returncode == 1
    assert p.stdout == message + "\n"
    p = run("--json", "run", *words)
    assert p.returncode == 1
    lines = json_lines(p.stdout)
    assert lines[-1]["type"] == "error"
    assert lines[-1]["message"].startswith(message)
    assert p.stderr.startswith("bailing out: " + message)


# --- platform-only commands ---------------------------------------------------

@pytest.mark.parametrize("words,message", [
    (["elevate"], "while elevating: elevate is a not supported on linux"),
    (["elevate", "--", "ls", "-l"], "while elevating: elevate is a not supported on linux"),
    (["pipe", "--stdin", "a", "--stdout", "b", "--stderr", "c", "cmd"], "pipe is a windows-only command"),
    (["msi-info", "x.msi"], "msi-info is a windows-only command"),
    (["msi-product-info", "{CODE}"], "msi-product-info is a windows-only command"),
    (["msi-install", "--logPath", "l", "--target", "t", "x.msi"], "msi-install is a windows-only command"),
    (["msi-uninstall", "{CODE}"], "msi-uninstall is a windows-only command"),
])
def test_not_supported_here(run, words, message):
    p = run(*words)
    assert (p.returncode, p.stdout) == (1, message + "\n")
    p = run("--json", *words)
    assert p.returncode == 1
    error = json_lines(p.stdout)[-1]
    assert error["type"] == "error" and error["message"].startswith(message)
    assert p.stderr.startswith("bailing out: " + message)


def test_global_elevate_flag_is_not_supported_here(run):
    # Start-up hands the command line to the elevation worker before the
    # output is pointed at standard output, so the message goes to stderr.
    p = run("--elevate", "sizeof", ".")
    assert p.returncode == 1
    assert p.stdout == ""
    assert p.stderr == "while elevating: elevate is a not supported on linux\n"


@pytest.mark.parametrize("command,arg", [("msi-info", "msiPath"), ("msi-product-info", "productCode"),
                                         ("msi-install", "msiPath"), ("msi-uninstall", "productCode")])
def test_msi_arguments_are_required(run, command, arg):
    p = run(command)
    assert p.returncode == 1 and p.stdout == ""
    assert p.stderr.startswith(f"vestoria-cli: error: required argument '{arg}' not provided\n")


def test_hidden_commands_are_not_listed(run):
    p = run("--help")
    for name in ("wipe", "mkdir", "sizeof", "clean", "run", "pipe", "elevate", "msi-info"):
        assert not re.search(rf"^  {name}\b", p.stderr, re.M), name


# --- wipe --------------------------------------------------------------------

def make_read_only_tree(tmp_path):
    tree = tmp_path / "tree"
    outside = tmp_path / "outside"
    (tree / "a" / "locked").mkdir(parents=True)
    (tree / "a" / "f").write_text("f")
    (tree / "a" / "locked" / "g").write_text("g")
    outside.mkdir()
    (outside / "keep").write_text("keep")
    os.symlink(outside, tree / "out")
    os.symlink(outside / "keep", tree / "a" / "keeplink")
    os.chmod(outside / "keep", 0o444)
    os.chmod(outside, 0o555)
    os.chmod(tree / "a" / "f", 0o444)
    os.chmod(tree / "a" / "locked", 0o000)
    os.chmod(tree / "a", 0o555)
    return tree, outside


def test_wipe_read_only_tree_retries_once_and_spares_link_targets(cli_path, tmp_path):
    tree, outside = make_read_only_tree(tmp_path)
    try:
        p = run_unprivileged(cli_path, tmp_path, "--json", "-v", "wipe", str(tree))
        assert p.returncode == 0, p.stdout + p.stderr
        messages = [(m["level"], m["message"]) for m in json_lines(p.stdout) if m["type"] == "log"]
        messages = [m for m in messages if m[1] != "Not a terminal, disabling progress indicator"]
        assert messages[0] == ("debug", f"rm -rf {tree}")
        assert messages[1][0] == "warning"
        assert messages[1][1].startswith(f"Could not wipe {tree}, will retry: ")
        assert "permission denied" in messages[1][1]
        assert messages[2:] == [("debug", f"rm -rf {tree}")]
        assert not os.path.lexists(tree)
        assert mode(outside) == 0o555 and mode(outside / "keep") == 0o444
        assert (outside / "keep").read_text() == "keep"
    finally:
        os.chmod(outside, 0o755)
        if tree.exists():
            open_up(tree)


def test_wipe_that_never_succeeds_reports_the_last_failure(cli_path, tmp_path):
    # A folder owned by root that the dropped capabilities cannot open up:
    # its parent is read-only and belongs to someone else.
    if os.geteuid() != 0:
        pytest.skip("needs root to make a folder owned by another user")
    parent = tmp_path / "theirs"
    (parent / "victim").mkdir(parents=True)
    (parent / "victim" / "f").write_text("x")
    os.chown(parent, 65534, 65534)
    os.chmod(parent, 0o555)
    try:
        p = run_unprivileged(cli_path, tmp_path, "wipe", str(parent / "victim"))
        assert p.returncode == 1
        lines = p.stdout.splitlines()
        retries = [ln for ln in lines if ln.startswith(f"warning: Could not wipe {parent / 'victim'}, will retry: ")]
        assert len(retries) == 4
        assert lines[-1].startswith(f"Could not wipe {parent / 'victim'}: ")
        assert "permission denied" in lines[-1]
        assert (parent / "victim" / "f").exists()
    finally:
        os.chown(parent, 0, 0)
        os.chmod(parent, 0o755)


@pytest.mark.parametrize("target", ["/", ".", "..", "./", "sub/..", "//"])
def test_wipe_refuses_root_and_dots_before_any_attempt(cli_path, tmp_path, target):
    work = tmp_path / "work"
    (work / "sub").mkdir(parents=True)
    (work / "file").write_text("x")
    os.chmod(work, 0o500)  # a writable pass would have to change this
    try:
        p = subprocess.run([cli_path, "-v", "wipe", target], cwd=work, capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL,
                           env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path)})
        assert p.returncode == 1
        lines = [ln for ln in p.stdout.splitlines() if ln != "Not a terminal, disabling progress indicator"]
        assert lines == [f"Could not wipe {target}: RemoveAll {target}: invalid argument"]
        assert sorted(os.listdir(work)) == ["file", "sub"]
        assert mode(work) == 0o500
    finally:
        os.chmod(work, 0o755)


def test_wipe_missing_path_succeeds(run, tmp_path):
    p = run("-v", "wipe", str(tmp_path / "nope"))
    assert p.returncode == 0
    assert p.stdout.splitlines()[-1] == f"rm -rf {tmp_path / 'nope'}"


def test_wipe_of_a_link_removes_only_the_link(run, tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep").write_text("keep")
    os.symlink(target, tmp_path / "link")
    p = run("wipe", str(tmp_path / "link") + "/")
    assert p.returncode == 0
    assert not os.path.lexists(tmp_path / "link")
    assert (target / "keep").read_text() == "keep"


# --- mkdir -------------------------------------------------------------------

def test_mkdir(run, tmp_path):
    deep = tmp_path / "a" / "b" / "c"
    p = run("-v", "mkdir", str(deep))
    assert p.returncode == 0
    assert p.stdout.splitlines()[-1] == f"mkdir -p {deep}"
    assert deep.is_dir()
    assert run("mkdir", str(deep)).returncode == 0  # exists: fine
    (tmp_path / "file").write_text("x")
    for path in (tmp_path / "file", tmp_path / "file" / "sub"):
        p = run("mkdir", str(path))
        assert p.returncode == 1
        assert p.stdout == f"mkdir {tmp_path / 'file'}: not a directory\n"


# --- sizeof ------------------------------------------------------------------

def test_sizeof_matches_du(run, tmp_path):
    du = shutil.which("du")
    tree = tmp_path / "tree"
    (tree / "sub" / "deeper").mkdir(parents=True)
    (tree / "a").write_bytes(b"a" * 1000)
    (tree / "sub" / "b").write_bytes(b"b" * 70000)
    (tree / "sub" / "deeper" / "empty").write_bytes(b"")
    big = tmp_path / "big"
    big.write_bytes(b"x" * (1 << 20))
    os.symlink(big, tree / "filelink")
    os.symlink(tmp_path, tree / "dirlink")
    p = run("--json", "sizeof", str(tree))
    assert p.returncode == 0
    [result] = [m for m in json_lines(p.stdout) if m["type"] == "result"]
    expected = sum(os.lstat(os.path.join(d, n)).st_size
                   for d, dirs, files in os.walk(tree) for n in dirs + files) + os.lstat(tree).st_size
    assert result["value"] == expected
    if du is not None:
        out = subprocess.run([du, "-sb", str(tree)], capture_output=True, text=True, check=True).stdout
        assert result["value"] == int(out.split()[0])
    p = run("sizeof", str(tree / "a"))
    assert p.stdout == f"Total size of {tree / 'a'}: 1000 B\n"
    p = run("sizeof", str(tree / "sub" / "b"))
    assert p.stdout == f"Total size of {tree / 'sub' / 'b'}: 68.36 KiB\n"


def test_sizeof_missing_path_is_zero(run, tmp_path):
    p = run("--json", "sizeof", str(tmp_path / "nope"))
    assert p.returncode == 0
    assert [m["value"] for m in json_lines(p.stdout) if m["type"] == "result"] == [0]


def test_sizeof_skips_unreadable_folders(cli_path, tmp_path):
    tree = tmp_path / "tree"
    (tree / "locked").mkdir(parents=True)
    (tree / "locked" / "f").write_bytes(b"x" * 5000)
    (tree / "g").write_bytes(b"y" * 10)
    os.chmod(tree / "locked", 0)
    try:
        p = run_unprivileged(cli_path, tmp_path, "--json", "sizeof", str(tree))
        assert p.returncode == 0
        [value] = [m["value"] for m in json_lines(p.stdout) if m["type"] == "result"]
        assert value == os.lstat(tree).st_size + 10  # not even the folder itself
    finally:
        os.chmod(tree / "locked", 0o755)


# --- clean -------------------------------------------------------------------

def write_plan(tmp_path, base, entries):
    plan = tmp_path / "plan.json"
    plan.write_text(json.dumps({"basePath": str(base), "entries": entries, "extra": True}))
    return plan


def test_clean_confines_entries_to_the_base(run, tmp_path):
    base = tmp_path / "base"
    outside = tmp_path / "outside"
    (base / "empty").mkdir(parents=True)
    (base / "full").mkdir()
    (base / "full" / "f").write_text("f")
    (base / "file").write_text("x")
    (base / "abs").write_text("x")
    (base / "b").write_text("x")
    outside.mkdir()
    (outside / "secret").write_text("secret")
    (outside / "dir").mkdir()
    (outside / "dir" / "secret").write_text("secret")
    os.symlink(outside / "secret", base / "link-out")
    os.symlink(outside / "dir", base / "dir-out")
    entries = ["file", "/abs", "nope/../b", "empty", "full", "missing", "link-out",
               "../outside/secret", "dir-out/secret", "/../../outside/dir/secret"]
    p = run("clean", str(write_plan(tmp_path, base, entries)))
    assert p.returncode == 0, p.stdout
    lines = p.stdout.splitlines()
    assert lines[0] == f"Cleaning {len(entries)} entries from {base}"
    warnings = [ln for ln in lines if ln.startswith("warning: ")]
    assert len(warnings) == 3
    assert warnings[0] == f"warning: Refusing to clean ../outside/secret: path leads outside {base}"
    assert warnings[1].startswith("warning: Refusing to clean dir-out/secret: ")
    assert warnings[2] == f"warning: Refusing to clean /../../outside/dir/secret: path leads outside {base}"
    assert re.fullmatch(r"\S+ Done in [0-9.]+[µmn]?s \([0-9.]+ entries/s\)", lines[-1]), lines[-1]
    assert sorted(os.listdir(base)) == ["dir-out", "full"]
    assert (base / "full" / "f").exists()
    assert (outside / "secret").read_text() == "secret"
    assert (outside / "dir" / "secret").read_text() == "secret"


def test_clean_json_and_bad_plans(run, tmp_path):
    base = tmp_path / "base"
    base.mkdir()
    (base / "x").write_text("x")
    p = run("--json", "clean", str(write_plan(tmp_path, base, ["x"])))
    assert p.returncode == 0
    messages = [m["message"] for m in json_lines(p.stdout) if m["type"] == "log"]
    assert messages[0] == f"Cleaning 1 entries from {base}"
    assert "Done in" in messages[-1]
    assert not (base / "x").exists()

    (base / "y").write_text("y")
    bad = tmp_path / "bad.json"
    for text in ('{"basePath": "%s", "entries": ["y"' % base, '{"entries": "y"}', "not json"):
        bad.write_text(text)
        p = run("clean", str(bad))
        assert p.returncode == 1, text
        assert "Cleaning" not in p.stdout
    p = run("clean", str(tmp_path / "no-plan.json"))
    assert (p.returncode, p.stdout) == (1, f"open {tmp_path / 'no-plan.json'}: no such file or directory\n")
    assert (base / "y").exists()


# --- the fake service --------------------------------------------------------

def test_fake_service_serves_ranges(fake_service):  # noqa: F811
    data = bytes(range(256)) * 4
    url = fake_service.put("/builds/1/archive.zip", data)

    with urllib.request.urlopen(url) as resp:
        assert resp.status == 200
        assert resp.headers["Accept-Ranges"] == "bytes"
        assert resp.read() == data

    def get(range_header):
        req = urllib.request.Request(url, headers={"Range": range_header})
        try:
            with urllib.request.urlopen(req) as resp:
                return resp.status, resp.headers.get("Content-Range"), resp.read()
        except urllib.error.HTTPError as err:
            return err.code, err.headers.get("Content-Range"), err.read()

    assert get("bytes=10-19") == (206, "bytes 10-19/1024", data[10:20])
    assert get("bytes=1000-") == (206, "bytes 1000-1023/1024", data[1000:])
    assert get("bytes=-4") == (206, "bytes 1020-1023/1024", data[-4:])
    assert get("bytes=1000-5000") == (206, "bytes 1000-1023/1024", data[1000:])
    assert get("bytes=1024-") == (416, "bytes */1024", b"")
    assert [r.headers.get("Range") for r in fake_service.requests] == \
        [None, "bytes=10-19", "bytes=1000-", "bytes=-4", "bytes=1000-5000", "bytes=1024-"]

    try:
        urllib.request.urlopen(fake_service.url("/missing"))
        raise AssertionError("no 404")
    except urllib.error.HTTPError as err:
        assert err.code == 404

    curl = shutil.which("curl")
    if curl is not None:
        out = subprocess.run([curl, "-sS", "-r", "5-9", url], capture_output=True, check=True).stdout
        assert out == data[5:10]
