"""A recorder simulator: SSH servers on 127.0.0.1 that answer SIS like an Extron recorder.

Used in-process by tests and the demo (:class:`SimPool`), as pytest fixtures
(:mod:`kestravo_sim.pytest_plugin`, loaded automatically once kestravo is installed), and as a
command::

    kestravo-sim --devices 3 --config devices.toml      # or: python3 -m kestravo_sim ...

It needs asyncssh: ``pip install kestravo[sim]``.
"""

from .protocol import Instruction, InstructionParser, Recorder
from .server import Behavior, Counters, SilentListener, SimDevice, SimPool, to_toml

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
