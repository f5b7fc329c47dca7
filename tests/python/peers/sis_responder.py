"""A minimal recorder behind OpenSSH's ForceCommand: SIS on stdin/stdout.

It prints a greeting, then answers the firmware read "Q" with "1.12", the unit-name read
ESC "CN" CR with the name given on the command line, and everything else with "E10".
Standard library only, unbuffered byte I/O: sshd runs it as an unprivileged user, possibly
with -I -S, and a client waits for every reply.
"""

import os
import sys

ESC = 0x1B
CR = 0x0D
SEPARATORS = b" \t\r\n"
ARGUMENT = b"0123456789*"


def write(text):
    data = text.encode()
    while data:
        data = data[os.write(1, data):]


def answer(instruction, name):
    if instruction == b"Q":
        return "1.12\r\n"
    if instruction == b"\x1bCN\r":
        return name + "\r\n"
    return "E10\r\n"


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "openssh-peer"
    write("(c) Copyright 2024, Extron Electronics, SMP 351\r\n")
    escape = None  # bytes of an unfinished ESC ... CR instruction
    plain = bytearray()  # argument digits of an unfinished plain instruction
    while True:
        data = os.read(0, 4096)
        if not data:
            return
        for byte in data:
            if byte == ESC:
                plain.clear()
                escape = bytearray(b"\x1b")
            elif escape is not None:
                escape.append(byte)
                if byte == CR:
                    write(answer(bytes(escape), name))
                    escape = None
            elif byte in SEPARATORS:
                plain.clear()
            elif byte in ARGUMENT:
                plain.append(byte)
            else:
                # Plain instructions have no terminator: the command letter completes them.
                plain.append(byte)
                write(answer(bytes(plain), name))
                plain.clear()


if __name__ == "__main__":
    main()
