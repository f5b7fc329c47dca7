"""The `Alarm` class and the Python values of replies, end to end through simulated recorders."""

import pytest

from kestravo import Alarm, Sis


def test_alarm_cannot_be_created_from_python():
    for args in [(), ("fan", "warning")]:
        with pytest.raises(TypeError, match=r"^cannot create 'builtins.Alarm' instances$"):
            Alarm(*args)


def test_alarm_type_is_a_builtins_class_without_own_comparison():
    assert Alarm.__module__ == "builtins"
    assert Alarm.__qualname__ == "Alarm"
    assert Alarm.__doc__ == (
        "One active alarm, exposed to Python with `.name` and `.level` attributes."
    )
    assert Alarm.__eq__ is object.__eq__
    assert Alarm.__hash__ is object.__hash__
    assert Alarm.__dictoffset__ == 0


# --- through a session --------------------------------------------------------------------


@pytest.fixture
def recorders():
    """Starts simulated recorders; call it with one alarm list per device."""
    # The servers' module: importing it needs asyncssh, which the package itself does not.
    sim = pytest.importorskip(
        "kestravo_sim.server", reason="the recorder simulator (asyncssh) is not importable"
    )
    pools = []

    def start(*alarm_lists):
        behaviors = [
            sim.Behavior(recorder=sim.Recorder(alarms=list(alarms))) for alarms in alarm_lists
        ]
        pool = sim.SimPool(behaviors).start()
        pools.append(pool)
        session = Sis.from_config(pool.config_dict(group_id="all"))
        pools.append(session)
        return session

    yield start
    for owner in reversed(pools):
        owner.close() if isinstance(owner, Sis) else owner.stop()


@pytest.mark.parametrize(
    "alarms",
    [
        [],
        [("fan", "warning")],
        [("fan", "warning"), ("temp", "critical")],
        [("", "")],
        [(" Fan Stall ", "MAJOR ")],
    ],
    ids=["none", "one", "two in order", "empty texts", "texts kept as sent"],
)
def test_active_alarms_become_a_list_of_alarm_objects(recorders, alarms):
    session = recorders(alarms)
    value = session.query("sim-1", "active_alarms")
    assert type(value) is list
    assert all(type(alarm) is Alarm for alarm in value)
    assert [(alarm.name, alarm.level) for alarm in value] == alarms


@pytest.mark.parametrize(
    ("name", "level", "shown"),
    [
        ("fan", "warning", 'Alarm(name="fan", level="warning")'),
        ('say "hi"', "it's", 'Alarm(name="say \\"hi\\"", level="it\'s")'),
        ("back\\slash", "tab\there", r'Alarm(name="back\\slash", level="tab\there")'),
        ("line\nbreak", "caf\u00e9", 'Alarm(name="line\\nbreak", level="caf\u00e9")'),
        ("e\u0301", "\x1b", r'Alarm(name="e\u{301}", level="\u{1b}")'),
    ],
)
def test_repr_shows_each_text_in_quoted_form(recorders, name, level, shown):
    session = recorders([(name, level)])
    (alarm,) = session.query("sim-1", "ACTIVE_ALARMS")
    assert (alarm.name, alarm.level) == (name, level)
    assert repr(alarm) == shown
    assert str(alarm) == shown


def test_alarm_attributes_are_read_only_and_fresh_on_each_read(recorders):
    session = recorders([("fan stall", "warning")])
    (alarm,) = session.query("sim-1", "active_alarms")
    assert alarm.name == "fan stall"
    assert alarm.name is not alarm.name
    for attribute in ("name", "level", "other"):
        with pytest.raises(AttributeError):
            setattr(alarm, attribute, "x")
    assert (alarm.name, alarm.level) == ("fan stall", "warning")
    assert not hasattr(alarm, "__dict__")


def test_alarms_with_equal_texts_are_distinct_objects(recorders):
    session = recorders([("fan", "warning")])
    (first,) = session.query("sim-1", "active_alarms")
    (second,) = session.query("sim-1", "active_alarms")
    assert first != second
    assert first == first
    assert len({first, second}) == 2


def test_group_query_converts_each_member(recorders):
    session = recorders([("fan", "warning")], [])
    replies = session.query("all", "active_alarms")
    assert list(replies) == ["sim-1", "sim-2"]
    assert [repr(alarm) for alarm in replies["sim-1"]] == ['Alarm(name="fan", level="warning")']
    assert replies["sim-2"] == []
