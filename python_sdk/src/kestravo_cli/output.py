"""Results as an aligned table for people, or as JSON for programs."""

from __future__ import annotations

import json
from collections.abc import Sequence
from typing import Any

from .calls import Result
from .config_outline import ConfigOutline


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


def outline_table(outline: ConfigOutline) -> str:
    rows = [("device", d.id, f"{d.host}:{d.port}" if d.host is not None else "")
            for d in outline.devices]
    rows += [("group", group, ", ".join(members) if members is not None else "")
             for group, members in outline.groups.items()]
    return table(("KIND", "ID", "DETAIL"), rows)


def outline_json(outline: ConfigOutline) -> str:
    document = {
        "devices": [{"id": d.id, "host": d.host, "port": d.port} for d in outline.devices],
        "groups": [{"id": g, "devices": members} for g, members in outline.groups.items()],
    }
    return json.dumps(document, ensure_ascii=False, indent=2) + "\n"
