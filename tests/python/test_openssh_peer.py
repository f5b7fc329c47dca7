"""kestravo against a real OpenSSH server on 127.0.0.1.

Two sshd instances share one dedicated local user: one accepts only password authentication,
the other only keyboard-interactive through PAM. Each runs peers/sis_responder.py as its
ForceCommand, so a login lands directly in a tiny recorder. sshd's own log (-e) is read back
to see, from the server's side, how many logins happened and by which method.

Needs root (to add the user and run sshd) and /usr/sbin/sshd; skipped otherwise.
"""

import dataclasses
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

SSHD = "/usr/sbin/sshd"
PEER_USER = "kestravo-peer"
RESPONDER = os.path.join(os.path.dirname(__file__), "peers", "sis_responder.py")
PRIVSEP_DIR = "/run/sshd"

# (auth, sshd settings, unit name the responder answers, what sshd logs on success and on
# a wrong password)
SERVERS = [
    ("password", {"UsePAM": "no", "PasswordAuthentication": "yes",
                  "KbdInteractiveAuthentication": "no"},
     "password-peer", "Accepted password", "Failed password"),
    ("keyboard-interactive", {"UsePAM": "yes", "PasswordAuthentication": "no",
                              "KbdInteractiveAuthentication": "yes"},
     "kbdint-peer", "Accepted keyboard-interactive/pam", "PAM: Authentication failure"),
]


AUTH_OUTCOME = re.compile(
    rf"(Accepted \S+|Failed \S+|PAM: Authentication failure) for {re.escape(PEER_USER)} ")
# A connection that ended without ever asking to authenticate.
CLOSED_UNAUTHENTICATED = (
    r"(Connection (closed|reset) by|Disconnected from) 127\.0\.0\.1 port \d+ \[preauth\]")


@dataclasses.dataclass
class OpenSshServer:
    auth: str
    port: int
    unit_name: str
    accepted: str
    rejected: str
    host_key: str  # the public key line, "ssh-ed25519 AAAA..."
    log_path: str
    process: subprocess.Popen

    def log_lines(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read().splitlines()

    def mark(self):
        return len(self.log_lines())

    def auth_since(self, mark, until=AUTH_OUTCOME):
        """The peer user's authentication outcomes logged after `mark`, once one of them or a
        line matching `until` has arrived: sshd may log after the client has its answer."""
        deadline = time.monotonic() + 10
        while True:
            lines = self.log_lines()[mark:]
            outcomes = [m.group(1) for m in map(AUTH_OUTCOME.search, lines) if m]
            if outcomes or any(re.search(until, line) for line in lines):
                return outcomes
            if time.monotonic() > deadline:
                raise AssertionError(f"sshd did not log {until!r}; it logged {lines}")
            time.sleep(0.02)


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


def _system_env():
    """This environment without the sanitizer runtimes a sanitized test run preloads: the
    system tools and sshd run as they are."""
    return {key: value for key, value in os.environ.items()
            if key != "LD_PRELOAD" and not key.endswith("SAN_OPTIONS")}


def _run(*args, stdin=None):
    subprocess.run(args, input=stdin, check=True, capture_output=True, text=True, timeout=30,
                   env=_system_env())


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _user_pids(uid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as status:
                for line in status:
                    if line.startswith("Uid:"):
                        if int(line.split()[1]) == uid:
                            pids.append(int(entry))
                        break
        except OSError:
            continue
    return pids


def _start_sshd(workdir, auth, settings, unit_name, accepted, rejected, host_key_path,
                responder):
    with open(host_key_path + ".pub") as public:
        host_key = " ".join(public.read().split()[:2])
    last_log = ""
    for attempt in range(5):  # a free port can be taken between the probe and sshd's bind
        port = _free_port()
        config_path = os.path.join(workdir, f"sshd_{auth}.conf")
        log_path = os.path.join(workdir, f"sshd_{auth}.{attempt}.log")
        lines = {
            "ListenAddress": f"127.0.0.1:{port}",
            "HostKey": host_key_path,
            "PidFile": "none",
            **settings,
            "PubkeyAuthentication": "no",
            "AuthorizedKeysFile": "none",
            "PermitRootLogin": "no",
            "AllowUsers": PEER_USER,
            "PermitEmptyPasswords": "no",
            "PrintMotd": "no",
            "PrintLastLog": "no",
            "X11Forwarding": "no",
            "AllowTcpForwarding": "no",
            "LogLevel": "INFO",
            # The default drops concurrent handshakes, which a group fan-out makes.
            "MaxStartups": "200",
            "ForceCommand": f"/usr/bin/python3 -I -S {responder} {unit_name}",
        }
        with open(config_path, "w") as conf:
            conf.writelines(f"{key} {value}\n" for key, value in lines.items())
        with open(log_path, "wb") as log:
            process = subprocess.Popen([SSHD, "-D", "-e", "-f", config_path],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       env=_system_env())
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(log_path, errors="replace") as log:
                last_log = log.read()
            if "Server listening on" in last_log:
                return OpenSshServer(auth, port, unit_name, accepted, rejected, host_key,
                                     log_path, process)
            if process.poll() is not None:
                break
            time.sleep(0.02)
        _stop(process)
        if "Address already in use" not in last_log:
            break
    raise RuntimeError(f"sshd ({auth}) did not start:\n{last_log}")


def _stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


@pytest.fixture(scope="session")
def openssh_peers():
    if os.geteuid() != 0:
        pytest.skip("OpenSSH peer tests need root: they add a local user and run sshd")
    if not os.access(SSHD, os.X_OK):
        pytest.skip(f"OpenSSH peer tests need {SSHD} (Debian package openssh-server)")
    for tool in ("useradd", "userdel", "chpasswd", "ssh-keygen"):
        if shutil.which(tool) is None:
            pytest.skip(f"OpenSSH peer tests need `{tool}` on PATH")

    workdir = tempfile.mkdtemp(prefix="kestravo-openssh-")
    created_user = created_privsep_dir = False
    servers = {}
    uid = None
    try:
        # The peer user must reach the responder and its home directory.
        os.chmod(workdir, 0o755)
        home = os.path.join(workdir, "home")
        os.mkdir(home, 0o755)
        responder = os.path.join(workdir, "sis_responder.py")
        shutil.copyfile(RESPONDER, responder)
        os.chmod(responder, 0o644)

        try:
            pwd.getpwnam(PEER_USER)
        except KeyError:
            _run("useradd", "--system", "--no-create-home", "--home-dir", home,
                 "--shell", "/bin/sh", "--comment", "kestravo test peer", PEER_USER)
            created_user = True
        uid = pwd.getpwnam(PEER_USER).pw_uid
        password = secrets.token_urlsafe(18)
        _run("chpasswd", stdin=f"{PEER_USER}:{password}\n")

        if not os.path.isdir(PRIVSEP_DIR):
            os.makedirs(PRIVSEP_DIR, 0o755)
            created_privsep_dir = True

        host_key_path = os.path.join(workdir, "ssh_host_ed25519_key")
        _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kestravo-peer-host",
             "-f", host_key_path)
        for auth, *details in SERVERS:
            servers[auth] = _start_sshd(workdir, auth, *details, host_key_path, responder)
        yield OpenSshPeers(password, servers, workdir)
    finally:
        # Every client session is closed by now; give sshd time to end the user's sessions
        # before the servers go, then end whatever of them is still left (only when the user
        # is ours: a user that was already there may run processes of its own).
        if uid is not None:
            deadline = time.monotonic() + 10
            while _user_pids(uid) and time.monotonic() < deadline:
                time.sleep(0.05)
        for server in servers.values():
            _stop(server.process)
        if created_user:
            for pid in _user_pids(uid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if created_user:
            subprocess.run(["userdel", PEER_USER], capture_output=True, timeout=30,
                           env=_system_env())
        if created_privsep_dir:
            try:
                os.rmdir(PRIVSEP_DIR)
            except OSError:
                pass
        shutil.rmtree(workdir, ignore_errors=True)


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
    if not os.path.exists(other_key_path):
        _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other_key_path)
    with open(other_key_path + ".pub") as public:
        other = " ".join(public.read().split()[:2])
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
