"""The `kestravo` command line, end to end through simulated recorders."""

import json
import subprocess
import sys
import threading

import pytest

from conftest import python_env
from kestravo_cli import main
from kestravo_cli.calls import Result, UsageError, run

START_WIRE = "\x1bY1RCDR\r"


@pytest.fixture
def pool(make_pool):
    return make_pool(3)


@pytest.fixture
def config(pool, tmp_path):
    path = tmp_path / "devices.toml"
    path.write_text(pool.config_toml(defaults={"exchange_secs": 2, "connect_secs": 5}))
    return str(path)


def kestravo(capsys, *argv):
    """Runs the command in this process; returns (exit status, stdout, stderr)."""
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_a_group_shows_every_member_with_its_value_or_its_own_error(pool, config, capsys):
    pool.device("sim-2").behavior.errors = {"Q": 10}
    status, out, _ = kestravo(capsys, "query", config, "all", "firmware")
    assert (status, out) == (1, (
        "DEVICE  VALUE\n"
        "sim-1   1.12\n"
        "sim-2   error: device refused `FIRMWARE` with E10: unrecognized command\n"
        "sim-3   1.12\n"))
    status, out, _ = kestravo(capsys, "query", "--json", config, "all", "firmware")
    assert status == 1
    assert json.loads(out) == [
        {"id": "sim-1", "value": "1.12"},
        {"id": "sim-2", "error": "device refused `FIRMWARE` with E10: unrecognized command"},
        {"id": "sim-3", "value": "1.12"},
    ]


@pytest.mark.parametrize(
    "name, cell, value",
    [
        ("active_alarms", "fan (warning), temp (critical)",
         [{"name": "fan", "level": "warning"}, {"name": "temp", "level": "critical"}]),
        ("dhcp_mode", "false", False),
        ("snmp_state", "true", True),
        ("ssh_port", "22023", 22023),
        ("running_state", "stopped", "stopped"),
    ],
)
def test_each_reply_type_in_a_table_cell_and_in_json(config, capsys, name, cell, value):
    assert kestravo(capsys, "query", config, "sim-1", name) == (
        0, f"DEVICE  VALUE\nsim-1   {cell}\n", "")
    status, out, _ = kestravo(capsys, "query", "--json", config, "sim-1", name)
    assert (status, json.loads(out)) == (0, [{"id": "sim-1", "value": value}])


def test_a_device_without_alarms_says_so(pool, config, capsys):
    pool.device("sim-3").behavior.recorder.alarms = []
    assert kestravo(capsys, "query", config, "sim-3", "active_alarms")[1].endswith(
        "sim-3   (no alarms)\n")


def test_a_group_command_reaches_every_member_once(pool, config, capsys):
    status, out, _ = kestravo(capsys, "command", config, "all", "start")
    assert (status, out) == (0, "DEVICE  VALUE\nsim-1   RcdrY1\nsim-2   RcdrY1\nsim-3   RcdrY1\n")
    for device in ("sim-1", "sim-2", "sim-3"):
        assert pool.counters_snapshot(device)["instructions"].count(START_WIRE) == 1
        assert pool.device(device).behavior.recorder.running_state == 1


def test_register_writes_the_value_given(pool, config, capsys):
    status, out, _ = kestravo(capsys, "register", config, "sim-2", "title", "Optics, lecture 3")
    assert (status, out) == (0, "DEVICE  VALUE\nsim-2   Optics, lecture 3\n")
    assert pool.device("sim-2").behavior.recorder.registers[13] == "Optics, lecture 3"


@pytest.mark.parametrize(
    "argv, message",
    [
        (["query", "{config}", "all", "frimware"], "no built-in instruction named 'frimware'"),
        (["query", "{config}", "Sim-1", "firmware"], "unknown device or group 'Sim-1'"),
        (["register", "{config}", "all", "title", "a\rb"],
         "register `TITLE` value contains the control character U+000D"),
        (["check", "{missing}"], "reading devices file: "),
        (["query", "{broken}", "lab", "firmware"],
         "group `rooms` names unknown device `lab-9` (no matching [[device]])"),
    ],
)
def test_rejected_names_targets_and_configurations_exit_2_and_send_nothing(
        pool, config, tmp_path, capsys, argv, message):
    broken = tmp_path / "broken.toml"
    broken.write_text('[[device]]\nid = "lab"\nhost = "127.0.0.1"\nusername = "u"\n'
                      'password = "p"\n\n[[group]]\nid = "rooms"\ndevices = ["lab-9"]\n')
    paths = {"config": config, "missing": str(tmp_path / "missing.toml"), "broken": str(broken)}
    status, out, err = kestravo(capsys, *(arg.format(**paths) for arg in argv))
    assert (status, out) == (2, "")
    assert err.startswith(f"kestravo: {message}")
    assert all(pool.counters_snapshot(d.id)["connections"] == 0 for d in pool.devices)


def test_bad_usage_exits_2(capsys):
    with pytest.raises(SystemExit) as raised:
        main(["query", "devices.toml", "all"])
    assert raised.value.code == 2
    assert "the following arguments are required: NAME" in capsys.readouterr().err


@pytest.mark.parametrize(
    "argv, usage",
    [
        ([], "usage: kestravo [-h] [--json] [--verbose] [--version] SUBCOMMAND ..."),
        (["query"], "usage: kestravo query [-h] [--json] [--verbose] CONFIG TARGET NAME"),
        (["command"], "usage: kestravo command [-h] [--json] [--verbose] CONFIG TARGET NAME"),
        (["register"],
         "usage: kestravo register [-h] [--json] [--verbose] CONFIG TARGET NAME VALUE"),
        (["check"], "usage: kestravo check [-h] [--json] [--verbose] CONFIG"),
    ],
)
def test_help_of_each_subcommand(capsys, argv, usage):
    with pytest.raises(SystemExit) as raised:
        main([*argv, "--help"])
    assert raised.value.code == 0
    assert capsys.readouterr().out.startswith(usage + "\n")


CHECKED = {
    "defaults": {"username": "admin", "password": "pw", "port": 2200},
    "device": [{"id": "lab-1", "host": "10.0.0.21"},
               {"id": "lab-2", "host": "lab-2.example.edu", "port": 22}],
    "group": [{"id": "rooms", "devices": ["lab-1", "lab-2", "lab-1"]}],
}
CHECKED_TOML = """\
[defaults]
username = "admin"
password = "pw"
port = 2200

[[device]]
id = "lab-1"
host = "10.0.0.21"

[[device]]
id = "lab-2"
host = "lab-2.example.edu"
port = 22

[[group]]
id = "rooms"
devices = ["lab-1", "lab-2", "lab-1"]
"""
CHECKED_YAML = """\
defaults: {username: admin, password: pw, port: 2200}
devices:
  - {id: lab-1, host: 10.0.0.21}
  - {id: lab-2, host: lab-2.example.edu, port: 22}
groups:
  - {id: rooms, devices: [lab-1, lab-2, lab-1]}
"""


@pytest.mark.parametrize("extension, text", [
    ("toml", CHECKED_TOML), ("json", json.dumps(CHECKED)), ("yaml", CHECKED_YAML)])
def test_check_lists_devices_and_groups_from_every_format(tmp_path, capsys, extension, text):
    if extension == "yaml":
        pytest.importorskip("yaml", reason="the outline of a YAML file needs PyYAML")
    path = tmp_path / f"devices.{extension}"
    path.write_text(text)
    assert kestravo(capsys, "check", str(path)) == (0, (
        "KIND    ID     MEMBERS\n"
        "device  lab-1\n"
        "device  lab-2\n"
        "group   rooms  lab-1, lab-2, lab-1\n"), "")
    status, out, _ = kestravo(capsys, "check", "--json", str(path))
    assert (status, json.loads(out)) == (0, {
        "devices": [{"id": "lab-1"}, {"id": "lab-2"}],
        "groups": [{"id": "rooms", "devices": ["lab-1", "lab-2", "lab-1"]}]})


@pytest.mark.parametrize("text", ["", "[defaults]\nusername = \"u\"\n",
                                  "[[group]]\nid = \"g\"\ndevices = []\n"])
def test_check_refuses_a_configuration_without_devices(tmp_path, capsys, text):
    path = tmp_path / "empty.toml"
    path.write_text(text)
    status, out, err = kestravo(capsys, "check", str(path))
    assert (status, out) == (2, "")
    # An empty group is the library's own refusal; no device at all is the command's.
    assert err in (f"kestravo: {path} configures no device\n",
                   "kestravo: group `g` has no member devices\n")


class FakeSession:
    """Answers per target from a table: a value, or an exception to raise."""

    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def __call__(self, target):
        self.calls.append(target)
        answer = self.answers[target]
        if isinstance(answer, BaseException):
            raise answer
        return answer


def group_failure(message, values, errors):
    error = RuntimeError(message)
    error.values, error.errors = values, errors
    return error


@pytest.mark.parametrize(
    "answers, target, members, expected",
    [
        # A failed group: one row per distinct member, in member order, from the error's
        # outcomes.
        ({"g": group_failure("group `g`: `b`: down", {"a": "1"}, {"b": "down"})}, "g",
         ["b", "a", "b"], [Result("b", error="down"), Result("a", value="1")]),
        # A group that answered: its dict as rows, in member order.
        ({"g": {"b": 2, "a": 1}}, "g", ["a", "b"], [Result("a", value=1), Result("b", value=2)]),
        # A failure without outcomes is one row for the target.
        ({"g": RuntimeError("boom")}, "g", ["a"], [Result("g", error="boom")]),
        # A device: its value, a list or a dict included, is one row.
        ({"d": [1]}, "d", ["d"], [Result("d", value=[1])]),
        ({"d": RuntimeError("down")}, "d", ["d"], [Result("d", error="down")]),
    ],
)
def test_run_gives_one_row_per_device_from_one_call(answers, target, members, expected):
    session = FakeSession(answers)
    assert run(session, target, members) == expected
    assert session.calls == [target]


def test_a_rejected_name_is_a_usage_error():
    session = FakeSession({"g": ValueError("no built-in instruction named 'x'")})
    with pytest.raises(UsageError, match="^no built-in instruction named 'x'$"):
        run(session, "g", ["a", "b"])


@pytest.mark.parametrize("argv", [
    ["--json", "query", "{config}", "sim-1", "firmware"],
    ["query", "{config}", "sim-1", "firmware", "--json"],
    ["-v", "query", "--json", "{config}", "sim-1", "firmware"],
])
def test_global_options_go_anywhere(config, capsys, argv):
    status, out, _ = kestravo(capsys, *(arg.format(config=config) for arg in argv))
    assert (status, json.loads(out)) == (0, [{"id": "sim-1", "value": "1.12"}])


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--json", "query", "{config}", "sim-1", "frimware"],
         "no built-in instruction named 'frimware'"),
        (["query", "{config}", "nowhere", "firmware", "--json"],
         "unknown device or group 'nowhere'"),
        (["--json", "query", "{config}", "sim-1"],
         "kestravo query: the following arguments are required: NAME"),
        (["--json", "reboot"], "kestravo: argument SUBCOMMAND: invalid choice: "),
        (["--json"], "kestravo: the following arguments are required: SUBCOMMAND"),
    ],
)
def test_refusals_under_json_are_json(config, capsys, argv, message):
    argv = [arg.format(config=config) for arg in argv]
    try:
        status = main(argv)
    except SystemExit as exit:
        status = exit.code
    out, err = capsys.readouterr()
    assert (status, err) == (2, "")
    assert json.loads(out)["error"].startswith(message)


def test_version_is_the_module_and_the_distribution_version(capsys):
    import importlib.metadata

    import kestravo as module

    assert module.__version__ == importlib.metadata.version("kestravo")
    assert kestravo(capsys, "--version") == (0, f"kestravo {module.__version__}\n", "")


def test_verbose_shows_the_library_records_and_quiet_does_not(config):
    def cli(*argv):
        return subprocess.run([sys.executable, "-m", "kestravo_cli", *argv],
                              capture_output=True, text=True, timeout=60, env=python_env())

    verbose = cli("query", "--verbose", config, "all", "firmware")
    assert verbose.returncode == 0
    assert verbose.stdout == "DEVICE  VALUE\nsim-1   1.12\nsim-2   1.12\nsim-3   1.12\n"
    for device in ("sim-1", "sim-2", "sim-3"):
        assert (f"INFO [{device}] kestravo_core.devices.transport.ssh: connection established\n"
                in verbose.stderr)
        assert f"DEBUG [{device}] kestravo_core.devices.transport.ssh: TX data=Q\n" in verbose.stderr
    quiet = cli("query", config, "sim-1", "firmware")
    assert (quiet.returncode, quiet.stdout) == (0, "DEVICE  VALUE\nsim-1   1.12\n")
    # Nothing but the warning that the pool's host keys are not checked, as one line.
    assert quiet.stderr.startswith("kestravo: warning: 3 of 3 devices have no `known_hosts`: ")
    assert quiet.stderr.count("\n") == 1
