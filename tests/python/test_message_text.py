"""Every message reaches Python as valid text: bytes that are not UTF-8 are shown escaped, and
the error stays the configuration's ValueError."""

import os

import pytest

import kestravo


# Documents whose error quotes a token that stops in the middle of a character: the message
# carries the lone lead byte, shown as \xNN.
BROKEN_QUOTES = [
    ("json", '{"device": tr\u20ac}', "\\xe2"),
    ("json", '{"device": [{"id": "a", "host": n\u00e9}]}', "\\xc3"),
    ("yaml", 'device:\n- id: "\\\u00e9"\n', "\\xc3"),
]


@pytest.mark.parametrize("extension, text, escaped", BROKEN_QUOTES)
def test_quoted_fragments_of_characters_are_escaped(tmp_path, extension, text, escaped):
    path = tmp_path / f"devices.{extension}"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_file(str(path))
    message = str(raised.value)
    assert message.startswith("parsing devices file: ")
    assert escaped in message
    message.encode("utf-8")  # a str with lone surrogates would fail here


def test_a_file_name_that_is_not_utf8_still_names_its_file(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/hall-\xcc.toml"
    with open(raw, "w", encoding="utf-8") as file:
        file.write('[[device]]\nid = "a"\nhost = "127.0.0.1"\nusername = "u"\npassword = "p"\n')
    session = kestravo.Sis.from_file(os.fsdecode(raw))
    try:
        assert session.ids() == ["a"]
    finally:
        session.close()


@pytest.mark.parametrize("name, message", [
    (b"devices.\xcc", "unsupported config file extension ``"),
    (b"devices.t\xcc", "unsupported config file extension ``"),
    (b"devices.conf", "unsupported config file extension `conf`"),
])
def test_extensions_that_are_not_utf8_count_as_empty(tmp_path, name, message):
    raw = os.fsencode(str(tmp_path)) + b"/" + name
    with open(raw, "w", encoding="utf-8") as file:
        file.write("")
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_file(os.fsdecode(raw))
    assert str(raised.value) == message


def test_a_missing_file_with_a_name_that_is_not_utf8_reports_the_read(tmp_path):
    missing = os.fsdecode(os.fsencode(str(tmp_path)) + b"/gone-\xcc.json")
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_file(missing)
    assert str(raised.value) == "reading devices file: No such file or directory (os error 2)"
