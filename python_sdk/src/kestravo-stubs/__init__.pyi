# Types of the kestravo extension module. The module is a single compiled file, so its types
# ship as this stub-only package, where mypy and pyright look for them.
#
# A target is a device id or a group id, both plain str, so the checker cannot tell a device
# from a group: every call returns the union of both results. Narrow it where the target's
# kind is known, e.g. `assert isinstance(reply, dict)` for a group.

import os
from types import TracebackType
from typing import Literal, TypeAlias, final, type_check_only

_Value: TypeAlias = str | int | bool | list[Alarm]
_Path: TypeAlias = str | os.PathLike[str] | os.PathLike[bytes]

#: The installed version, as the wheel's metadata has it.
__version__: str

class UncheckedHostKeyWarning(UserWarning):
    """Issued when a session is built with devices that have no `known_hosts`: their SSH
    host keys are not checked. Silence it with the warnings filter, e.g.
    `warnings.simplefilter("ignore", kestravo.UncheckedHostKeyWarning)`."""

@final
class Alarm:
    """One active alarm, exposed to Python with `.name` and `.level` attributes."""

    @property
    def name(self) -> str: ...
    @property
    def level(self) -> str: ...

@final
class Sis:
    """A pool of Extron devices, addressable from Python by id."""

    @staticmethod
    def from_file(path: _Path) -> Sis: ...
    @staticmethod
    def from_toml(path: _Path) -> Sis: ...
    @staticmethod
    def from_config(config: object) -> Sis: ...
    def ids(self) -> list[str]: ...
    def groups(self) -> list[str]: ...
    def members(self, target: str) -> list[str]:
        """The device ids a target addresses, in call order: a group's members, or
        [device id] for a device."""
    def query(self, target: str, name: str) -> _Value | dict[str, _Value]:
        """A device's value (str, int, bool or list[Alarm]), or for a group a dict of
        member id to value. A failed group call raises RuntimeError with `values` and
        `errors` attributes (see GroupFailure)."""
    def command(self, target: str, name: str) -> str | dict[str, str]:
        """The device's acknowledgement (e.g. 'RcdrY1'), or for a group a dict of them."""
    def register(self, target: str, name: str, value: str) -> str | dict[str, str]:
        """The value as the device echoed it, or for a group a dict of the echoes."""
    def close(self) -> None: ...
    def __enter__(self) -> Sis: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> Literal[False]: ...

# A failed group call raises a plain RuntimeError (its type and message unchanged) that also
# carries what every member did. For a checker: `cast("kestravo.GroupFailure", error)` in an
# `except RuntimeError as error:` block. Only a name for type checkers: it does not exist at
# run time.

@type_check_only
class GroupFailure(RuntimeError):
    #: Member id -> value, for the members that answered.
    values: dict[str, _Value]
    #: Member id -> error message, for the members that failed.
    errors: dict[str, str]
