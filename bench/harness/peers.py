"""The peers, each a private instance on a loopback port with a generated
configuration in the run's temporary folder: Apache httpd with mod_dav,
rclone serve webdav, OpenSSH's sshd (for scp and for an ssh -L tunnel to
Apache). The system's own services and configuration are not touched."""

import getpass
import os
import pwd
import subprocess
import time

from common import BenchError, free_port, run, stop, wait_port

APACHE_MODULES = "/usr/lib/apache2/modules"
CIPHER = "chacha20-poly1305@openssh.com"


class Apache:
    name = "apache"

    def __init__(self, work, data):
        self.dir = os.path.join(work, "apache")
        self.data = data
        self.port = free_port()
        self.proc = None

    def start(self):
        os.makedirs(self.dir)
        user = "www-data"
        try:
            pwd.getpwnam(user)
        except KeyError:
            user = getpass.getuser()
        os.chown(self.dir, pwd.getpwnam(user).pw_uid, -1)
        conf = os.path.join(self.dir, "httpd.conf")
        with open(conf, "w") as f:
            f.write(f"""ServerRoot {self.dir}
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile {self.dir}/httpd.pid
DefaultRuntimeDir {self.dir}
ErrorLog {self.dir}/error.log
LogLevel warn
LoadModule mpm_event_module {APACHE_MODULES}/mod_mpm_event.so
LoadModule authz_core_module {APACHE_MODULES}/mod_authz_core.so
LoadModule dav_module {APACHE_MODULES}/mod_dav.so
LoadModule dav_fs_module {APACHE_MODULES}/mod_dav_fs.so
User {user}
Group #{pwd.getpwnam(user).pw_gid}
KeepAlive On
MaxKeepAliveRequests 0
LimitRequestBody 0
DocumentRoot {self.data}
DavLockDB {self.dir}/davlock
<Directory />
  Require all denied
</Directory>
<Directory {self.data}>
  Dav On
  Options None
  AllowOverride None
  Require all granted
</Directory>
""")
        self.proc = subprocess.Popen(["/usr/sbin/apache2", "-f", conf, "-D", "FOREGROUND"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)
        wait_port(self.port, "Apache", self.proc)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def version(self):
        out = run(["/usr/sbin/apache2", "-v"]).stdout
        return out.splitlines()[0].split(":", 1)[1].strip()

    def stop(self):
        stop(self.proc)


class Rclone:
    name = "rclone"

    def __init__(self, work, data):
        self.dir = os.path.join(work, "rclone")
        self.data = data
        self.port = free_port()
        self.proc = None

    def start(self):
        os.makedirs(self.dir)
        conf = os.path.join(self.dir, "rclone.conf")
        open(conf, "w").close()
        self.proc = subprocess.Popen(
            ["rclone", "serve", "webdav", "--config", conf, "--addr", f"127.0.0.1:{self.port}",
             self.data],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "log"), "w"),
            start_new_session=True)
        wait_port(self.port, "rclone", self.proc)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def version(self):
        return run(["rclone", "version"]).stdout.splitlines()[0].split()[-1]

    def stop(self):
        stop(self.proc)


class Sshd:
    """sshd with a generated host key and one authorized client key; the
    ssh client configuration that reaches it is `config`, host "bench".
    SFTP (which scp speaks by default) is served inside sshd: through the
    user's shell, a slow shell profile would count against every transfer."""
    name = "sshd"

    def __init__(self, work, host="127.0.0.1"):
        self.dir = os.path.join(work, "ssh")
        self.host = host
        self.user = getpass.getuser()
        self.port = free_port()
        self.config = os.path.join(self.dir, "ssh_config")
        self.proc = None

    def start(self):
        os.makedirs(self.dir, mode=0o700)
        d = self.dir
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/host_key"])
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/id"])
        os.replace(f"{d}/id.pub", f"{d}/authorized_keys")
        host_pub = open(f"{d}/host_key.pub").read().split()
        with open(f"{d}/known_hosts", "w") as f:
            f.write(f"[{self.host}]:{self.port} {host_pub[0]} {host_pub[1]}\n")
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"""Port {self.port}
ListenAddress {self.host}
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers {CIPHER}
Compression no
PrintMotd no
Subsystem sftp internal-sftp
""")
        with open(self.config, "w") as f:
            f.write(f"""Host bench
  HostName {self.host}
  Port {self.port}
  User {self.user}
  IdentityFile {d}/id
  IdentitiesOnly yes
  UserKnownHostsFile {d}/known_hosts
  StrictHostKeyChecking yes
  Ciphers {CIPHER}
  Compression no
  BatchMode yes
  LogLevel ERROR
""")
        # sshd insists on its privilege separation folder; an empty one is
        # all it needs, and the system's sshd (if any) uses the same.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config"],
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(f"{d}/sshd.log", "w"),
                                     start_new_session=True)
        wait_port(self.port, "sshd", self.proc, host=self.host)
        # sshd may drop a connection that comes right after it started
        # listening ("kex_exchange_identification: Connection closed").
        for attempt in range(5):
            done = run(["ssh", "-F", self.config, "bench", "true"], check=attempt == 4,
                       timeout=30)
            if done.returncode == 0:
                break
            time.sleep(0.5)

    def version(self):
        return run(["ssh", "-V"]).stderr.strip().split(",")[0]

    def stop(self):
        stop(self.proc)


class SshForward:
    """ssh -L from a local port to Apache, through sshd."""
    name = "ssh-forward"

    def __init__(self, sshd, apache):
        self.sshd = sshd
        self.apache = apache
        self.port = free_port()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["ssh", "-F", self.sshd.config, "-N", "-L",
             f"127.0.0.1:{self.port}:127.0.0.1:{self.apache.port}", "bench"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        wait_port(self.port, "ssh -L", self.proc)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def stop(self):
        stop(self.proc)


def check_readable(path, user="www-data"):
    """Apache reads the data as its own user: every folder above must let it."""
    try:
        pw = pwd.getpwnam(user)
    except KeyError:
        return
    p = os.path.abspath(path)
    while True:
        st = os.stat(p)
        if not (st.st_mode & 0o001 or (st.st_uid == pw.pw_uid and st.st_mode & 0o100)):
            raise BenchError(f"{user} (Apache) cannot enter {p}; choose --data elsewhere")
        if p == "/":
            return
        p = os.path.dirname(p)
