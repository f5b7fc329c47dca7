"""known_hosts lines as OpenSSH writes them, plain or hashed."""

from __future__ import annotations

import base64
import hashlib
import hmac
import os


def host_pattern(host: str, port: int) -> str:
    """The name OpenSSH records: the host for port 22, "[host]:port" otherwise."""
    return host if port == 22 else f"[{host}]:{port}"


def known_hosts_line(host: str, port: int, public_key: str, *, hashed: bool = False) -> str:
    """One known_hosts line for `public_key` ("ssh-ed25519 AAAA...")."""
    name = host_pattern(host, port)
    if hashed:
        salt = os.urandom(20)
        digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
        name = f"|1|{base64.b64encode(salt).decode()}|{base64.b64encode(digest).decode()}"
    return f"{name} {public_key}"
