"""A password given with the wrong type is reported by its type and position, never its value."""

import pytest

import kestravo

SECRET = "702544963160"


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def toml_document(value, where):
    login = f'username = "admin"\npassword = {value}\n'
    if where == "defaults":
        return f'[defaults]\n{login}\n[[device]]\nid = "a"\nhost = "127.0.0.1"\n'
    return f'[[device]]\nid = "a"\nhost = "127.0.0.1"\n{login}'


def json_document(value, where):
    login = f'"username": "admin", "password": {value}'
    if where == "defaults":
        return f'{{"defaults": {{{login}}}, "device": [{{"id": "a", "host": "127.0.0.1"}}]}}'
    return f'{{"device": [{{"id": "a", "host": "127.0.0.1", {login}}}]}}'


def yaml_document(value, where):
    login = f"username: admin\n  password: {value}\n"
    if where == "defaults":
        return f"defaults:\n  {login}device:\n  - id: a\n    host: 127.0.0.1\n"
    return f"device:\n- id: a\n  host: 127.0.0.1\n  {login}"


# (source, value as written, what the message must say). The source's position follows.
FILE_CASES = [
    ("toml", SECRET, "invalid type: integer, expected a string"),
    ("toml", f"-{SECRET}", "invalid type: integer, expected a string"),
    ("toml", f"{SECRET}.5", "invalid type: floating point, expected a string"),
    ("toml", f"[{SECRET}]", "invalid type: sequence, expected a string"),
    ("toml", f"{{ digits = {SECRET} }}", "invalid type: map, expected a string"),
    ("toml", "true", "invalid type: boolean, expected a string"),
    ("json", SECRET, "invalid type: integer, expected a string"),
    ("json", SECRET + "0" * 30, "invalid type: integer, expected a string"),
    ("json", f"{SECRET}e3", "invalid type: floating point, expected a string"),
    ("json", f'["{SECRET}"]', "invalid type: sequence, expected a string"),
    ("json", f'{{"{SECRET}": 1}}', "invalid type: map, expected a string"),
    ("json", "false", "invalid type: boolean, expected a string"),
    ("yaml", f"[{SECRET}]", "invalid type: sequence, expected a string"),
    ("yaml", f"{{k: {SECRET}}}", "invalid type: map, expected a string"),
    ("yaml", f"!vault {SECRET}", "invalid type: enum, expected a string"),
]
DOCUMENTS = {"toml": toml_document, "json": json_document, "yaml": yaml_document}


@pytest.mark.parametrize("where", ["defaults", "device"])
@pytest.mark.parametrize("extension, value, wording", FILE_CASES)
def test_files_name_the_type_and_place_of_a_wrong_password(tmp_path, extension, value, wording, where):
    path = write(tmp_path, f"devices.{extension}", DOCUMENTS[extension](value, where))
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_file(path)
    message = str(raised.value)
    assert message.startswith(f"parsing devices file: {wording} at line ")
    assert SECRET[:6] not in message


# Syntax errors inside the password's value: the readers quote what they were reading.
SYNTAX_CASES = [
    ("toml", SECRET * 3, "Error while parsing decimal integer: the value is not representable in 64 bits"),
    ("toml", f"{{ username = 'u', password = {SECRET * 3} }}",
     "Error while parsing decimal integer: the value is not representable in 64 bits"),
    ("json", f'"{SECRET}\\q"', "invalid string: forbidden character after backslash"),
    ("json", f'"{SECRET}', "invalid string: missing closing quote"),
    ("json", f'[1, {{"k": "{SECRET}\\u12"}}]', "invalid string: '\\u' must be followed by 4 hex digits"),
]


@pytest.mark.parametrize("extension, value, wording", SYNTAX_CASES)
def test_syntax_errors_inside_a_password_do_not_quote_it(tmp_path, extension, value, wording):
    path = write(tmp_path, f"devices.{extension}", DOCUMENTS[extension](value, "device"))
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_file(path)
    message = str(raised.value)
    if extension == "json":
        wording = "syntax error while parsing value - " + wording
    assert message.startswith(f"parsing devices file: {wording} at line ")
    assert SECRET[:6] not in message


@pytest.mark.parametrize("name, text, quoted", [
    ("devices.json", '{"device": [{"id": "a", "host": "h\\q"}]}', "; last read: '\"h\\q' at line 1"),
    ("devices.toml", f"[defaults]\nport = {SECRET * 3}\n", f"'{SECRET * 3}' is not representable"),
])
def test_syntax_errors_elsewhere_still_quote_what_was_read(tmp_path, name, text, quoted):
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_file(write(tmp_path, name, text))
    assert quoted in str(raised.value)


class Secretive:
    def __str__(self):
        return SECRET


MAPPING_CASES = [
    (int(SECRET), "invalid type: integer, expected a string"),
    (-int(SECRET) * 10**30, "invalid type: integer, expected a string"),
    (float(SECRET), "invalid type: floating point, expected a string"),
    (True, "invalid type: boolean, expected a string"),
    ([SECRET], "invalid type: sequence, expected a string"),
    ((int(SECRET),), "invalid type: sequence, expected a string"),
    ({SECRET: SECRET}, "invalid type: map, expected a string"),
    (SECRET.encode(), "unsupported type bytes"),
    (Secretive(), "unsupported type Secretive"),
]


@pytest.mark.parametrize("where", ["defaults", "device"])
@pytest.mark.parametrize("value, message", MAPPING_CASES)
def test_mappings_name_the_type_of_a_wrong_password(value, message, where):
    device = {"id": "a", "host": "127.0.0.1", "username": "admin"}
    config = {"device": [device]}
    if where == "defaults":
        config["defaults"] = {"password": value}
    else:
        device["password"] = value
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_config(config)
    assert str(raised.value) == message
    assert SECRET[:6] not in str(raised.value)


def test_other_keys_still_show_their_value():
    with pytest.raises(ValueError, match="invalid type: integer `702544963160`, expected a string"):
        kestravo.Sis.from_config({"device": [{"id": "a", "host": int(SECRET)}]})
