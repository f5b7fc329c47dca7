"""Runs one instruction on a target and collects one result per device.

A group target is run member by member, all members at once, so that every member gets a
row of its own: its value, or its own error. (The library's group call returns either every
value or one error naming the failed members, and then the values of the others are lost.)
Each member still receives the instruction exactly once, as in a group call. Without the
group's membership (see config_outline) the group call itself is used, and a failure is one
row for the group.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

#: Threads for the members of one group. Calls release the interpreter lock while they wait,
#: so the members' exchanges overlap as in the library's own fan-out.
MAX_PARALLEL = 64


@dataclasses.dataclass(frozen=True)
class Result:
    """One row: a device (or, failing as a whole, a group) and its value or its error."""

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


def run(call: Call, target: str, members: list[str] | None) -> list[Result]:
    """Runs `call` on `target`: a device, or the group whose `members` are given, or (when
    `members` is None) whatever the library resolves `target` to."""
    if members is None:
        return _run_unknown(call, target)
    with ThreadPoolExecutor(max_workers=max(1, min(len(members), MAX_PARALLEL))) as pool:
        results = list(pool.map(lambda member: _run_device(call, member), members))
    usage = [result for result in results if isinstance(result, UsageError)]
    if usage:
        raise usage[0]
    return results  # type: ignore[return-value]


def _run_device(call: Call, device: str) -> Result | UsageError:
    try:
        return Result(device, value=call(device))
    except ValueError as error:
        return UsageError(str(error))
    except RuntimeError as error:
        return Result(device, error=str(error))


def _run_unknown(call: Call, target: str) -> list[Result]:
    try:
        reply = call(target)
    except ValueError as error:
        raise UsageError(str(error)) from None
    except RuntimeError as error:
        return [Result(target, error=str(error))]
    if isinstance(reply, dict):
        return [Result(member, value=value) for member, value in reply.items()]
    return [Result(target, value=reply)]
