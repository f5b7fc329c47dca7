"""A recorder simulator: SSH servers on 127.0.0.1 that answer SIS like an Extron recorder.

Used in-process by tests and the demo (:class:`SimPool`), as pytest fixtures
(:mod:`kestravo_sim.pytest_plugin`, loaded automatically once kestravo is installed), and as a
command::

    kestravo-sim --devices 3 --config devices.toml      # or: python3 -m kestravo_sim ...

The servers need asyncssh (``pip install kestravo[sim]``). It is imported on first use of a
server name, so that importing this package (pytest does, for the fixtures) works without it.
"""

from typing import Any

from .protocol import Instruction, InstructionParser, Recorder

__all__ = [
    "Behavior",
    "Counters",
    "Instruction",
    "InstructionParser",
    "Recorder",
    "SilentListener",
    "SimDevice",
    "SimPool",
    "to_toml",
]

_SERVER_NAMES = frozenset({"Behavior", "Counters", "SilentListener", "SimDevice", "SimPool", "to_toml"})


def __getattr__(name: str) -> Any:
    if name in _SERVER_NAMES:
        from . import server  # raises ImportError when asyncssh is missing

        return getattr(server, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
