"""Runs one instruction on a target and collects one result per device.

A group is called once, as the library calls it: every member receives the instruction at
once and exactly once. When some member fails, the library's `RuntimeError` still carries
every member's outcome (`values` of those that answered, `errors` of those that did not), so
each member gets a row of its own, in the group's member order (`Sis.members`).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from typing import Any


@dataclasses.dataclass(frozen=True)
class Result:
    """One row: a device and its value or its error."""

    id: str
    value: Any = None
    error: str | None = None

    @property
    def ok(self) -> bool:
        return self.error is None


class UsageError(Exception):
    """The library rejected the name, the target or the value: nothing was sent."""


#: A call of the session: (target) -> reply. Built by the caller with the name (and value).
Call = Callable[[str], Any]


def run(call: Call, target: str, members: list[str]) -> list[Result]:
    """Runs `call` on `target`, which addresses the devices `members` (in order; a device's
    members are itself). A group gets one row per distinct member."""
    is_group = members != [target]
    try:
        reply = call(target)
    except ValueError as error:
        raise UsageError(str(error)) from None
    except RuntimeError as error:
        values = getattr(error, "values", None)
        errors = getattr(error, "errors", None)
        if not is_group or values is None or errors is None:
            return [Result(target, error=str(error))]
        return [Result(member, value=values[member]) if member in values
                else Result(member, error=errors.get(member, str(error)))
                for member in dict.fromkeys(members)]
    if is_group and isinstance(reply, dict):
        return [Result(member, value=reply[member]) for member in dict.fromkeys(members)]
    return [Result(target, value=reply)]
