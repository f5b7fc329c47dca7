"""SSH servers that behave like recorders, one per simulated device, on 127.0.0.1.

A :class:`SimPool` runs every server of the pool on one asyncio loop in a background thread,
so synchronous test code (pytest, the demo) can start it, point a client at it, change a
device's :class:`Behavior` on the fly and read its :class:`Counters`.
"""

from __future__ import annotations

import asyncio
import dataclasses
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Union

from . import _quiet  # noqa: F401  (silences cryptography's import-time warnings)
import asyncssh

from .known_hosts import known_hosts_line
from .protocol import Instruction, InstructionParser, Recorder, encode

#: One piece of a canned raw reply: bytes for the channel's data stream,
#: ("stderr", bytes) for its error stream, ("sleep", seconds) for a pause.
RawPiece = Union[bytes, tuple[str, Any]]

DEFAULT_GREETING = (
    b"(c) Copyright 2024, Extron Electronics, SMP 351, V1.12, 60-1324-01\r\n",
    b"Mon, 02 Sep 2024 09:00:00\r\n",
)


@dataclasses.dataclass
class Behavior:
    """How one simulated device behaves. Fields may be changed while the pool runs; a change
    applies from the next connection (credentials, greeting) or the next instruction."""

    username: str = "admin"
    password: str = "extron"
    #: Refusing password authentication leaves keyboard-interactive as the way in.
    accept_password: bool = True
    accept_kbdint: bool = True
    #: Prompts per keyboard-interactive round (each must be answered with the password) and
    #: the number of rounds before the device accepts.
    kbdint_prompts: int = 1
    kbdint_rounds: int = 1
    greeting: Sequence[bytes] = DEFAULT_GREETING
    #: Pause between the shell's start and the first greeting piece (a loaded recorder).
    greeting_delay: float = 0.0
    #: Pause before each greeting piece after the first.
    greeting_gap: float = 0.0
    #: Pause before each reply.
    reply_delay: float = 0.0
    #: Never answer (instructions are still counted).
    silent: bool = False
    #: Close the channel right after the shell request was accepted (no greeting).
    close_after_shell: bool = False
    #: Drop the TCP connection right after the shell request was accepted.
    drop_after_shell: bool = False
    #: Instructions (wire text; a key ending in "*" matches as a prefix) that make the device
    #: close the channel, or drop the TCP connection, instead of answering.
    close_on: Sequence[str] = ()
    drop_on: Sequence[str] = ()
    #: Send replies on the error stream instead of the data stream.
    stderr_replies: bool = False
    #: Split every reply into pieces of this many bytes, with a pause between them.
    chunk_size: int | None = None
    chunk_gap: float = 0.0
    #: Instruction (matched like close_on) -> SIS error code to answer with, as "E13\r\n".
    errors: dict[str, int] = dataclasses.field(default_factory=dict)
    #: Instruction (matched like close_on) -> raw reply pieces sent instead of the answer.
    raw_replies: dict[str, Sequence[RawPiece]] = dataclasses.field(default_factory=dict)
    #: The device's model of itself (firmware, registers, alarms, recording state).
    recorder: Recorder = dataclasses.field(default_factory=Recorder)


@dataclasses.dataclass
class Counters:
    """What a device has seen. Updated on the pool's loop thread; read them from anywhere."""

    connections: int = 0
    #: Connections open right now.
    active: int = 0
    password_attempts: int = 0
    #: Each keyboard-interactive response list received, in order.
    kbdint_responses: list[list[str]] = dataclasses.field(default_factory=list)
    #: Successful logins, by either method.
    authentications: int = 0
    shells: int = 0
    #: Wire text of every complete instruction received, in order.
    instructions: list[str] = dataclasses.field(default_factory=list)
    #: When (time.monotonic) a greeting piece went out while an instruction already waited:
    #: the client may take that piece for the instruction's reply.
    greetings_after_instructions: list[float] = dataclasses.field(default_factory=list)

    def reset(self) -> None:
        active = self.active
        self.__init__()  # type: ignore[misc]
        self.active = active


def _matches(table: Iterable[str], wire: str) -> str | None:
    for key in table:
        if key == wire or (key.endswith("*") and wire.startswith(key)):
            return key
    return None


class SimDevice:
    """One simulated recorder: an SSH server on 127.0.0.1 with an ephemeral port."""

    def __init__(self, device_id: str, behavior: Behavior | None = None) -> None:
        self.id = device_id
        self.behavior = behavior or Behavior()
        recorder = self.behavior.recorder
        if recorder.unit_name == Recorder.unit_name:
            # An unnamed recorder takes the device id as its unit and system name.
            if recorder.registers.get(15) == recorder.unit_name:
                recorder.registers[15] = device_id
            recorder.unit_name = device_id
        self.counters = Counters()
        self.host = "127.0.0.1"
        self.port = 0
        self.host_key = asyncssh.generate_private_key("ssh-ed25519")
        self._acceptor: asyncssh.SSHAcceptor | None = None
        self._connections: set[asyncssh.SSHServerConnection] = set()

    @property
    def public_key(self) -> str:
        """The host key in OpenSSH public form, "ssh-ed25519 AAAA..."."""
        return _public_line(self.host_key)

    def known_hosts_line(self, *, hashed: bool = False) -> str:
        return known_hosts_line(self.host, self.port, self.public_key, hashed=hashed)

    async def start(self) -> None:
        self._acceptor = await asyncssh.create_server(
            lambda: _Server(self),
            self.host,
            self.port,
            server_host_keys=[self.host_key],
            encoding=None,
            keepalive_interval=0,
            login_timeout=60,
        )
        self.port = self._acceptor.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        if self._acceptor is not None:
            self._acceptor.close()
            await self._acceptor.wait_closed()
            self._acceptor = None
        await self.drop_connections()

    async def drop_connections(self) -> None:
        """Drops every open connection without a goodbye, as a rebooting device would."""
        for conn in list(self._connections):
            conn.abort()
        self._connections.clear()


class SilentListener:
    """A TCP listener on 127.0.0.1 that accepts connections and never says anything."""

    def __init__(self) -> None:
        self.port = 0
        self.connections = 0
        self._server: asyncio.AbstractServer | None = None
        self._writers: list[asyncio.StreamWriter] = []

    async def start(self) -> None:
        async def accepted(_reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            self.connections += 1
            self._writers.append(writer)

        self._server = await asyncio.start_server(accepted, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        if self._server is not None:
            self._server.close()
            for writer in self._writers:
                writer.close()
            self._writers.clear()
            self._server = None


class _Server(asyncssh.SSHServer):
    def __init__(self, device: SimDevice) -> None:
        self._device = device
        self._conn: asyncssh.SSHServerConnection | None = None
        self._round = 0

    def connection_made(self, conn: asyncssh.SSHServerConnection) -> None:
        self._conn = conn
        self._device._connections.add(conn)
        self._device.counters.connections += 1
        self._device.counters.active += 1

    def connection_lost(self, exc: Exception | None) -> None:
        self._device._connections.discard(self._conn)  # type: ignore[arg-type]
        self._device.counters.active -= 1

    def begin_auth(self, username: str) -> bool:
        return True

    def password_auth_supported(self) -> bool:
        return True

    def validate_password(self, username: str, password: str) -> bool:
        behavior = self._device.behavior
        self._device.counters.password_attempts += 1
        ok = (
            behavior.accept_password
            and username == behavior.username
            and password == behavior.password
        )
        if ok:
            self._device.counters.authentications += 1
        return ok

    def kbdint_auth_supported(self) -> bool:
        return self._device.behavior.accept_kbdint

    def get_kbdint_challenge(self, username: str, lang: str, submethods: str) -> Any:
        self._round = 0
        return self._challenge()

    def _challenge(self) -> tuple[str, str, str, list[tuple[str, bool]]]:
        self._round += 1
        prompts = [(f"Password {i + 1}: ", False) for i in range(self._device.behavior.kbdint_prompts)]
        # A name with no prompts is what trips up some clients: keep the name non-empty.
        return ("Recorder login", f"Round {self._round}", "", prompts)

    def validate_kbdint_response(self, username: str, responses: list[str]) -> Any:
        behavior = self._device.behavior
        self._device.counters.kbdint_responses.append(list(responses))
        ok = (
            username == behavior.username
            and len(responses) == behavior.kbdint_prompts
            and all(response == behavior.password for response in responses)
        )
        if not ok:
            return False
        if self._round < behavior.kbdint_rounds:
            return self._challenge()
        self._device.counters.authentications += 1
        return True

    def session_requested(self) -> asyncssh.SSHServerSession:
        assert self._conn is not None
        return _Session(self._device, self._conn)


class _Session(asyncssh.SSHServerSession):  # type: ignore[type-arg]
    def __init__(self, device: SimDevice, conn: asyncssh.SSHServerConnection) -> None:
        self._device = device
        self._conn = conn
        self._chan: asyncssh.SSHServerChannel | None = None  # type: ignore[type-arg]
        self._parser = InstructionParser()
        self._queue: asyncio.Queue[Instruction] = asyncio.Queue()
        self._task: asyncio.Task[None] | None = None

    def connection_made(self, chan: asyncssh.SSHServerChannel) -> None:  # type: ignore[type-arg]
        self._chan = chan

    def shell_requested(self) -> bool:
        return True

    def pty_requested(self, *_args: Any) -> bool:
        return True

    def exec_requested(self, command: str) -> bool:
        return False

    def subsystem_requested(self, subsystem: str) -> bool:
        return False

    def session_started(self) -> None:
        self._device.counters.shells += 1
        self._task = asyncio.get_running_loop().create_task(self._run())

    def data_received(self, data: bytes, datatype: Any) -> None:
        for instruction in self._parser.feed(data):
            self._device.counters.instructions.append(instruction.wire)
            self._queue.put_nowait(instruction)

    def eof_received(self) -> bool:
        return False

    def connection_lost(self, exc: Exception | None) -> None:
        if self._task is not None:
            self._task.cancel()

    async def _run(self) -> None:
        assert self._chan is not None
        behavior = self._device.behavior
        if behavior.close_after_shell:
            self._chan.close()
            return
        if behavior.drop_after_shell:
            self._conn.abort()
            return
        for index, piece in enumerate(behavior.greeting):
            pause = behavior.greeting_gap if index else behavior.greeting_delay
            if pause:
                await asyncio.sleep(pause)
            if not self._queue.empty():
                self._device.counters.greetings_after_instructions.append(time.monotonic())
            self._chan.write(piece)
        while True:
            instruction = await self._queue.get()
            if not await self._answer(instruction):
                return

    async def _answer(self, instruction: Instruction) -> bool:
        """Answers one instruction; False once the channel is gone."""
        assert self._chan is not None
        behavior = self._device.behavior
        wire = instruction.wire
        if _matches(behavior.drop_on, wire) is not None:
            self._conn.abort()
            return False
        if _matches(behavior.close_on, wire) is not None:
            self._chan.close()
            return False
        if behavior.silent:
            return True
        if behavior.reply_delay:
            await asyncio.sleep(behavior.reply_delay)
        raw_key = _matches(behavior.raw_replies, wire)
        if raw_key is not None:
            pieces: Sequence[RawPiece] = behavior.raw_replies[raw_key]
        else:
            error_key = _matches(behavior.errors, wire)
            if error_key is not None:
                reply = f"E{behavior.errors[error_key]:02d}\r\n"
            else:
                reply = behavior.recorder.answer(instruction)
            pieces = _split(encode(reply), behavior.chunk_size, behavior.chunk_gap)
        stream = "stderr" if behavior.stderr_replies else "stdout"
        for piece in pieces:
            if isinstance(piece, (bytes, bytearray)):
                self._write(stream, bytes(piece))
            elif piece[0] == "sleep":
                await asyncio.sleep(float(piece[1]))
            else:
                self._write(piece[0], bytes(piece[1]))
        return True

    def _write(self, stream: str, data: bytes) -> None:
        assert self._chan is not None
        if self._chan.is_closing():
            return
        if stream == "stderr":
            self._chan.write_stderr(data)
        else:
            self._chan.write(data)


def _split(data: bytes, size: int | None, gap: float) -> list[RawPiece]:
    if not size or size >= len(data):
        return [data]
    pieces: list[RawPiece] = []
    for start in range(0, len(data), size):
        if start and gap:
            pieces.append(("sleep", gap))
        pieces.append(data[start : start + size])
    return pieces


def _public_line(key: asyncssh.SSHKey) -> str:
    algorithm, blob = key.export_public_key("openssh").decode().split()[:2]
    return f"{algorithm} {blob}"


class SimPool:
    """Simulated devices served from a background thread.

    >>> with SimPool(3) as pool:
    ...     toml = pool.config_toml()
    ...     pool.devices[0].behavior.reply_delay = 0.2

    ``devices`` may be a count (ids "sim-1", "sim-2", ...), a sequence of behaviors, or a
    mapping of id to behavior.
    """

    def __init__(
        self,
        devices: int | Sequence[Behavior] | dict[str, Behavior] = 1,
        *,
        id_prefix: str = "sim-",
        silent_listeners: int = 0,
    ) -> None:
        if isinstance(devices, int):
            specs = [(f"{id_prefix}{i + 1}", Behavior()) for i in range(devices)]
        elif isinstance(devices, dict):
            specs = list(devices.items())
        else:
            specs = [(f"{id_prefix}{i + 1}", b) for i, b in enumerate(devices)]
        self._loop = asyncio.new_event_loop()
        self._thread: threading.Thread | None = None
        self.devices = [SimDevice(device_id, behavior) for device_id, behavior in specs]
        self.silent_listeners = [SilentListener() for _ in range(silent_listeners)]
        #: A host key that belongs to no device, for known_hosts mismatch tests.
        self.stranger_key = _public_line(asyncssh.generate_private_key("ssh-ed25519"))

    # Lifecycle ---------------------------------------------------------------------------

    def start(self) -> SimPool:
        self._thread = threading.Thread(target=self._loop.run_forever, name="sim-pool", daemon=True)
        self._thread.start()
        self.call(self._start_all())
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        try:
            self.call(self._stop_all(), timeout=10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=10)
            self._thread = None
            self._loop.close()

    def __enter__(self) -> SimPool:
        return self.start()

    def __exit__(self, *_exc: object) -> None:
        self.stop()

    async def _start_all(self) -> None:
        for device in self.devices:
            await device.start()
        for listener in self.silent_listeners:
            await listener.start()

    async def _stop_all(self) -> None:
        for device in self.devices:
            await device.stop()
        for listener in self.silent_listeners:
            await listener.stop()

    def call(self, coroutine: Any, timeout: float = 30) -> Any:
        """Runs a coroutine on the pool's loop and waits for its result."""
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    # Access ------------------------------------------------------------------------------

    def device(self, device_id: str) -> SimDevice:
        for device in self.devices:
            if device.id == device_id:
                return device
        raise KeyError(device_id)

    def drop_connections(self, device_id: str) -> None:
        """Drops every open connection of one device, as a rebooting device would."""
        self.call(self.device(device_id).drop_connections())

    def counters_snapshot(self, device_id: str) -> dict[str, Any]:
        """A copy of one device's counters, taken on the pool's loop."""

        async def snapshot() -> dict[str, Any]:
            return dataclasses.asdict(self.device(device_id).counters)

        return self.call(snapshot())

    @staticmethod
    def wait_until(predicate: Callable[[], bool], timeout: float = 10.0) -> bool:
        """Polls `predicate` until it holds or `timeout` seconds pass; returns its last value."""
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() >= end:
                return predicate()
            time.sleep(0.01)
        return True

    # Configuration -----------------------------------------------------------------------

    def write_known_hosts(self, path: str, *, hashed: bool = False) -> str:
        """Writes a known_hosts file listing every device's host key; returns the path."""
        with open(path, "w", encoding="ascii") as out:
            for device in self.devices:
                out.write(device.known_hosts_line(hashed=hashed) + "\n")
        return path

    def config_dict(
        self,
        *,
        group_id: str | None = "all",
        known_hosts: str | None = None,
        defaults: dict[str, Any] | None = None,
    ) -> dict[str, Any]:
        """A kestravo configuration mapping for the pool (for ``Sis.from_config``).

        [defaults] carries the first device's credentials; a device whose credentials differ
        gets its own. ``defaults`` adds or overrides keys of [defaults].
        """
        first = self.devices[0].behavior if self.devices else Behavior()
        base: dict[str, Any] = {"username": first.username, "password": first.password}
        if known_hosts is not None:
            base["known_hosts"] = known_hosts
        base.update(defaults or {})
        devices = []
        for device in self.devices:
            entry: dict[str, Any] = {"id": device.id, "host": device.host, "port": device.port}
            if device.behavior.username != base.get("username"):
                entry["username"] = device.behavior.username
            if device.behavior.password != base.get("password"):
                entry["password"] = device.behavior.password
            devices.append(entry)
        config: dict[str, Any] = {"defaults": base, "device": devices}
        if group_id is not None:
            config["group"] = [{"id": group_id, "devices": [d.id for d in self.devices]}]
        return config

    def config_toml(self, **kwargs: Any) -> str:
        """The same configuration as :meth:`config_dict`, as TOML text."""
        return to_toml(self.config_dict(**kwargs))


def to_toml(config: dict[str, Any]) -> str:
    """Writes the small subset of TOML a kestravo configuration needs."""
    lines: list[str] = []
    if config.get("defaults"):
        lines.append("[defaults]")
        lines.extend(f"{key} = {_toml_value(value)}" for key, value in config["defaults"].items())
    for table in ("device", "group"):
        for entry in config.get(table, []):
            lines.append("")
            lines.append(f"[[{table}]]")
            lines.extend(f"{key} = {_toml_value(value)}" for key, value in entry.items())
    return "\n".join(lines) + "\n"


def _toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        escaped = value.replace("\\", "\\\\").replace('"', '\\"')
        return f'"{escaped}"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(item) for item in value) + "]"
    raise TypeError(f"cannot write {value!r} as TOML")
