"""kestravo against real OpenSSH servers that offer one algorithm of a kind and nothing else.

Recorders of old firmware speak only what was current when they were made: a DSA host key,
SHA-1 key exchanges, CBC ciphers, hmac-sha1. Stock ssh and some libraries refuse these; we
must not. New servers go the other way: an RSA host key signed only with SHA-2, which older
libssh2 releases could not verify. Each case starts sshd restricted to its algorithm and asks
the recorder behind it one question.

Uses the peer user and sshd helpers of sshd_peers.py (root and sshd needed).
"""

import os

import pytest

from sshd_peers import PASSWORD_AUTH, PEER_USER, make_host_key, start_sshd, stop

ALGORITHM_CASES = [
    # (case, host key type, sshd settings)
    ("ssh-rsa", "rsa", {"HostKeyAlgorithms": "ssh-rsa"}),
    ("ssh-dss", "dsa", {"HostKeyAlgorithms": "ssh-dss"}),
    ("diffie-hellman-group1-sha1", "ed25519", {"KexAlgorithms": "diffie-hellman-group1-sha1"}),
    ("diffie-hellman-group14-sha1", "ed25519", {"KexAlgorithms": "diffie-hellman-group14-sha1"}),
    ("diffie-hellman-group-exchange-sha1", "ed25519",
     {"KexAlgorithms": "diffie-hellman-group-exchange-sha1"}),
    ("aes128-cbc", "ed25519", {"Ciphers": "aes128-cbc"}),
    ("3des-cbc", "ed25519", {"Ciphers": "3des-cbc"}),
    # A cipher without its own integrity, so the MAC is what is negotiated.
    ("hmac-sha1", "ed25519", {"Ciphers": "aes128-ctr", "MACs": "hmac-sha1"}),
    # OpenSSH 8.8 and later sign with an RSA key only this way.
    ("rsa-sha2-only", "rsa", {"HostKeyAlgorithms": "rsa-sha2-512,rsa-sha2-256"}),
]


@pytest.mark.parametrize("case, key_type, settings", ALGORITHM_CASES,
                         ids=[case for case, *_ in ALGORITHM_CASES])
def test_logs_in_where_the_server_offers_only(case, key_type, settings, openssh_user,
                                              make_session):
    host_key = os.path.join(openssh_user.workdir, f"only_{key_type}_host_key")
    make_host_key(host_key, key_type)
    # sshd offers nothing else of that kind (it refuses to start on a name it does not know),
    # so a login proves the client spoke exactly this algorithm.
    server = start_sshd(openssh_user, f"only-{case}", {**PASSWORD_AUTH, **settings},
                        [host_key], f"{case}-peer", "Accepted password", "Failed password")
    try:
        session = make_session({
            "defaults": {"username": PEER_USER, "password": openssh_user.password,
                         "connect_secs": 15, "exchange_secs": 5},
            "devices": [{"id": "rec", "host": "127.0.0.1", "port": server.port}],
        })
        mark = server.mark()
        assert session.query("rec", "unit_name") == f"{case}-peer"
        assert server.auth_since(mark) == ["Accepted password"]
    finally:
        stop(server.process)
