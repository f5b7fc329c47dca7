"""A local OpenSSH sshd for the benchmarks: a temporary user, password login, and a
responder as ForceCommand, on several loopback ports.

The setup follows tests/python/test_openssh_peer.py (temporary system user with a random
password, an ed25519 host key made for the run, sshd -D -e with a config of our own, the
privilege separation directory); its small process helpers are copied here rather than
imported, because that module is a pytest file with fixtures. What differs is scale: sshd
listens on several ports (each listening socket has sshd's own short accept backlog, and a
thousand simultaneous dials overflow one), admits every handshake at once (MaxStartups),
may hold as many descriptors as the machine allows, and speaks one pinned set of
algorithms so every client does the same cryptographic work.

Needs root and /usr/sbin/sshd.
"""

from __future__ import annotations

import os
import pwd
import resource
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SSHD = "/usr/sbin/sshd"
BENCH_USER = "kestravo-bench"  # not the test suite's user: a test run may add and remove that
PRIVSEP_DIR = "/run/sshd"

# One algorithm of each kind that libssh2 1.10 and OpenSSH 9.2 share.
ALGORITHMS = {"kex": "curve25519-sha256", "hostkey": "ssh-ed25519",
              "cipher": "aes128-ctr", "mac": "hmac-sha2-256"}


def system_env() -> dict[str, str]:
    """This environment without sanitizer runtimes: system tools run as they are."""
    return {key: value for key, value in os.environ.items()
            if key != "LD_PRELOAD" and not key.endswith("SAN_OPTIONS")}


def _run(*args: str, stdin: str | None = None) -> None:
    subprocess.run(args, input=stdin, check=True, capture_output=True, text=True, timeout=30,
                   env=system_env())


def _free_ports(count: int) -> list[int]:
    probes = []
    try:
        for _ in range(count):
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            probes.append(probe)
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def user_pids(uid: int) -> list[int]:
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status", encoding="ascii", errors="replace") as status:
                for line in status:
                    if line.startswith("Uid:"):
                        if int(line.split()[1]) == uid:
                            pids.append(int(entry))
                        break
        except OSError:
            continue
    return pids


def _raise_open_files() -> None:
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def unavailable_reason() -> str | None:
    """Why this machine cannot run the server, or None."""
    if os.geteuid() != 0:
        return "needs root (it adds a local user and runs sshd)"
    if not os.access(SSHD, os.X_OK):
        return f"needs {SSHD} (Debian package openssh-server)"
    for tool in ("useradd", "userdel", "chpasswd", "ssh-keygen"):
        if shutil.which(tool) is None:
            return f"needs `{tool}` on PATH"
    return None


def ensure_privsep_dir() -> None:
    """sshd needs it for every connection. Made and left in place: a test run that made it
    removes it when it ends, and one that finds it leaves it alone."""
    os.makedirs(PRIVSEP_DIR, 0o755, exist_ok=True)


class BenchSshd:
    """sshd on `port_count` loopback ports running `responder` (an executable, copied to a
    directory the user can reach) for every login. A context manager: leaving it stops sshd,
    ends the user's processes and removes the user if it made it."""

    def __init__(self, responder: str, port_count: int = 8, cpus: str | None = None) -> None:
        #: CPUs sshd (and every session process it forks) is pinned to, as `taskset -c` takes them.
        self.cpus = cpus
        self.workdir = tempfile.mkdtemp(prefix="kestravo-bench-sshd-")
        self._created_user = False
        self._process: subprocess.Popen | None = None
        self.user = BENCH_USER
        self.password = secrets.token_urlsafe(18)
        try:
            self._start(responder, port_count)
        except BaseException:
            self.close()
            raise

    def _start(self, responder: str, port_count: int) -> None:
        os.chmod(self.workdir, 0o755)
        home = os.path.join(self.workdir, "home")
        os.mkdir(home, 0o755)
        command = os.path.join(self.workdir, "responder")
        shutil.copyfile(responder, command)
        os.chmod(command, 0o755)
        try:
            pwd.getpwnam(self.user)
        except KeyError:
            _run("useradd", "--system", "--no-create-home", "--home-dir", home,
                 "--shell", "/bin/sh", "--comment", "kestravo benchmark peer", self.user)
            self._created_user = True
        self.uid = pwd.getpwnam(self.user).pw_uid
        _run("chpasswd", stdin=f"{self.user}:{self.password}\n")
        ensure_privsep_dir()
        host_key = os.path.join(self.workdir, "ssh_host_ed25519_key")
        _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key)

        last_log = ""
        for attempt in range(5):  # a probed port can be taken before sshd binds it
            self.ports = _free_ports(port_count)
            config = os.path.join(self.workdir, "sshd_config")
            self.log_path = os.path.join(self.workdir, f"sshd.{attempt}.log")
            lines = [f"ListenAddress 127.0.0.1:{port}" for port in self.ports] + [
                f"HostKey {host_key}",
                "PidFile none",
                "UsePAM no",
                "PasswordAuthentication yes",
                "KbdInteractiveAuthentication no",
                "PubkeyAuthentication no",
                "AuthorizedKeysFile none",
                "PermitRootLogin no",
                f"AllowUsers {self.user}",
                "PrintMotd no",
                "PrintLastLog no",
                "X11Forwarding no",
                "AllowTcpForwarding no",
                "UseDNS no",
                # Every handshake of a cold fan-out at once; the default drops from 10 on.
                "MaxStartups 4000",
                "MaxSessions 10",
                "LoginGraceTime 120",
                f"KexAlgorithms {ALGORITHMS['kex']}",
                f"HostKeyAlgorithms {ALGORITHMS['hostkey']}",
                f"Ciphers {ALGORITHMS['cipher']}",
                f"MACs {ALGORITHMS['mac']}",
                f"ForceCommand {command}",
            ]
            with open(config, "w", encoding="ascii") as out:
                out.write("\n".join(lines) + "\n")
            with open(self.log_path, "wb") as log:
                pinned = ["taskset", "-c", self.cpus] if self.cpus else []
                self._process = subprocess.Popen(
                    pinned + [SSHD, "-D", "-e", "-o", "LogLevel=INFO", "-f", config],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=system_env(),
                    preexec_fn=_raise_open_files)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                with open(self.log_path, errors="replace") as log:
                    last_log = log.read()
                if last_log.count("Server listening on") == len(self.ports):
                    return
                if self._process.poll() is not None:
                    break
                time.sleep(0.02)
            _stop(self._process)
            self._process = None
            if "Address already in use" not in last_log:
                break
        raise RuntimeError(f"sshd did not start:\n{last_log}")

    def session_processes(self) -> int:
        return len(user_pids(self.uid))

    def _children(self) -> int:
        """sshd's own per-connection processes (root's monitors among them), which outlive
        the user's processes by the time it takes to tear a connection down."""
        if self._process is None:
            return 0
        pid = self._process.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as children:
                return len(children.read().split())
        except OSError:
            return 0

    def wait_idle(self, timeout: float = 60) -> bool:
        """Waits until the last client's connections are gone on the server's side too: a
        trial that starts while a thousand sshd processes still exit measures their exit."""
        ensure_privsep_dir()
        deadline = time.monotonic() + timeout
        while user_pids(self.uid) or self._children():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def close(self) -> None:
        if self._process is not None:
            _stop(self._process)
            self._process = None
        if hasattr(self, "uid"):
            if self._created_user:
                for pid in user_pids(self.uid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                subprocess.run(["userdel", self.user], capture_output=True, timeout=30,
                               env=system_env())
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self) -> "BenchSshd":
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()
