"""The recorder's side of SIS, without any I/O: splitting what a client sends into
instructions, and answering them from a small model of the device's state."""

from __future__ import annotations

import dataclasses

ESC = 0x1B
CR = 0x0D

#: Bytes skipped between instructions.
_SEPARATORS = frozenset(b" \t\r\n")
#: What a plain instruction's argument may hold before its command letter ("39I", "1*2!").
_ARGUMENT = frozenset(b"0123456789*")


@dataclasses.dataclass(frozen=True)
class Instruction:
    """One complete instruction as it came over the wire.

    ``wire`` is the exact text (ESC and CR included for escape instructions), decoded as
    UTF-8 with undecodable bytes kept as surrogates, so it round-trips to the bytes sent.
    ``body`` is what lies between ESC and CR, or the plain instruction itself.
    """

    wire: str
    body: str
    escaped: bool


class InstructionParser:
    """Splits the byte stream a client sends into complete instructions.

    Two shapes arrive, and neither relies on anything that follows it:

    * escape instructions, ESC ... CR: complete at the CR. An ESC inside one starts a new
      instruction and the unfinished one is dropped, as the device does.
    * plain instructions: an optional argument of digits and "*" followed by one command
      character ("Q", "N", "1I", "39I"). They have no terminator, so the command character
      completes them the moment it arrives; waiting for a CR would hang a client that (like
      the real device's clients) sends none.

    Outside an escape instruction CR, LF, space and tab separate instructions and are
    otherwise ignored (they also discard a dangling argument). Bytes may arrive split
    anywhere, including inside a multi-byte UTF-8 character of a register value.
    """

    def __init__(self) -> None:
        self._escape: bytearray | None = None
        self._plain = bytearray()

    def feed(self, data: bytes) -> list[Instruction]:
        done: list[Instruction] = []
        for byte in data:
            if byte == ESC:
                self._plain.clear()
                self._escape = bytearray()
            elif self._escape is not None:
                if byte == CR:
                    body = bytes(self._escape)
                    self._escape = None
                    done.append(_instruction(b"\x1b" + body + b"\r", body, escaped=True))
                else:
                    self._escape.append(byte)
            elif byte in _SEPARATORS:
                self._plain.clear()
            elif byte in _ARGUMENT:
                self._plain.append(byte)
            else:
                self._plain.append(byte)
                body = bytes(self._plain)
                self._plain.clear()
                done.append(_instruction(body, body, escaped=False))
        return done


def _instruction(wire: bytes, body: bytes, *, escaped: bool) -> Instruction:
    return Instruction(
        wire.decode("utf-8", "surrogateescape"), body.decode("utf-8", "surrogateescape"), escaped
    )


def encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


# Metadata register numbers that only reads know about still hold a value.
_DEFAULT_REGISTERS = {
    0: "Media Services",  # contributor
    1: "Main campus",  # coverage
    2: "Dr. Ada Example",  # presenter
    3: "2024-09-02",  # date
    4: "Weekly lecture",  # description
    5: "video/mp4",  # format
    6: "rec-0001",  # identifier
    7: "en",  # language
    8: "Example University",  # publisher
    9: "",  # relation
    10: "All rights reserved",  # rights
    11: "Lecture hall",  # source
    12: "Physics",  # subject
    13: "Introduction to Optics",  # title
    14: "Lecture",  # type
    15: "",  # system name, filled per device
    16: "PHY-101",  # course
}


@dataclasses.dataclass
class Recorder:
    """A recorder's answers. Register writes are remembered and read back."""

    unit_name: str = "SMP-351"
    firmware: str = "1.12"
    model_name: str = "SMP 351"
    model_description: str = "Streaming Media Processor"
    part_number: str = "60-1324-01"
    mac_address: str = "00-05-A6-0B-12-FF"
    running_state: int = 0
    alarms: list[tuple[str, str]] = dataclasses.field(
        default_factory=lambda: [("fan", "warning"), ("temp", "critical")]
    )
    registers: dict[int, str] = dataclasses.field(default_factory=lambda: dict(_DEFAULT_REGISTERS))

    def __post_init__(self) -> None:
        if not self.registers.get(15):
            self.registers[15] = self.unit_name

    def answer(self, instruction: Instruction) -> str:
        """The reply to one instruction, CR LF included; "E10" for anything unknown."""
        value = self._value(instruction)
        return ("E10" if value is None else value) + "\r\n"

    def _value(self, instruction: Instruction) -> str | None:
        body = instruction.body
        if not instruction.escaped:
            return self._plain_reads().get(body)
        if body.endswith("RCDR"):
            return self._recorder(body[: -len("RCDR")])
        return self._escape_reads().get(body)

    def _plain_reads(self) -> dict[str, str]:
        alarms = "*".join(f"<name:{name},level:{level}>" for name, level in self.alarms)
        return {
            "Q": self.firmware,
            "1I": self.model_name,
            "2I": self.model_description,
            "39I": alarms,
            "N": self.part_number,
        }

    def _escape_reads(self) -> dict[str, str]:
        reads = {
            "CN": self.unit_name,
            "MT": "23",
            "BPMAP": "22023",
            "MH": "80",
            "APMAP": "161",
            "SPMAP": "443",
            "LSNMP": "Room 101",
            "CSNMP": "av-support@example.edu",
            "XSNMP": "private",
            "PSNMP": "public",
            "ESNMP": "1",
            "DH": "0",
            "TZON": "UTC",
            "CH": self.mac_address,
            "0TC": "300",
            "1TC": "600",
        }
        for stream in (1, 2, 3):
            reads[f"N{stream}STRC"] = f"{self.unit_name} stream {stream}"
            reads[f"{stream}STRC"] = "1" if stream == 1 else "0"
            reads[f"S1*{stream}RTMP"] = "1" if stream == 1 else "0"
            reads[f"S2*{stream}RTMP"] = "0"
        return reads

    def _recorder(self, code: str) -> str | None:
        if code == "Y":
            return str(self.running_state)
        if code in ("Y0", "Y1", "Y2"):
            self.running_state = int(code[1])
            return "Rcdr" + code
        if not code.startswith("M"):
            return None
        number, star, value = code[1:].partition("*")
        if not number.isdigit() or str(int(number)) != number or int(number) not in self.registers:
            return None
        register = int(number)
        if not star:
            return self.registers[register]
        if register in (3, 6):  # date and identifier are read-only
            return None
        self.registers[register] = value
        return f"RcdrM{register}*{value}"
