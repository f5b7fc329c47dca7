"""Results as an aligned table for people, or as JSON for programs."""

from __future__ import annotations

import json
from collections.abc import Sequence
from typing import Any

from .calls import Result


def show_value(value: Any) -> str:
    """A reply as a table cell: text as it is, alarms as "name (level)" pairs."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return ", ".join(f"{alarm.name} ({alarm.level})" for alarm in value) or "(no alarms)"
    return str(value)


def json_value(value: Any) -> Any:
    if isinstance(value, list):
        return [{"name": alarm.name, "level": alarm.level} for alarm in value]
    return value


def table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    """Left-aligned columns, two spaces apart; the last column is never padded."""
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header) - 1)]
    lines = []
    for row in [header, *rows]:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)] + [row[-1]]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines) + "\n"


def results_table(results: Sequence[Result]) -> str:
    rows = [(r.id, show_value(r.value) if r.ok else f"error: {r.error}") for r in results]
    return table(("DEVICE", "VALUE"), rows)


def results_json(results: Sequence[Result]) -> str:
    entries = [
        {"id": r.id, "value": json_value(r.value)} if r.ok else {"id": r.id, "error": r.error}
        for r in results
    ]
    return json.dumps(entries, ensure_ascii=False, indent=2) + "\n"


def outline_table(devices: Sequence[str], groups: dict[str, list[str]]) -> str:
    rows = [("device", device, "") for device in devices]
    rows += [("group", group, ", ".join(members)) for group, members in groups.items()]
    return table(("KIND", "ID", "MEMBERS"), rows)


def outline_json(devices: Sequence[str], groups: dict[str, list[str]]) -> str:
    document = {
        "devices": [{"id": device} for device in devices],
        "groups": [{"id": group, "devices": members} for group, members in groups.items()],
    }
    return json.dumps(document, ensure_ascii=False, indent=2) + "\n"


def error_json(message: str) -> str:
    """A refusal (bad usage, configuration, name or target) for a program reading --json."""
    return json.dumps({"error": message}, ensure_ascii=False) + "\n"
