"""Argument parsing and the four subcommands of `kestravo`."""

from __future__ import annotations

import argparse
import logging
import sys
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, NoReturn

from . import output
from .calls import Result, UsageError, run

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

#: How --verbose shows a record: the device it concerns, when it concerns one.
VERBOSE_FORMAT = "%(levelname)s [%(device_id)s] %(name)s: %(message)s"


class _Parser(argparse.ArgumentParser):
    """argparse, except that under --json a usage error is a JSON document too."""

    json_errors = False

    def error(self, message: str) -> NoReturn:
        if self.json_errors:
            sys.stdout.write(output.error_json(f"{self.prog}: {message}"))
            self.exit(BAD_USAGE)
        super().error(message)


def _options(parser: argparse.ArgumentParser, default: object) -> None:
    parser.add_argument("--json", action="store_true", default=default,
                        help="print JSON instead of a table (errors too)")
    parser.add_argument("--verbose", "-v", action="store_true", default=default,
                        help="show the library's log records (connections, every byte sent "
                             "and received), each with its device, on standard error")


def build_parser(json_errors: bool = False) -> argparse.ArgumentParser:
    # The options are taken before the subcommand and after it. After it they default to
    # "not given", so that they do not undo what was given before it.
    common = _Parser(add_help=False)
    _options(common, argparse.SUPPRESS)
    parser = _Parser(prog="kestravo", description=DESCRIPTION,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.json_errors = json_errors
    _options(parser, False)
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    commands = parser.add_subparsers(dest="subcommand", metavar="SUBCOMMAND",
                                     parser_class=_Parser)

    def add(name: str, summary: str, *positionals: tuple[str, str]) -> None:
        sub = commands.add_parser(name, parents=[common], help=summary, description=summary)
        sub.json_errors = json_errors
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


def _wants_json(argv: Sequence[str]) -> bool:
    words = list(argv)
    return "--json" in (words[:words.index("--")] if "--" in words else words)


def main(argv: Sequence[str] | None = None) -> int:
    words = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser(json_errors=_wants_json(words))
    args = parser.parse_args(words)
    if args.version:
        import kestravo

        print(f"kestravo {kestravo.__version__}")
        return EVERY_DEVICE_ANSWERED
    if args.subcommand is None:
        parser.error("the following arguments are required: SUBCOMMAND")
    if args.verbose:
        handler = logging.StreamHandler(sys.stderr)
        # Records that concern no device (none do today) show "-".
        handler.setFormatter(logging.Formatter(VERBOSE_FORMAT, defaults={"device_id": "-"}))
        library = logging.getLogger("kestravo_core")
        library.addHandler(handler)
        library.setLevel(logging.DEBUG)  # before the first call: the level is read once

    # A warning (host keys not checked) reads as the command's own line, not as a source line
    # of this file; the warnings filter (-W, PYTHONWARNINGS) still decides whether it shows.
    warnings.formatwarning = _format_warning

    import kestravo

    def refuse(message: str) -> int:
        if args.json:
            sys.stdout.write(output.error_json(message))
        else:
            print(f"kestravo: {message}", file=sys.stderr)
        return BAD_USAGE

    try:
        sis = kestravo.Sis.from_file(args.config)
    except ValueError as error:
        return refuse(str(error))
    with sis:
        devices = sis.ids()
        if args.subcommand == "check":
            if not devices:
                return refuse(f"{args.config} configures no device")
            groups = {group: sis.members(group) for group in sis.groups()}
            sys.stdout.write(output.outline_json(devices, groups) if args.json
                             else output.outline_table(devices, groups))
            return EVERY_DEVICE_ANSWERED
        try:
            results = _run(sis, args)
        except UsageError as error:
            return refuse(str(error))
    sys.stdout.write(output.results_json(results) if args.json
                     else output.results_table(results))
    return EVERY_DEVICE_ANSWERED if all(r.ok for r in results) else SOME_DEVICE_FAILED


def _format_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                    line: str | None = None) -> str:
    return f"kestravo: warning: {message}\n"


def _run(sis: kestravo.Sis, args: argparse.Namespace) -> list[Result]:
    def call(target: str) -> object:
        if args.subcommand == "query":
            return sis.query(target, args.name)
        if args.subcommand == "command":
            return sis.command(target, args.name)
        return sis.register(target, args.name, args.value)

    try:
        members = sis.members(args.target)
    except ValueError:
        members = [args.target]  # the call itself reports the unknown target, after the name
    return run(call, args.target, members)
