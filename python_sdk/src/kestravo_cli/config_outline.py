"""What the command line shows of a configuration file that the library has already accepted:
its devices (id, host, port) and its groups with their members, in configuration order.

The library does not expose group membership, so the file is read a second time here. Only
the outline is taken; every check and every message stays the library's (`Sis.from_file`).
"""

from __future__ import annotations

import dataclasses
import json
import tomllib
from typing import Any

#: The port a device gets when neither it nor [defaults] sets one.
DEFAULT_PORT = 22023


@dataclasses.dataclass(frozen=True)
class DeviceOutline:
    id: str
    #: None when only the id is known (see ids_only).
    host: str | None = None
    port: int | None = None


@dataclasses.dataclass(frozen=True)
class ConfigOutline:
    devices: list[DeviceOutline]
    #: Group id -> member ids as written (a repeated member stays repeated), or None when
    #: the members are not known (see ids_only).
    groups: dict[str, list[str] | None]


def ids_only(device_ids: list[str], group_ids: list[str]) -> ConfigOutline:
    """The outline the session itself can give: ids, no hosts, no members."""
    return ConfigOutline([DeviceOutline(i) for i in device_ids], {g: None for g in group_ids})


def read_outline(path: str) -> ConfigOutline | None:
    """The outline of the file at `path`, or None when it cannot be read here (a YAML file
    without PyYAML installed, or a shape this reader does not follow)."""
    try:
        document = _parse(path)
        return _outline(document) if document is not None else None
    except (OSError, ValueError, TypeError, AttributeError, KeyError):
        return None


def _parse(path: str) -> Any:
    extension = path.rpartition(".")[2] if "." in path.rpartition("/")[2] else ""
    with open(path, "rb") as source:
        data = source.read()
    if extension == "toml":
        return tomllib.loads(data.decode("utf-8"))
    if extension == "json":
        return json.loads(data)
    if extension in ("yaml", "yml"):
        try:
            import yaml
        except ImportError:
            return None
        return yaml.safe_load(data)
    return None


def _outline(document: Any) -> ConfigOutline | None:
    if not isinstance(document, dict):
        return None
    defaults = document.get("defaults") or {}
    default_port = defaults.get("port")
    devices = []
    for entry in document.get("device") or document.get("devices") or []:
        port = entry.get("port")
        if port is None:
            port = default_port if default_port is not None else DEFAULT_PORT
        devices.append(DeviceOutline(entry["id"], entry["host"], port))
    groups: dict[str, list[str] | None] = {
        entry["id"]: list(entry["devices"])
        for entry in document.get("group") or document.get("groups") or []
    }
    # YAML 1.1 readers turn some bare words into booleans or numbers; the library reads
    # them as text. Trust no outline whose ids are not all text.
    ids = [device.id for device in devices] + list(groups)
    ids += [member for members in groups.values() for member in members or []]
    if not all(isinstance(name, str) for name in ids):
        return None
    return ConfigOutline(devices, groups)
