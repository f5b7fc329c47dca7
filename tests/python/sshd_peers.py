"""A real OpenSSH sshd on 127.0.0.1 for the peer tests: one dedicated local user with a
password, and sshd instances with their own configuration, host keys and log.

Every sshd runs peers/sis_responder.py as its ForceCommand, so a login lands directly in a
tiny recorder. sshd's own log (-e) is read back to see, from the server's side, what
happened. Needs root and /usr/sbin/sshd; `peer_user` skips the test otherwise.
"""

import contextlib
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

AUTH_OUTCOME = re.compile(
    rf"(Accepted \S+|Failed \S+|PAM: Authentication failure) for {re.escape(PEER_USER)} ")

# Password authentication only: what the interop tests use.
PASSWORD_AUTH = {"UsePAM": "no", "PasswordAuthentication": "yes",
                 "KbdInteractiveAuthentication": "no"}


@dataclasses.dataclass
class OpenSshServer:
    auth: str
    port: int
    unit_name: str
    accepted: str
    rejected: str
    host_key: str  # the first host key's public line, "ssh-ed25519 AAAA..."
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
class PeerUser:
    password: str
    workdir: str
    responder: str  # the responder's copy that the peer user can read


def system_env():
    """This environment without the sanitizer runtimes a sanitized test run preloads: the
    system tools and sshd run as they are."""
    return {key: value for key, value in os.environ.items()
            if key != "LD_PRELOAD" and not key.endswith("SAN_OPTIONS")}


def run(*args, stdin=None):
    return subprocess.run(args, input=stdin, check=True, capture_output=True, text=True,
                          timeout=30, env=system_env())


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_host_key(path, key_type="ed25519", bits=None):
    """A host key pair at `path` (and `path`.pub); returns the public line "type AAAA..."."""
    if not os.path.exists(path):
        args = ["ssh-keygen", "-q", "-t", key_type, "-N", "", "-C", "kestravo-peer-host",
                "-f", path]
        if bits:
            args[4:4] = ["-b", str(bits)]
        run(*args)
    with open(path + ".pub") as public:
        return " ".join(public.read().split()[:2])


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


def start_sshd(user, name, settings, host_key_paths, unit_name, accepted="", rejected="",
               listen="127.0.0.1"):
    """An sshd named `name` (its files are named after it) with `settings` on top of a
    locked-down base, serving every key of `host_key_paths` in that order."""
    host_key = make_host_key(host_key_paths[0])
    last_log = ""
    for attempt in range(5):  # a free port can be taken between the probe and sshd's bind
        port = free_port()
        config_path = os.path.join(user.workdir, f"sshd_{name}.conf")
        log_path = os.path.join(user.workdir, f"sshd_{name}.{attempt}.log")
        lines = [("ListenAddress", f"{listen}:{port}" if ":" not in listen
                  else f"[{listen}]:{port}")]
        lines += [("HostKey", path) for path in host_key_paths]
        lines += list({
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
            "ForceCommand": f"/usr/bin/python3 -I -S {user.responder} {unit_name}",
        }.items())
        with open(config_path, "w") as conf:
            conf.writelines(f"{key} {value}\n" for key, value in lines)
        with open(log_path, "wb") as log:
            process = subprocess.Popen([SSHD, "-D", "-e", "-f", config_path],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       env=system_env())
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(log_path, errors="replace") as log:
                last_log = log.read()
            if "Server listening on" in last_log:
                return OpenSshServer(name, port, unit_name, accepted, rejected, host_key,
                                     log_path, process)
            if process.poll() is not None:
                break
            time.sleep(0.02)
        stop(process)
        if "Address already in use" not in last_log:
            break
    raise RuntimeError(f"sshd ({name}) did not start:\n{last_log}")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


@contextlib.contextmanager
def peer_user():
    """The peer user with a fresh password and a work directory it can read; removed again
    afterwards (when it was created here). Skips when sshd cannot run here."""
    if os.geteuid() != 0:
        pytest.skip("OpenSSH peer tests need root: they add a local user and run sshd")
    if not os.access(SSHD, os.X_OK):
        pytest.skip(f"OpenSSH peer tests need {SSHD} (Debian package openssh-server)")
    for tool in ("useradd", "userdel", "chpasswd", "ssh-keygen"):
        if shutil.which(tool) is None:
            pytest.skip(f"OpenSSH peer tests need `{tool}` on PATH")

    workdir = tempfile.mkdtemp(prefix="kestravo-openssh-")
    created_user = created_privsep_dir = False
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
            run("useradd", "--system", "--no-create-home", "--home-dir", home,
                "--shell", "/bin/sh", "--comment", "kestravo test peer", PEER_USER)
            created_user = True
        uid = pwd.getpwnam(PEER_USER).pw_uid
        password = secrets.token_urlsafe(18)
        run("chpasswd", stdin=f"{PEER_USER}:{password}\n")

        if not os.path.isdir(PRIVSEP_DIR):
            os.makedirs(PRIVSEP_DIR, 0o755)
            created_privsep_dir = True
        yield PeerUser(password, workdir, responder)
    finally:
        # Every client session is closed by now; give sshd time to end the user's sessions,
        # then end whatever of them is still left (only when the user is ours: a user that
        # was already there may run processes of its own).
        if uid is not None:
            deadline = time.monotonic() + 10
            while _user_pids(uid) and time.monotonic() < deadline:
                time.sleep(0.05)
        if created_user:
            for pid in _user_pids(uid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            subprocess.run(["userdel", PEER_USER], capture_output=True, timeout=30,
                           env=system_env())
        if created_privsep_dir:
            try:
                os.rmdir(PRIVSEP_DIR)
            except OSError:
                pass
        shutil.rmtree(workdir, ignore_errors=True)
