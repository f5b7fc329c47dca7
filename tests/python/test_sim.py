"""The recorder simulator's own behaviour that the end-to-end tests rely on."""

import asyncio
import subprocess
import sys
import tomllib

import pytest
from conftest import pool_config, python_env

from kestravo_sim import InstructionParser, Recorder

ESC = "\x1b"


@pytest.mark.parametrize(
    "pieces, expected",
    [
        # Plain reads have no terminator: each is complete at its command letter.
        ([b"Q"], ["Q"]),
        ([b"1I2I39IN"], ["1I", "2I", "39I", "N"]),
        ([b"3", b"9", b"I"], ["39I"]),
        ([b"\x1bCH\r", b"Q"], [f"{ESC}CH\r", "Q"]),
        ([b"\x1bM13*ab", b"c\xc3", b"\xa9RCDR\r"], [f"{ESC}M13*abcéRCDR\r"]),
        # Separators between instructions are skipped; an ESC restarts an unfinished one.
        ([b"\r\nQ \x1bY", b"\x1bYRCDR\r"], ["Q", f"{ESC}YRCDR\r"]),
        ([b"\x1bYRCDR"], []),
    ],
)
def test_parser_completes_instructions_as_soon_as_they_are_whole(pieces, expected):
    parser = InstructionParser()
    got = [instruction.wire for piece in pieces for instruction in parser.feed(piece)]
    assert got == expected


def test_recorder_answers_reads_commands_and_register_writes():
    recorder = Recorder(unit_name="lab-1")
    parser = InstructionParser()

    def ask(wire: bytes) -> str:
        (instruction,) = parser.feed(wire)
        return recorder.answer(instruction)

    assert ask(b"Q") == "1.12\r\n"
    assert ask(b"39I") == "<name:fan,level:warning>*<name:temp,level:critical>\r\n"
    assert ask(b"\x1bCH\r") == "00-05-A6-0B-12-FF\r\n"
    assert ask(b"\x1bN2STRC\r") == "lab-1 stream 2\r\n"
    assert ask(b"\x1bYRCDR\r") == "0\r\n"
    assert ask(b"\x1bY1RCDR\r") == "RcdrY1\r\n"
    assert ask(b"\x1bYRCDR\r") == "1\r\n"
    assert ask("\x1bM13*Optics é*2RCDR\r".encode()) == "RcdrM13*Optics é*2\r\n"
    assert ask(b"\x1bM13RCDR\r") == "Optics é*2\r\n"
    for unknown in (b"X", b"\x1bNOPE\r", b"\x1bM3*2025RCDR\r", b"\x1bM99RCDR\r"):
        assert ask(unknown) == "E10\r\n", unknown


def test_pool_serves_ssh_and_writes_a_configuration(tmp_path):
    asyncssh = pytest.importorskip("asyncssh")
    from kestravo_sim import Behavior, SimPool

    behaviors = {"a": Behavior(greeting=[b"hello\r\n"]), "b": Behavior(errors={"Q": 13})}
    with SimPool(behaviors) as pool:
        config = tomllib.loads(pool.config_toml(group_id="both", known_hosts="kh"))
        assert config["defaults"] == {"username": "admin", "password": "extron", "known_hosts": "kh"}
        assert [(d["id"], d["port"]) for d in config["device"]] == [("a", pool.devices[0].port), ("b", pool.devices[1].port)]
        assert config["group"] == [{"id": "both", "devices": ["a", "b"]}]

        known_hosts = pool.write_known_hosts(str(tmp_path / "known_hosts"), hashed=True)

        async def ask(device_id: str, reply_end: bytes) -> bytes:
            device = pool.device(device_id)
            async with asyncssh.connect(
                device.host, device.port, username="admin", password="extron",
                known_hosts=known_hosts, encoding=None,
            ) as conn:
                process = await conn.create_process()
                process.stdin.write(b"Q")  # no terminator
                received = b""
                while not received.endswith(reply_end):
                    received += await asyncio.wait_for(process.stdout.read(1024), 5)
                return received

        assert pool.call(ask("a", b"1.12\r\n")) == b"hello\r\n1.12\r\n"
        greeting = b"".join(pool.device("b").behavior.greeting)
        assert pool.call(ask("b", b"E13\r\n")) == greeting + b"E13\r\n"
        assert pool.devices[0].counters.instructions == ["Q"]
        assert pool.devices[0].counters.authentications == 1


@pytest.mark.parametrize("gap, sent_over_instructions", [(0.0, 0), (1.5, 1)])
def test_pool_records_a_greeting_sent_while_an_instruction_waits(
        make_pool, make_session, gap, sent_over_instructions):
    # The soak tells a reply that a late greeting displaced from one that was shifted by a
    # fault of ours by this record: the second greeting piece goes out 1.5 s after the first,
    # long after the client took the device as quiet and sent its instruction.
    from kestravo_sim import Behavior

    pool = make_pool([Behavior(greeting=(b"hello\r\n", b"late\r\n"), greeting_gap=gap)])
    session = make_session(pool_config(pool, exchange_secs=5))
    session.query("sim-1", "firmware")
    assert len(pool.devices[0].counters.greetings_after_instructions) == sent_over_instructions


def test_the_command_leaves_existing_files_alone_unless_forced(tmp_path):
    for name in ("config", "known-hosts"):
        edited = tmp_path / f"{name}.edited"
        edited.write_text("edited by hand\n")
        others = ["--config", str(tmp_path / "c.toml")] if name == "known-hosts" else []
        done = subprocess.run(
            [sys.executable, "-m", "kestravo_sim", "--devices", "1", f"--{name}", str(edited),
             *others], env=python_env(), capture_output=True, text=True, timeout=60)
        assert done.returncode == 2
        assert done.stderr == (f"kestravo-sim: {edited} exists; not overwriting it "
                               "(--force to replace it)\n")
        assert edited.read_text() == "edited by hand\n"
        assert not (tmp_path / "c.toml").exists()


def test_the_command_forced_replaces_the_file(tmp_path):
    pytest.importorskip("asyncssh")
    config = tmp_path / "devices.toml"
    config.write_text("edited by hand\n")
    process = subprocess.Popen(
        [sys.executable, "-m", "kestravo_sim", "--devices", "1", "--config", str(config),
         "--force"], env=python_env(), stderr=subprocess.PIPE, text=True)
    try:
        line = process.stderr.readline()
        assert line == f"kestravo-sim: wrote {config}\n"
        assert "[[device]]" in config.read_text()
    finally:
        process.terminate()
        process.wait(timeout=30)


def test_without_asyncssh_the_command_names_the_extra(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c",
         "import sys; sys.modules['asyncssh'] = None\n"
         "from kestravo_sim.__main__ import main\n"
         f"sys.exit(main(['--config', {str(tmp_path / 'c.toml')!r}]))"],
        env=python_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 3
    assert done.stderr.startswith("kestravo-sim: cannot start, asyncssh is not available (")
    assert done.stderr.endswith("install the simulator's extra: pip install 'kestravo[sim]'\n")
