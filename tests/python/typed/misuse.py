"""Mistakes the stubs must catch: mypy reports exactly the error code on each marked line."""

from kestravo import Alarm, Sis


def mistakes(sis: Sis, alarm: Alarm) -> None:
    sis.query("lab-1", 7)  # error: arg-type
    sis.query("lab-1")  # error: call-arg
    sis.register("lab-1", "title")  # error: call-arg
    Sis.from_file(b"devices.toml")  # error: arg-type
    sis.members("all", "lab-1")  # error: call-arg
    alarm.name = "fan"  # error: misc
    sis.command("all", "start").upper()  # error: union-attr
    port: int = sis.query("lab-1", "ssh_port")  # error: assignment
    sis.reboot("lab-1")  # error: attr-defined
    print(port)


class Pool(Sis):  # error: misc
    pass
