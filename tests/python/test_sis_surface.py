"""The shape of the `Sis` class as Python sees it: construction, binding, docstrings."""

import gc
import inspect
import os
import weakref

import pytest

import kestravo
from kestravo import Alarm, Sis


def test_types_are_builtins_and_not_constructible():
    for cls in (Sis, Alarm):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{cls.__name__}' instances$"):
            cls()


@pytest.mark.parametrize(
    "name, signature",
    [
        ("from_file", "(path)"),
        ("from_toml", "(path)"),
        ("from_config", "(config)"),
        ("ids", "(self, /)"),
        ("groups", "(self, /)"),
        ("query", "(self, /, target, name)"),
        ("command", "(self, /, target, name)"),
        ("register", "(self, /, target, name, value)"),
        ("close", "(self, /)"),
        ("__enter__", "(self, /)"),
        ("__exit__", "(self, /, _exc_type, _exc_value, _traceback)"),
    ],
)
def test_text_signatures(name, signature):
    assert str(inspect.signature(getattr(Sis, name))) == signature


def test_docstrings():
    assert Sis.__doc__.splitlines()[0] == "A pool of Extron devices, addressable from Python by id."
    assert len([p for p in Sis.__doc__.split("\n\n")]) == 4
    assert Sis.ids.__doc__ == "The ids of every configured device."
    assert Sis.groups.__doc__ == "The ids of every configured device group."
    assert "`eager_retry_secs`" in Sis.from_file.__doc__
    assert "backwards compatibility" in Sis.from_toml.__doc__
    assert "resolve" in Sis.from_config.__doc__
    for name in ("query", "command", "register", "close", "__enter__", "__exit__"):
        assert getattr(Sis, name).__doc__, name


@pytest.fixture
def session():
    s = Sis.from_config({})
    yield s
    s.close()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.query("a"), r"Sis.query\(\) missing 1 required positional argument: 'name'"),
        (lambda s: s.register(), r"Sis.register\(\) missing 3 required positional arguments: 'target', 'name', and 'value'"),
        (lambda s: s.query(), r"Sis.query\(\) missing 2 required positional arguments: 'target' and 'name'"),
        (lambda s: s.query("a", "b", "c"), r"Sis.query\(\) takes 3 positional arguments but 4 were given"),
        (lambda s: s.ids(1), r"Sis.ids\(\) takes 1 positional argument but 2 were given"),
        (lambda s: s.query("a", name="b", x=1), r"Sis.query\(\) got an unexpected keyword argument 'x'"),
        (lambda s: s.query("a", target="b"), r"Sis.query\(\) got multiple values for argument 'target'"),
        (lambda s: s.close(now=True), r"Sis.close\(\) got an unexpected keyword argument 'now'"),
        (lambda s: s.query(b"a", "firmware"), r"argument 'target' must be str, not bytes"),
        (lambda s: s.register("a", "title", 5), r"argument 'value' must be str, not int"),
        (lambda s: Sis.from_file(), r"Sis.from_file\(\) missing 1 required positional argument: 'path'"),
        (lambda s: Sis.from_config({}, {}), r"Sis.from_config\(\) takes 1 positional argument but 2 were given"),
    ],
)
def test_binding_errors_use_the_interpreters_wording(session, call, message):
    with pytest.raises(TypeError, match=message):
        call(session)


def test_keyword_arguments_bind_by_name(session):
    with pytest.raises(ValueError, match=r"^unknown device or group 'nowhere'$"):
        session.query(name="firmware", target="nowhere")


class FsPath:
    """A path object that is not a pathlib one: anything with __fspath__ will do."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("wrap", [lambda p: p, str, lambda p: FsPath(str(p)),
                                  lambda p: FsPath(os.fsencode(p))])
def test_path_objects_are_taken_as_os_fspath_gives_them(tmp_path, wrap):
    path = tmp_path / "devices.toml"
    path.write_text('[[device]]\nid = "lab"\nhost = "h"\nusername = "u"\npassword = "p"\n')
    for constructor in (Sis.from_file, Sis.from_toml):
        with constructor(wrap(path)) as session:
            assert session.ids() == ["lab"]


@pytest.mark.parametrize("path, message", [
    (b"devices.toml", "argument 'path' must be str, not bytes"),
    (7, "argument 'path' must be str, not int"),
    (FsPath(7), "expected FsPath.__fspath__\\(\\) to return str or bytes, not int"),
])
def test_what_is_not_a_path_is_refused(path, message):
    with pytest.raises(TypeError, match=message):
        Sis.from_file(path)


def test_from_config_list_is_a_value_error():
    with pytest.raises(ValueError):
        Sis.from_config([])


def test_empty_configuration_lists_nothing(session):
    assert session.ids() == []
    assert session.groups() == []


def test_weak_references_do_not_keep_a_session_alive():
    s = Sis.from_config({})
    ref = weakref.ref(s)
    assert ref() is s
    del s
    gc.collect()
    assert ref() is None


def test_module_attributes_are_the_classes_the_warning_category_and_the_version():
    own = {name for name in vars(kestravo) if not name.startswith("__")}
    assert own == {"Sis", "Alarm", "UncheckedHostKeyWarning"}
    assert isinstance(kestravo.__version__, str) and kestravo.__version__[0].isdigit()
