"""Sessions whose devices have no known_hosts say so, with a warning category of their own."""

import warnings

import pytest

import kestravo
from kestravo import Sis, UncheckedHostKeyWarning


def config(*known_hosts):
    return {"defaults": {"username": "u", "password": "p"},
            "device": [{"id": f"d{i}", "host": "127.0.0.1", **({"known_hosts": kh} if kh else {})}
                       for i, kh in enumerate(known_hosts)]}


@pytest.mark.parametrize("known_hosts, message", [
    ((None,), "1 of 1 device has no `known_hosts`"),
    ((None, "/etc/ssh/ssh_known_hosts", None), "2 of 3 devices have no `known_hosts`"),
])
def test_unchecked_devices_are_counted(known_hosts, message):
    with pytest.warns(UncheckedHostKeyWarning) as caught:
        Sis.from_config(config(*known_hosts)).close()
    assert len(caught) == 1
    text = str(caught[0].message)
    assert text.startswith(message + ": their SSH host keys are not checked")
    assert "ssh-keyscan" in text and "known_hosts" in text
    assert caught[0].filename == __file__  # the line that built the session


def test_checked_or_empty_sessions_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Sis.from_config(config("/etc/ssh/ssh_known_hosts")).close()
        Sis.from_config({}).close()


def test_the_warnings_filter_decides(tmp_path):
    assert issubclass(UncheckedHostKeyWarning, UserWarning)
    assert UncheckedHostKeyWarning.__module__ == "kestravo"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kestravo.UncheckedHostKeyWarning)
        Sis.from_config(config(None)).close()
        warnings.simplefilter("error", kestravo.UncheckedHostKeyWarning)
        # As an error it stops the session from being built, before anything started.
        with pytest.raises(UncheckedHostKeyWarning):
            Sis.from_config(config(None))
        path = tmp_path / "devices.toml"
        path.write_text('[[device]]\nid = "d"\nhost = "h"\nusername = "u"\npassword = "p"\n')
        with pytest.raises(UncheckedHostKeyWarning):
            Sis.from_file(path)
