"""Argument parsing and the four subcommands of `kestravo`."""

from __future__ import annotations

import argparse
import logging
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING

from . import output
from .calls import Result, UsageError, run
from .config_outline import ConfigOutline, ids_only, read_outline

if TYPE_CHECKING:
    import kestravo

#: Exit statuses.
EVERY_DEVICE_ANSWERED = 0
SOME_DEVICE_FAILED = 1
BAD_USAGE = 2  # also what argparse exits with

DESCRIPTION = """\
Run one instruction on a recorder or a group of recorders, as configured in CONFIG (a .toml,
.json, .yaml or .yml file of kestravo's configuration). TARGET is a device id or a group id;
a group is shown one row per member.

exit status: 0 every device answered, 1 a device failed, 2 bad usage or configuration"""


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--json", action="store_true",
                        help="print JSON instead of a table")
    common.add_argument("--verbose", "-v", action="store_true",
                        help="show the library's log records (connections, every byte sent "
                             "and received) on standard error")
    parser = argparse.ArgumentParser(
        prog="kestravo", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")

    def add(name: str, summary: str, *positionals: tuple[str, str]) -> None:
        sub = commands.add_parser(name, parents=[common], help=summary, description=summary)
        sub.add_argument("config", metavar="CONFIG", help="configuration file")
        for metavar, text in positionals:
            sub.add_argument(metavar.lower(), metavar=metavar, help=text)

    target = ("TARGET", "device id or group id")
    add("query", "Read a built-in field (firmware, running_state, active_alarms, ...).",
        target, ("NAME", "field name, e.g. firmware"))
    add("command", "Run a recorder command (start, stop or pause).",
        target, ("NAME", "start, stop or pause"))
    add("register", "Write a metadata register (title, presenter, course, ...).",
        target, ("NAME", "register name, e.g. title"), ("VALUE", "the text to write"))
    add("check", "Load and check the configuration; list its devices and groups.")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.verbose:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
        library = logging.getLogger("kestravo_core")
        library.addHandler(handler)
        library.setLevel(logging.DEBUG)  # before the first call: the level is read once

    import kestravo

    try:
        sis = kestravo.Sis.from_file(args.config)
    except ValueError as error:
        return _usage_error(str(error))
    with sis:
        outline = read_outline(args.config) or ids_only(sorted(sis.ids()), sorted(sis.groups()))
        if args.subcommand == "check":
            sys.stdout.write(output.outline_json(outline) if args.json
                             else output.outline_table(outline))
            return EVERY_DEVICE_ANSWERED
        try:
            results = _run(sis, args, outline)
        except UsageError as error:
            return _usage_error(str(error))
    sys.stdout.write(output.results_json(results) if args.json
                     else output.results_table(results))
    return EVERY_DEVICE_ANSWERED if all(r.ok for r in results) else SOME_DEVICE_FAILED


def _run(sis: kestravo.Sis, args: argparse.Namespace, outline: ConfigOutline) -> list[Result]:
    def call(target: str) -> object:
        if args.subcommand == "query":
            return sis.query(target, args.name)
        if args.subcommand == "command":
            return sis.command(target, args.name)
        return sis.register(target, args.name, args.value)

    members = outline.groups.get(args.target) if args.target in outline.groups else None
    return run(call, args.target, members)


def _usage_error(message: str) -> int:
    print(f"kestravo: {message}", file=sys.stderr)
    return BAD_USAGE
