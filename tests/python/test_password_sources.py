"""Passwords outside the configuration (`password_env`, `password_file`) and paths relative to
the configuration file, as a scheduled job meets them: a bare environment, started in /."""

import os
import subprocess
import sys

import pytest

from conftest import PYTHON_SOURCES
from kestravo_sim import to_toml


@pytest.fixture
def pool(make_pool):
    return make_pool(2)


def write_config(pool, folder, **defaults):
    """The pool's configuration without its password, and its host keys beside it."""
    config = pool.config_dict(known_hosts="known_hosts", defaults=defaults)
    del config["defaults"]["password"]
    pool.write_known_hosts(str(folder / "known_hosts"))
    path = folder / "devices.toml"
    path.write_text(to_toml(config))
    return path


def cron(*argv, env=None):
    """Runs the command as cron would: an empty environment but for what it sets, in /."""
    bare = {"PYTHONPATH": PYTHON_SOURCES, **(env or {})}
    # A sanitizer build needs its runtimes preloaded in every interpreter: part of the test
    # run's set-up, not of the job's environment.
    bare.update({name: os.environ[name] for name in ("LD_PRELOAD", "ASAN_OPTIONS")
                 if name in os.environ})
    return subprocess.run([sys.executable, *argv], cwd="/", env=bare, capture_output=True,
                          text=True, timeout=120)


def test_password_from_the_environment_from_cron(pool, tmp_path):
    path = write_config(pool, tmp_path, password_env="ROOMS_PASSWORD")
    done = cron("-m", "kestravo_cli", "query", str(path), "all", "firmware",
                env={"ROOMS_PASSWORD": "extron"})
    assert (done.returncode, done.stdout) == (0, "DEVICE  VALUE\nsim-1   1.12\nsim-2   1.12\n")
    # Host keys were checked (the relative known_hosts was found), so nothing warns.
    assert done.stderr == ""
    missing = cron("-m", "kestravo_cli", "query", str(path), "all", "firmware")
    assert missing.returncode == 2
    assert missing.stderr == ("kestravo: device `sim-1`: `password_env` names the environment "
                              "variable `ROOMS_PASSWORD`, which is not set\n")


def test_password_from_a_private_file_beside_the_configuration(pool, tmp_path):
    secret = tmp_path / "password"
    secret.write_text("extron\n")
    secret.chmod(0o600)
    path = write_config(pool, tmp_path, password_file="password")
    done = cron("-m", "kestravo_cli", "query", str(path), "sim-2", "firmware")
    assert (done.returncode, done.stdout, done.stderr) == (0, "DEVICE  VALUE\nsim-2   1.12\n", "")
    secret.chmod(0o644)
    refused = cron("-m", "kestravo_cli", "check", str(path))
    assert refused.returncode == 2
    assert refused.stderr == (
        f"kestravo: device `sim-1`: `password_file` `{secret}` is open to other users "
        f"(permissions 0644); make it private: chmod 600 {secret}\n")


def test_no_password_source_is_ever_echoed(pool, tmp_path, make_session):
    os.environ["KESTRAVO_TEST_SECRET"] = "hunter2"
    try:
        config = pool.config_dict(defaults={"password_env": "KESTRAVO_TEST_SECRET"})
        with pytest.raises(ValueError) as raised:
            make_session(config)
        assert "hunter2" not in str(raised.value)
        assert str(raised.value) == ("[defaults] sets more than one of `password`, "
                                     "`password_env` and `password_file`; keep one")
    finally:
        del os.environ["KESTRAVO_TEST_SECRET"]
