"""Drives a simulated pool of three recorders through kestravo.

Starts the recorder simulator on 127.0.0.1, writes a configuration file for it, builds a
session from that file and runs a short lecture: read each recorder's state, start recording
on the whole room group, set the title, stop, and read the alarms.
"""

import logging
import os
import sys
import tempfile

import kestravo

try:
    from kestravo_sim import SimPool  # installed with kestravo[sim]
except ImportError:  # run from a checkout where only the extension module is installed
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "python_sdk", "src"))
    from kestravo_sim import SimPool


def show(label, value):
    print(f"  {label:<38} {value!r}")


def main():
    logging.basicConfig(level=logging.WARNING, format="log: %(levelname)s %(name)s: %(message)s")
    with SimPool(3, id_prefix="room-") as pool, tempfile.TemporaryDirectory() as workdir:
        config_path = os.path.join(workdir, "devices.toml")
        with open(config_path, "w", encoding="utf-8") as config:
            config.write(pool.config_toml(group_id="all-rooms"))
        print(f"simulated recorders on 127.0.0.1 ports {[d.port for d in pool.devices]}")
        print(f"configuration {config_path}:\n")
        print("    " + open(config_path, encoding="utf-8").read().replace("\n", "\n    "))

        with kestravo.Sis.from_file(config_path) as sis:
            print(f"devices {sorted(sis.ids())}, groups {sis.groups()}\n")
            print("one device:")
            show('query("room-1", "firmware")', sis.query("room-1", "firmware"))
            show('query("room-1", "model_name")', sis.query("room-1", "model_name"))
            show('query("room-1", "ssh_port")', sis.query("room-1", "ssh_port"))
            show('query("room-1", "mac_address")', sis.query("room-1", "mac_address"))
            alarms = sis.query("room-1", "active_alarms")
            show('query("room-1", "active_alarms")', alarms)
            print("\nthe whole group at once:")
            show('query("all-rooms", "running_state")', sis.query("all-rooms", "running_state"))
            show('command("all-rooms", "start")', sis.command("all-rooms", "start"))
            show('register("all-rooms", "title", ...)',
                 sis.register("all-rooms", "title", "Optics, lecture 3"))
            show('query("all-rooms", "running_state")', sis.query("all-rooms", "running_state"))
            show('query("room-2", "title")', sis.query("room-2", "title"))
            show('command("all-rooms", "stop")', sis.command("all-rooms", "stop"))
            print("\nfailures are exceptions with fixed messages:")
            for call in (lambda: sis.query("room-9", "firmware"),
                         lambda: sis.query("room-1", "frimware"),
                         lambda: sis.command("room-1", "rewind")):
                try:
                    call()
                except (ValueError, RuntimeError) as error:
                    print(f"  {type(error).__name__}: {error}")
            connections = {d.id: pool.counters_snapshot(d.id)["connections"] for d in pool.devices}
            print(f"\nSSH connections opened per recorder: {connections}")
        print("session closed")


if __name__ == "__main__":
    main()
