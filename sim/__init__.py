"""A recorder simulator: SSH servers on 127.0.0.1 that answer SIS like an Extron recorder.

Used in-process by the tests and the demo (:class:`SimPool`), and as a command::

    python3 -m sim --devices 3 --config devices.toml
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
