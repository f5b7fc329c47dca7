"""The `kestravo` command: one instruction against a device or a group from the shell.

    kestravo query CONFIG TARGET NAME
    kestravo command CONFIG TARGET NAME
    kestravo register CONFIG TARGET NAME VALUE
    kestravo check CONFIG
    kestravo --version

`--json` and `--verbose` go anywhere on the line. Exit status: 0 when every device answered,
1 when any device failed, 2 for bad usage or a configuration (or name, or target) the library
rejects.
"""

from .main import main

__all__ = ["main"]
