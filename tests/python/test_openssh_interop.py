"""kestravo against servers as users meet them: an OpenSSH sshd with three host keys and a
known_hosts file written by `ssh` or `ssh-keyscan`, servers limited to algorithms kestravo
lacks, and peers that are no SSH server at all. Each failure must say what did not match.

The sshd tests need root and /usr/sbin/sshd (sshd_peers.py) and are skipped otherwise;
the scripted peers need nothing but loopback.
"""

import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from sshd_peers import (PASSWORD_AUTH, PEER_USER, make_host_key, start_sshd, stop,
                            system_env)

# A login that was refused before authentication, as sshd logs it.
CLOSED_UNAUTHENTICATED = (
    r"(Connection (closed|reset) by|Disconnected from) 127\.0\.0\.1 port \d+ \[preauth\]")


def session_config(user, port, **settings):
    return {
        "defaults": {"username": PEER_USER, "password": user.password, "connect_secs": 10,
                     "exchange_secs": 5},
        "devices": [{"id": "rec", "host": "127.0.0.1", "port": port, **settings}],
    }


def connect_error(make_session, config):
    session = make_session(config)
    with pytest.raises(RuntimeError) as failed:
        session.query("rec", "firmware")
    return str(failed.value)


@pytest.fixture(scope="module")
def three_key_server(openssh_user):
    """OpenSSH with ed25519, ECDSA and RSA host keys, as OpenSSH and dropbear install
    themselves. ssh-rsa signatures are offered too, as old recorders' servers do: libssh2
    1.10 proves an RSA key with nothing else."""
    keys = [os.path.join(openssh_user.workdir, f"three_key_{kind}") for kind in
            ("ed25519", "ecdsa", "rsa")]
    for path, kind in zip(keys, ("ed25519", "ecdsa", "rsa")):
        make_host_key(path, kind, bits=3072 if kind == "rsa" else None)
    server = start_sshd(openssh_user, "three-keys",
                        {**PASSWORD_AUTH, "HostKeyAlgorithms": "+ssh-rsa"}, keys, "three-keys",
                        "Accepted password", "Failed password")
    yield server
    stop(server.process)


def known_hosts_from_ssh(path, port):
    """What `ssh` itself writes on a first connection (the key it negotiated, name hashed).
    The login is not finished: batch mode has no password to give."""
    subprocess.run(
        ["ssh", "-p", str(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
         "-o", f"UserKnownHostsFile={path}", "-o", "GlobalKnownHostsFile=/dev/null",
         "-o", "HashKnownHosts=yes", "-o", "UpdateHostKeys=no", "-F", "/dev/null",
         f"{PEER_USER}@127.0.0.1", "true"],
        capture_output=True, timeout=30, env=system_env(), stdin=subprocess.DEVNULL)


def known_hosts_from_keyscan(path, port, key_type):
    scanned = subprocess.run(["ssh-keyscan", "-H", "-t", key_type, "-p", str(port), "127.0.0.1"],
                             capture_output=True, text=True, timeout=30, env=system_env(),
                             check=True)
    with open(path, "w") as file:
        file.write(scanned.stdout)


def impostor(path, port, user, key_type):
    """A known_hosts entry for the server's name with another machine's key."""
    other = make_host_key(os.path.join(user.workdir, f"impostor_{key_type}"), key_type)
    with open(path, "w") as file:
        file.write(f"[127.0.0.1]:{port} {other}\n")


@pytest.mark.parametrize("write, listed, accepted", [
    (lambda path, port, user: known_hosts_from_ssh(path, port), "ssh-ed25519", True),
    (lambda path, port, user: known_hosts_from_keyscan(path, port, "rsa"), "ssh-rsa", True),
    (lambda path, port, user: known_hosts_from_keyscan(path, port, "ecdsa"), "ecdsa-sha2-nistp256",
     True),
    (lambda path, port, user: impostor(path, port, user, "ed25519"), "ssh-ed25519", False),
    (lambda path, port, user: impostor(path, port, user, "rsa"), "ssh-rsa", False),
], ids=["ed25519-by-ssh", "rsa-by-keyscan", "ecdsa-by-keyscan", "impostor-ed25519",
        "impostor-rsa"])
def test_the_key_the_user_trusts_is_the_one_proven(write, listed, accepted, three_key_server,
                                                  openssh_user, make_session, tmp_path):
    if shutil.which("ssh") is None or shutil.which("ssh-keyscan") is None:
        pytest.skip("needs the OpenSSH client (ssh, ssh-keyscan)")
    known_hosts = str(tmp_path / "known_hosts")
    write(known_hosts, three_key_server.port, openssh_user)
    with open(known_hosts) as file:
        lines = [line for line in file.read().splitlines() if line and not line.startswith("#")]
    # Exactly one key, of the kind the case is about; hashed where the tools hash.
    assert [line.split()[1] for line in lines] == [listed]

    config = session_config(openssh_user, three_key_server.port, known_hosts=known_hosts)
    mark = three_key_server.mark()
    if accepted:
        session = make_session(config)
        assert session.query("rec", "firmware") == "1.12"
        assert three_key_server.auth_since(mark) == ["Accepted password"]
        return
    message = connect_error(make_session, config)
    assert message == (
        f"connect failed: host key of `[127.0.0.1]:{three_key_server.port}` ({listed}) does not "
        f"match the key listed in known_hosts file `{known_hosts}`; refusing to log in")
    # Refused before authentication: sshd never saw the password.
    assert three_key_server.auth_since(mark, until=CLOSED_UNAUTHENTICATED) == []


@pytest.fixture(scope="module")
def limited_servers(openssh_user):
    """sshd instances each limited to an algorithm kestravo does not speak."""
    key = os.path.join(openssh_user.workdir, "limited_ed25519")
    make_host_key(key)
    limits = {
        "key exchange method": {"KexAlgorithms": "sntrup761x25519-sha512@openssh.com"},
        "MAC": {"Ciphers": "aes128-ctr", "MACs": "umac-128-etm@openssh.com"},
    }
    servers = {}
    try:
        for kind, settings in limits.items():
            servers[kind] = start_sshd(openssh_user, "limited-" + kind.split()[0],
                                       {**PASSWORD_AUTH, **settings}, [key], "limited")
        yield servers
    finally:
        for server in servers.values():
            stop(server.process)


def assert_names_no_common(message, kind, their_offer):
    prefix = f"connect failed: no matching {kind} found. Their offer: {their_offer}. Our offer: "
    assert message.startswith(prefix), message
    ours = message[len(prefix):].split(",")
    assert ours and their_offer not in ours and all(ours), message


@pytest.mark.parametrize("kind, their_offer", [
    ("key exchange method", "sntrup761x25519-sha512@openssh.com"),
    ("MAC", "umac-128-etm@openssh.com"),
])
def test_a_server_without_a_common_algorithm_is_told_apart(kind, their_offer, limited_servers,
                                                          openssh_user, make_session):
    server = limited_servers[kind]
    message = connect_error(make_session, session_config(openssh_user, server.port))
    assert_names_no_common(message, kind, their_offer)


def name_list(names):
    data = names.encode()
    return struct.pack(">I", len(data)) + data


def ssh_packet(payload):
    # Unencrypted binary packet: length, padding length, payload, at least 4 bytes of padding
    # up to a multiple of 8.
    padding = 8 - (len(payload) + 5) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding)


def offers_only_cipher(cipher):
    """A server that offers what everyone speaks, except for its one cipher."""
    lists = ["curve25519-sha256", "ssh-ed25519", cipher, cipher, "hmac-sha2-256",
             "hmac-sha2-256", "none", "none", "", ""]
    kexinit = bytes([20]) + os.urandom(16) + b"".join(map(name_list, lists)) + bytes(5)

    def script(connection):
        connection.sendall(b"SSH-2.0-srv\r\n" + ssh_packet(kexinit))
        drain(connection)
    return script


def test_a_server_without_a_common_cipher_is_told_apart(make_session):
    # Every cipher the local sshd knows is one kestravo speaks too, so a scripted server
    # offers one of another make's (RFC 4344's twofish, which some embedded servers have).
    peer = ScriptedPeer(offers_only_cipher("twofish256-ctr"))
    try:
        message = connect_error(make_session, {
            "defaults": {"username": "admin", "password": "extron", "connect_secs": 10},
            "devices": [{"id": "rec", "host": "127.0.0.1", "port": peer.port}],
        })
    finally:
        peer.close()
    assert_names_no_common(message, "cipher", "twofish256-ctr")


class ScriptedPeer:
    """A TCP server on 127.0.0.1 that plays `script` on every connection it accepts."""

    def __init__(self, script):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.script = script
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                try:
                    self.script(connection)
                except OSError:
                    pass

    def close(self):
        # A shutdown wakes the accept that a close alone would leave waiting.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(timeout=10)
        self.listener.close()


def read_line(connection):
    line = b""
    while not line.endswith(b"\n"):
        piece = connection.recv(1)
        if not piece:
            break
        line += piece
    return line


def drain(connection, quiet=0.3):
    """Reads what the client sends until it pauses, so that closing sends a FIN, not a
    reset for unread bytes."""
    connection.settimeout(quiet)
    try:
        while connection.recv(65536):
            pass
    except (socket.timeout, OSError):
        pass


def reset(connection):
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


def http_server(connection):
    read_line(connection)
    connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                       b"Connection: close\r\n\r\nBad Request")
    drain(connection)


def mail_server(connection):
    connection.sendall(b"220 mail.example ESMTP ready\r\n")
    drain(connection)


def version_then_close(connection):
    connection.sendall(b"SSH-2.0-OpenSSH_9.2p1\r\n")
    drain(connection)


def silent_then_close(connection):
    drain(connection)


def garbage_flood(connection):
    connection.sendall(bytes(range(1, 256)) * 4096)
    drain(connection)


def endless_packet(connection):
    # A version line, then a packet that claims to be 2 GiB long.
    connection.sendall(b"SSH-2.0-OpenSSH_9.2p1\r\n\x7f\xff\xff\xff\x04" + b"\0" * 65536)
    drain(connection)


@pytest.mark.parametrize("script, expected", [
    (reset, "connect failed: the server reset the connection before identifying itself as SSH"),
    (silent_then_close,
     "connect failed: the server closed the connection before identifying itself as SSH"),
    (http_server,
     "connect failed: the server answered with `HTTP/1.1 400 Bad Request`, not an SSH version"),
    (mail_server,
     "connect failed: the server answered with `220 mail.example ESMTP ready`, not an SSH "
     "version"),
    (version_then_close, "connect failed: the server closed the connection right after "
                         "identifying itself as `SSH-2.0-OpenSSH_9.2p1`"),
    (garbage_flood, "connect failed: the server answered with `\\x01\\x02\\x03"),
    (endless_packet, "connect failed: the server `SSH-2.0-OpenSSH_9.2p1` sent no key exchange "
                     "offer but something else ("),
], ids=["reset", "close", "http", "smtp", "version-then-close", "garbage", "endless-packet"])
def test_a_peer_that_is_no_ssh_server_says_so(script, expected, make_session):
    peer = ScriptedPeer(script)
    try:
        config = {
            "defaults": {"username": "admin", "password": "extron", "connect_secs": 10},
            "devices": [{"id": "rec", "host": "127.0.0.1", "port": peer.port}],
        }
        start = time.monotonic()
        message = connect_error(make_session, config)
        took = time.monotonic() - start
    finally:
        peer.close()
    assert message.startswith(expected), message
    # Said at once, not after the connect limit.
    assert "timed out" not in message and took < 8, (message, took)
    assert len(message) < 1000, message
