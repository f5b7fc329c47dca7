"""pytest fixtures that run simulated recorders for the test's duration.

Installed with kestravo, this plugin is loaded by pytest on its own (entry point
``kestravo_sim``); nothing needs importing. The fixtures need asyncssh
(``pip install kestravo[sim]``) and skip the test, saying why, when it is missing.

``sim_pool``
    A running :class:`~kestravo_sim.SimPool` of three recorders, ``sim-1`` to ``sim-3``, on
    127.0.0.1, stopped when the test ends. Change a device's behaviour on the fly through
    ``sim_pool.device("sim-2").behavior`` and read what it saw with
    ``sim_pool.counters_snapshot("sim-2")``.
``sim_config``
    The path (a ``str``) of a TOML configuration for ``sim_pool``: its three devices and a
    group ``all`` of them, ready for ``kestravo.Sis.from_file``.
``make_sim_pool``
    A factory for pools of your own: ``make_sim_pool(2, id_prefix="room-")`` or
    ``make_sim_pool({"lab": Behavior(reply_delay=0.5)})``. Every pool it starts is stopped
    when the test ends.

Example::

    import kestravo

    def test_rooms_report_their_firmware(sim_config):
        with kestravo.Sis.from_file(sim_config) as sis:
            assert sis.query("all", "firmware") == {
                "sim-1": "1.12", "sim-2": "1.12", "sim-3": "1.12"}
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

import pytest

if TYPE_CHECKING:
    from .server import SimPool


@pytest.fixture
def make_sim_pool() -> Iterator[Callable[..., SimPool]]:
    """Starts simulated pools (same arguments as ``SimPool``); stops them all afterwards."""
    try:
        from .server import SimPool
    except ImportError as error:  # asyncssh is an optional extra
        pytest.skip(f"the recorder simulator needs asyncssh (pip install kestravo[sim]): {error}")
    pools: list[SimPool] = []

    def make(devices: Any = 1, **kwargs: Any) -> SimPool:
        pool = SimPool(devices, **kwargs).start()
        pools.append(pool)
        return pool

    try:
        yield make
    finally:
        for pool in pools:
            pool.stop()


@pytest.fixture
def sim_pool(make_sim_pool: Callable[..., SimPool]) -> SimPool:
    """Three simulated recorders, sim-1 to sim-3, for the test's duration."""
    return make_sim_pool(3)


@pytest.fixture
def sim_config(sim_pool: SimPool, tmp_path: Any) -> str:
    """A TOML configuration file for ``sim_pool``, with the group ``all``, whose devices' host
    keys are checked against a ``known_hosts`` file beside it."""
    sim_pool.write_known_hosts(str(tmp_path / "known_hosts"))
    path = tmp_path / "devices.toml"
    path.write_text(sim_pool.config_toml(group_id="all", known_hosts="known_hosts"),
                    encoding="utf-8")
    return str(path)
