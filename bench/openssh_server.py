"""A real OpenSSH sshd on loopback for the benchmarks, serving a processor
tree over SFTP only.

    with OpenSshServer(tree_root) as server:
        server.port, server.user, server.password

It changes nothing it did not set up itself: Debian's openssh-server, the
klimora-bench account (no shell) and the folder /var/lib/klimora-bench come
from scripts/bench-setup.sh, which `scripts/bench-setup.sh --teardown` undoes;
without them it refuses to run. Each run gets its own config, host key and
port in a temporary folder under /var/lib/klimora-bench (removed afterwards);
the account gets a fresh random password for the run and is locked again
after it; the login is chrooted onto a copy of the tree and may only speak
SFTP (ForceCommand internal-sftp). Runs as root (sshd's chroot and password
logins need it).
"""
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SSHD = "/usr/sbin/sshd"
USER = "klimora-bench"
# The chroot and every folder above it must be root's and not writable by
# others, which rules out /tmp. Made by scripts/bench-setup.sh.
CHROOT_PARENT = "/var/lib/klimora-bench"
# What bench-setup.sh records of what it did; its presence says the set-up ran.
SETUP_STATE = os.path.join(CHROOT_PARENT, "setup-state")
PRIVSEP_DIR = "/run/sshd"


def require_setup():
    """Refuses, saying what to run, unless scripts/bench-setup.sh was run."""
    if os.geteuid() != 0:
        sys.exit("the OpenSSH sshd benchmark server needs root (chroot and password logins); "
                 "run it as root after scripts/bench-setup.sh, or use the default pipe server")
    missing = []
    if not os.path.exists(SSHD):
        missing.append(SSHD)
    if subprocess.run(["id", "-u", USER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        missing.append("the account " + USER)
    if not os.path.exists(SETUP_STATE):
        missing.append(SETUP_STATE)
    if not os.path.isdir(PRIVSEP_DIR):
        missing.append(PRIVSEP_DIR)
    if missing:
        sys.exit("the OpenSSH sshd benchmark server is not set up (missing: %s).\n"
                 "Run scripts/bench-setup.sh first (scripts/bench-setup.sh --teardown removes it all again)."
                 % ", ".join(missing))


def set_password(password):
    subprocess.run(["chpasswd"], input="%s:%s\n" % (USER, password), text=True, check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class OpenSshServer:
    def __init__(self, tree):
        self.tree = tree
        self.password = "kb-" + secrets.token_urlsafe(18)
        self.user = USER
        self.proc = None
        self.tmp = None

    def __enter__(self):
        require_setup()
        set_password(self.password)
        self.tmp = tempfile.mkdtemp(prefix="run-", dir=CHROOT_PARENT)
        os.chmod(self.tmp, 0o755)
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root, 0o755)
        shutil.copytree(os.path.join(self.tree, "user"), os.path.join(self.root, "user"))
        for d, dirs, files in os.walk(os.path.join(self.root, "user")):
            shutil.chown(d, USER, USER)
            for f in files:
                shutil.chown(os.path.join(d, f), USER, USER)
        key = os.path.join(self.tmp, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        self.port = free_port()
        config = os.path.join(self.tmp, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1:%d" % self.port,
                "HostKey %s" % key,
                "PidFile none",
                "UsePAM no",
                "PasswordAuthentication yes",
                "KbdInteractiveAuthentication no",
                "PubkeyAuthentication no",
                "PermitRootLogin no",
                "AllowUsers %s" % USER,
                "AuthorizedKeysFile none",
                "X11Forwarding no",
                "AllowTcpForwarding no",
                "AllowAgentForwarding no",
                "PermitTunnel no",
                "UseDNS no",
                "MaxStartups 50",
                "LogLevel ERROR",
                "Subsystem sftp internal-sftp",
                "ChrootDirectory %s" % self.root,
                "ForceCommand internal-sftp",
                ""]))
        subprocess.run([SSHD, "-t", "-f", config], check=True)
        # -D: stays in the foreground as our child; -e: errors to our stderr.
        self.log = os.path.join(self.tmp, "sshd.log")
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if s.recv(64).startswith(b"SSH-"):
                        break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                with open(self.log) as log:
                    why = log.read()
                self.__exit__(None, None, None)
                sys.exit("sshd did not start: " + why)
            time.sleep(0.02)
        return self

    def doc_path(self, doc):
        return os.path.join(self.root, doc.lstrip("/"))

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The password goes with the run.
        subprocess.run(["usermod", "--lock", USER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False
