"""The shape of the `Sis` class as Python sees it: construction, binding, docstrings."""

import gc
import inspect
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


def test_path_objects_are_refused(tmp_path):
    path = tmp_path / "devices.toml"
    path.write_text("")
    with pytest.raises(TypeError, match="'path'"):
        Sis.from_file(path)
    Sis.from_file(str(path)).close()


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


def test_module_attributes_are_only_the_two_classes():
    own = {name for name in vars(kestravo) if not name.startswith("__")}
    assert own == {"Sis", "Alarm"}
