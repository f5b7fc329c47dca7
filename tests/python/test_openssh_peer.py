"""kestravo against a real OpenSSH server on 127.0.0.1.

Two sshd instances (sshd_peers.py) share one dedicated local user: one accepts only
password authentication, the other only keyboard-interactive through PAM. sshd's own log is
read back to see, from the server's side, how many logins happened and by which method.

Needs root (to add the user and run sshd) and /usr/sbin/sshd; skipped otherwise.
"""

import dataclasses
import os

import pytest

from sshd_peers import PASSWORD_AUTH, PEER_USER, make_host_key, start_sshd, stop

# (auth, sshd settings, unit name the responder answers, what sshd logs on success and on
# a wrong password)
SERVERS = [
    ("password", PASSWORD_AUTH, "password-peer", "Accepted password", "Failed password"),
    ("keyboard-interactive", {"UsePAM": "yes", "PasswordAuthentication": "no",
                              "KbdInteractiveAuthentication": "yes"},
     "kbdint-peer", "Accepted keyboard-interactive/pam", "PAM: Authentication failure"),
]

# A connection that ended without ever asking to authenticate.
CLOSED_UNAUTHENTICATED = (
    r"(Connection (closed|reset) by|Disconnected from) 127\.0\.0\.1 port \d+ \[preauth\]")


@dataclasses.dataclass
class OpenSshPeers:
    password: str
    servers: dict
    workdir: str

    def config(self, devices, groups=(), **defaults):
        settings = {"username": PEER_USER, "password": self.password,
                    "connect_secs": 15, "exchange_secs": 5}
        settings.update(defaults)
        return {"defaults": settings, "devices": list(devices), "groups": list(groups)}


def device(server, device_id, **settings):
    return {"id": device_id, "host": "127.0.0.1", "port": server.port, **settings}


@pytest.fixture(scope="session")
def openssh_peers(openssh_user):
    host_key_path = os.path.join(openssh_user.workdir, "ssh_host_ed25519_key")
    make_host_key(host_key_path)
    servers = {}
    try:
        for auth, settings, unit_name, accepted, rejected in SERVERS:
            servers[auth] = start_sshd(openssh_user, auth, settings, [host_key_path], unit_name,
                                       accepted, rejected)
        yield OpenSshPeers(openssh_user.password, servers, openssh_user.workdir)
    finally:
        for server in servers.values():
            stop(server.process)


@pytest.fixture(params=[auth for auth, *_ in SERVERS])
def server(request, openssh_peers):
    return openssh_peers.servers[request.param]


def test_queries_share_one_login(server, openssh_peers, make_session):
    session = make_session(openssh_peers.config([device(server, "rec")]))
    mark = server.mark()
    assert session.query("rec", "firmware") == "1.12"
    assert session.query("rec", "unit_name") == server.unit_name
    # A refusal from the device is an answer: the connection stays in use.
    with pytest.raises(RuntimeError) as refused:
        session.query("rec", "model_name")
    assert str(refused.value) == "device refused `MODEL_NAME` with E10: unrecognized command"
    assert session.query("rec", "firmware") == "1.12"
    assert server.auth_since(mark) == [server.accepted]


def test_wrong_password_is_rejected(server, openssh_peers, make_session):
    config = openssh_peers.config([device(server, "rec")],
                                  password="not-" + openssh_peers.password)
    session = make_session(config)
    mark = server.mark()
    with pytest.raises(RuntimeError) as rejected:
        session.query("rec", "firmware")
    assert str(rejected.value) == "connect failed: password authentication rejected"
    # The server did check the password, and nothing got in.
    assert server.auth_since(mark) == [server.rejected]


def test_group_across_both_servers_answers_in_member_order(openssh_peers, make_session):
    by_password = openssh_peers.servers["password"]
    by_kbdint = openssh_peers.servers["keyboard-interactive"]
    devices = [device(by_password, f"pw-{n}") for n in (1, 2, 3)]
    devices += [device(by_kbdint, f"kbd-{n}") for n in (1, 2, 3)]
    members = ["kbd-2", "pw-3", "kbd-1", "pw-1", "kbd-3", "pw-2"]
    session = make_session(openssh_peers.config(devices, [{"id": "all", "devices": members}]))
    names = {"pw": by_password.unit_name, "kbd": by_kbdint.unit_name}
    expected = [(member, names[member.split("-")[0]]) for member in members]
    assert list(session.query("all", "unit_name").items()) == expected
    assert session.query("all", "firmware") == dict.fromkeys(members, "1.12")


@pytest.mark.parametrize("entry, accepted", [
    ("[{host}]:{port} {key}", True),
    ("[{host}]:{port} {other}", False),
    # OpenSSH records a non-standard port with the host; a bare host entry does not cover it.
    ("{host} {key}", False),
], ids=["listed", "other-key", "port-missing"])
def test_known_hosts_decides_before_logging_in(entry, accepted, openssh_peers, make_session):
    server = openssh_peers.servers["password"]
    other_key_path = os.path.join(openssh_peers.workdir, "other_host_key")
    other = make_host_key(other_key_path)
    known_hosts = os.path.join(openssh_peers.workdir, "known_hosts")
    with open(known_hosts, "w") as file:
        file.write(entry.format(host="127.0.0.1", port=server.port, key=server.host_key,
                                other=other) + "\n")

    session = make_session(openssh_peers.config(
        [device(server, "rec", known_hosts=known_hosts)]))
    mark = server.mark()
    if accepted:
        assert session.query("rec", "firmware") == "1.12"
        return
    with pytest.raises(RuntimeError) as refused:
        session.query("rec", "firmware")
    message = str(refused.value)
    assert message.startswith("connect failed: ")
    assert f"`[127.0.0.1]:{server.port}`" in message
    assert f"`{known_hosts}`" in message
    # Refused before authentication: sshd never saw the password.
    assert server.auth_since(mark, until=CLOSED_UNAUTHENTICATED) == []
