import kestravo


def test_module_has_exactly_sis_and_alarm():
    own = {name for name in vars(kestravo) if not name.startswith("__")}
    assert own == {"Sis", "Alarm"}
    assert kestravo.__doc__ == "The `kestravo` Python extension module."
