import re

from helpers import VERSION_RE, build_date


def test_version_goes_to_stderr_and_exits_zero(run):
    p = run("-V")
    assert p.returncode == 0
    assert p.stdout == ""
    m = re.fullmatch(VERSION_RE + "\n", p.stderr)
    assert m, p.stderr
    # The date is the build's own (its commit's), not a value written in.
    expected = build_date(m.group(2))
    if expected is not None:
        assert m.group(1) == expected
    assert m.group(1) != "Nov 15 2019 @ 18:18:12"


def test_version_is_plain_even_with_json(run):
    p = run("--json", "--version")
    assert p.returncode == 0
    assert p.stderr.startswith("1.0.6, built on ")


def test_parse_errors(run):
    cases = [
        ((), "vestoria-cli: error: command not specified\n"),
        (("nosuch",), 'vestoria-cli: error: expected command but got "nosuch"\n'),
        (("--nosuch",), "vestoria-cli: error: unknown long flag '--nosuch'\n"),
    ]
    for args, first_line in cases:
        p = run(*args)
        assert p.returncode == 1, args
        assert p.stdout == "", args
        assert p.stderr.startswith(first_line), (args, p.stderr)
        # The usage follows the error line; hidden flags are never listed.
        assert "usage: vestoria-cli [<flags>] <command> [<args> ...]" in p.stderr
        assert "--json" not in p.stderr and "--throttle" not in p.stderr


def test_help_lists_visible_flags_and_exits_zero(run):
    for args in (("--help",), ("-h",), ("help",)):
        p = run(*args)
        assert p.returncode == 0, args
        assert "Vestoria CLI Tool" in p.stderr
        assert "--verbose" in p.stderr and "--assume-yes" in p.stderr
        assert "--ignore" in p.stderr
        assert "--cpuprofile" not in p.stderr


def test_key_path_default(run):
    p = run("-h", env={"XDG_CONFIG_PATH": "/tmp/k"})
    assert '--identity="/tmp/k"' in p.stderr
    p = run("-h", env={"HOME": "", "USERPROFILE": "/u"})
    assert '--identity="/u/Library/Application Support/vestoria/vestoria_creds"' in p.stderr
