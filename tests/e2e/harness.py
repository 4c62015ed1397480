"""Local ACME test environment for the end-to-end tests.

Runs Pebble (the ACME test server) and pebble-challtestsrv (mock DNS and
challenge responders) on loopback, with a throwaway CA that signs Pebble's
HTTPS certificate, and runs the real velko binary against them.  The test CA
is trusted only by the velko process: it runs in a private mount namespace in
which a directory holding just that CA is bind-mounted over /etc/ssl/certs.

Typical use:

    class AccountTest(harness.AcmeTestCase):
        server_options = {"nonce_reject": 10}

        def test_new(self):
            confdir = self.acme.make_confdir()
            res = self.acme.run_velko(["-y", "new"], confdir=confdir)
            self.assertEqual(res.returncode, 0, res.stderr)

or `with harness.AcmeServers() as acme: ...`.
"""

import collections
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# The hook program that serves challenges through challtestsrv.
HOOK_PROGRAM = os.path.join(HERE, "hooks", "challtestsrv-hook")

PEBBLE = shutil.which("pebble") or "/usr/bin/pebble"
CHALLTESTSRV = shutil.which("pebble-challtestsrv") or "/usr/bin/pebble-challtestsrv"

# Variables that would point TLS libraries at some other trust store and so
# defeat (or fake) the namespace trick; they are dropped from velko's
# environment.
_TRUST_ENV = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")

VelkoResult = collections.namedtuple("VelkoResult", "returncode stdout stderr")


class HarnessError(Exception):
    """The test servers could not be set up."""


class VelkoTimeout(AssertionError):
    """velko did not finish in time; it has been killed."""

    def __init__(self, args, timeout, stdout, stderr):
        super().__init__(
            "velko %r did not finish within %s s\n--- stdout ---\n%s"
            "--- stderr ---\n%s" % (args, timeout, stdout, stderr))
        self.stdout = stdout
        self.stderr = stderr


def velko_binary():
    """Path of the velko binary under test (env VELKO_BINARY)."""
    return os.environ.get("VELKO_BINARY") or os.path.join(REPO_ROOT, "build", "velko")


def velko_available():
    path = velko_binary()
    return os.path.isfile(path) and os.access(path, os.X_OK)


# ---------------------------------------------------------------- ports

def _free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _free_tcp_udp_port():
    """A port that is free on loopback for both TCP and UDP (for DNS)."""
    for _ in range(50):
        port = _free_tcp_port()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    raise HarnessError("no free TCP+UDP port on 127.0.0.1")


def _distinct_ports(count, taken=()):
    ports = []
    while len(ports) < count:
        port = _free_tcp_port()
        if port not in ports and port not in taken:
            ports.append(port)
    return ports


# ---------------------------------------------------------------- CA

def _openssl(*args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise HarnessError("openssl %s failed:\n%s" % (" ".join(args), proc.stderr))
    return proc.stdout


def make_test_ca(directory):
    """Create a CA and a "localhost"/127.0.0.1 server certificate in directory.

    Returns a dict with the paths ca_cert, ca_key, server_cert, server_key.
    """
    with open(os.path.join(directory, "ca.ext"), "w") as f:
        f.write("basicConstraints = critical, CA:TRUE\n"
                "keyUsage = critical, keyCertSign, cRLSign\n"
                "subjectKeyIdentifier = hash\n")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature, keyEncipherment\n"
                "extendedKeyUsage = serverAuth\n"
                "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                "subjectKeyIdentifier = hash\n"
                "authorityKeyIdentifier = keyid:always\n")
    ec = ("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1")
    _openssl("genpkey", *ec, "-out", "ca.key", cwd=directory)
    _openssl("req", "-new", "-key", "ca.key", "-subj", "/CN=velko e2e test CA",
             "-out", "ca.csr", cwd=directory)
    _openssl("x509", "-req", "-in", "ca.csr", "-signkey", "ca.key", "-days", "7",
             "-sha256", "-extfile", "ca.ext", "-out", "ca.pem", cwd=directory)
    _openssl("genpkey", *ec, "-out", "server.key", cwd=directory)
    _openssl("req", "-new", "-key", "server.key", "-subj", "/CN=localhost",
             "-out", "server.csr", cwd=directory)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", "0x%x" % int.from_bytes(os.urandom(8), "big"),
             "-days", "7", "-sha256", "-extfile", "server.ext",
             "-out", "server.pem", cwd=directory)
    return {
        "ca_cert": os.path.join(directory, "ca.pem"),
        "ca_key": os.path.join(directory, "ca.key"),
        "server_cert": os.path.join(directory, "server.pem"),
        "server_key": os.path.join(directory, "server.key"),
    }


def make_trust_dir(directory, ca_cert):
    """Lay out directory as a stand-in for /etc/ssl/certs trusting only ca_cert."""
    os.makedirs(directory, exist_ok=True)
    bundle = os.path.join(directory, "ca-certificates.crt")
    shutil.copyfile(ca_cert, bundle)
    os.chmod(bundle, 0o644)
    # Hashed name, for libraries that look certificates up by subject hash.
    subject_hash = _openssl("x509", "-noout", "-subject_hash", "-in", bundle,
                            cwd=directory).strip()
    os.symlink("ca-certificates.crt", os.path.join(directory, subject_hash + ".0"))
    os.chmod(directory, 0o755)
    return directory


def namespace_command(trust_dir, argv):
    """argv wrapped so that it runs with trust_dir mounted on /etc/ssl/certs.

    The bind mount lives in a private mount namespace that ends with the
    process; the machine's own trust store is never touched.
    """
    flags = "-m" if os.geteuid() == 0 else "-rm"
    script = 'dir=$1; shift; mount --bind "$dir" /etc/ssl/certs && exec "$@"'
    return ["unshare", flags, "--propagation", "private",
            "sh", "-c", script, "sh", trust_dir, *argv]


# ---------------------------------------------------------------- processes

class _Server:
    """A child process with its output going to a log file."""

    def __init__(self, name, argv, env, log_path):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        try:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        except OSError:
            self._log.close()
            raise

    def running(self):
        return self.proc.poll() is None

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self, timeout=5):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def _query_txt(port, name, timeout):
    """Minimal DNS TXT lookup over UDP at 127.0.0.1:port."""
    qid = int.from_bytes(os.urandom(2), "big")
    qname = b"".join(bytes([len(label)]) + label.encode("ascii")
                     for label in name.rstrip(".").split(".")) + b"\0"
    query = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + qname + struct.pack(">HH", 16, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(query, ("127.0.0.1", port))
        reply = s.recv(65535)
    rid, _flags, qdcount, ancount = struct.unpack(">HHHH", reply[:8])
    if rid != qid:
        raise HarnessError("DNS reply with wrong id")

    def skip_name(pos):
        while True:
            length = reply[pos]
            if length & 0xC0 == 0xC0:
                return pos + 2
            pos += 1 + length
            if length == 0:
                return pos

    pos = 12
    for _ in range(qdcount):
        pos = skip_name(pos) + 4
    texts = []
    for _ in range(ancount):
        pos = skip_name(pos)
        rtype, _rclass, _ttl, rdlength = struct.unpack(">HHIH", reply[pos:pos + 10])
        pos += 10
        rdata = reply[pos:pos + rdlength]
        pos += rdlength
        if rtype != 16:
            continue
        i, parts = 0, []
        while i < len(rdata):
            parts.append(rdata[i + 1:i + 1 + rdata[i]].decode("utf-8", "replace"))
            i += 1 + rdata[i]
        texts.append("".join(parts))
    return texts


def _post_json(url, payload, timeout=5):
    data = json.dumps(payload).encode()
    req = urllib.request.Request(url, data=data, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as resp:
        return resp.read()


class ChallTestSrv:
    """Client for pebble-challtestsrv's management API (plain HTTP).

    Hosts for DNS records (TXT, A) are fully qualified, with the trailing
    dot; hosts for the request histories are given without it.
    """

    def __init__(self, url):
        self.url = url.rstrip("/")

    def _post(self, path, payload):
        return _post_json(self.url + path, payload)

    def add_http01(self, token, key_authorization):
        self._post("/add-http01", {"token": token, "content": key_authorization})

    def del_http01(self, token):
        self._post("/del-http01", {"token": token})

    def set_txt(self, host, value):
        self._post("/set-txt", {"host": host, "value": value})

    def clear_txt(self, host):
        self._post("/clear-txt", {"host": host})

    def add_a(self, host, addresses):
        self._post("/add-a", {"host": host, "addresses": list(addresses)})

    def clear_a(self, host):
        self._post("/clear-a", {"host": host})

    def add_tlsalpn01(self, host, key_authorization):
        """challtestsrv wants the key authorization itself, not its digest."""
        self._post("/add-tlsalpn01", {"host": host, "content": key_authorization})

    def del_tlsalpn01(self, host):
        self._post("/del-tlsalpn01", {"host": host})

    def http_request_history(self, host):
        return json.loads(self._post("/http-request-history", {"host": host}) or b"[]")

    def dns_request_history(self, host):
        return json.loads(self._post("/dns-request-history", {"host": host}) or b"[]")

    def clear_request_history(self, host, kind):
        """kind: "http", "dns" or "tlsalpn"."""
        self._post("/clear-request-history", {"host": host, "type": kind})


class AcmeServers:
    """Pebble plus challtestsrv on loopback, and a way to run velko at them.

    Options:
      nonce_reject   PEBBLE_WFE_NONCEREJECT, percent of good nonces rejected
      authz_reuse    PEBBLE_AUTHZREUSE, percent of valid authorizations reused
                     (None leaves Pebble's default)
      pebble_env     further PEBBLE_* variables, e.g. {"PEBBLE_VA_ALWAYS_VALID": "1"}
      start_timeout  seconds to wait for both servers to answer

    Attributes once started: directory_url, acme_url (same), pebble_port,
    pebble_management_url, challtestsrv_url, challtestsrv (ChallTestSrv),
    dns_port, http01_port, https01_port, tlsalpn01_port, ca_cert, trust_dir,
    ssl_context (trusts the test CA), default_confdir, tmpdir.
    """

    def __init__(self, nonce_reject=0, authz_reuse=None, pebble_env=None,
                 start_timeout=20, attempts=3):
        self.nonce_reject = nonce_reject
        self.authz_reuse = authz_reuse
        self.pebble_env = dict(pebble_env or {})
        self.start_timeout = start_timeout
        self.attempts = attempts
        self.tmpdir = None
        self._servers = []
        self._confdirs = 0

    # -- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if self.tmpdir is not None:
            raise HarnessError("already started")
        self.tmpdir = tempfile.mkdtemp(prefix="velko-e2e-")
        try:
            paths = make_test_ca(self.tmpdir)
            self.ca_cert = paths["ca_cert"]
            self._server_cert = paths["server_cert"]
            self._server_key = paths["server_key"]
            self.trust_dir = make_trust_dir(os.path.join(self.tmpdir, "trust"), self.ca_cert)
            self.ssl_context = ssl.create_default_context(cafile=self.ca_cert)
            self.default_confdir = self.make_confdir()
            failures = []
            for attempt in range(1, self.attempts + 1):
                try:
                    self._start_servers(attempt)
                    return self
                except HarnessError as e:
                    failures.append("attempt %d: %s" % (attempt, e))
                    self._stop_servers()
            raise HarnessError("could not start the ACME test servers\n" + "\n".join(failures))
        except BaseException:
            self.stop()
            raise

    def stop(self):
        self._stop_servers()
        if self.tmpdir is not None:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None

    def server_pids(self):
        """(name, pid) of each server started, challtestsrv first."""
        return [(s.name, s.proc.pid) for s in self._servers]

    def _stop_servers(self):
        # Pebble first: it is the one that talks to challtestsrv.
        for server in reversed(self._servers):
            server.stop()
        self._servers = []

    def _start_servers(self, attempt):
        self.dns_port = _free_tcp_udp_port()
        (self.http01_port, self.tlsalpn01_port, self.https01_port,
         self.challtestsrv_port, self.pebble_port,
         self.pebble_management_port) = _distinct_ports(6, taken=(self.dns_port,))
        self.challtestsrv_url = "http://127.0.0.1:%d" % self.challtestsrv_port
        self.challtestsrv = ChallTestSrv(self.challtestsrv_url)
        self.directory_url = "https://127.0.0.1:%d/dir" % self.pebble_port
        self.acme_url = self.directory_url
        self.pebble_management_url = "https://127.0.0.1:%d" % self.pebble_management_port

        env = dict(os.environ)
        cts = _Server("pebble-challtestsrv", [
            CHALLTESTSRV,
            "-defaultIPv4", "127.0.0.1",
            "-defaultIPv6", "",
            "-dns01", "127.0.0.1:%d" % self.dns_port,
            "-http01", "127.0.0.1:%d" % self.http01_port,
            "-https01", "127.0.0.1:%d" % self.https01_port,
            "-tlsalpn01", "127.0.0.1:%d" % self.tlsalpn01_port,
            "-management", "127.0.0.1:%d" % self.challtestsrv_port,
        ], env, os.path.join(self.tmpdir, "challtestsrv-%d.log" % attempt))
        self._servers.append(cts)

        config = {"pebble": {
            "listenAddress": "127.0.0.1:%d" % self.pebble_port,
            "managementListenAddress": "127.0.0.1:%d" % self.pebble_management_port,
            "certificate": self._server_cert,
            "privateKey": self._server_key,
            "httpPort": self.http01_port,
            "tlsPort": self.tlsalpn01_port,
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
        }}
        config_path = os.path.join(self.tmpdir, "pebble-config.json")
        with open(config_path, "w") as f:
            json.dump(config, f, indent=2)

        penv = dict(os.environ)
        penv["PEBBLE_VA_NOSLEEP"] = "1"
        penv["PEBBLE_WFE_NONCEREJECT"] = str(self.nonce_reject)
        if self.authz_reuse is not None:
            penv["PEBBLE_AUTHZREUSE"] = str(self.authz_reuse)
        penv.update({k: str(v) for k, v in self.pebble_env.items()})
        pebble = _Server("pebble", [
            PEBBLE, "-config", config_path,
            "-dnsserver", "127.0.0.1:%d" % self.dns_port,
        ], penv, os.path.join(self.tmpdir, "pebble-%d.log" % attempt))
        self._servers.append(pebble)

        deadline = time.monotonic() + self.start_timeout
        self._wait_until(deadline, self._challtestsrv_ready, "challtestsrv management API")
        self._wait_until(deadline, self._pebble_ready, "pebble directory " + self.directory_url)

    def _wait_until(self, deadline, probe, what):
        while True:
            for server in self._servers:
                if not server.running():
                    raise HarnessError("%s exited with status %s\n%s" % (
                        server.name, server.proc.returncode, self.logs()))
                # challtestsrv keeps running when one of its listeners fails.
                if "address already in use" in server.log():
                    raise HarnessError("%s could not bind a port\n%s" % (
                        server.name, self.logs()))
            if probe():
                return
            if time.monotonic() > deadline:
                raise HarnessError("timed out waiting for %s\n%s" % (what, self.logs()))
            time.sleep(0.05)

    def _challtestsrv_ready(self):
        try:
            # Harmless request; any HTTP answer shows the API is up.
            _post_json(self.challtestsrv_url + "/clear-txt",
                       {"host": "velko-e2e-probe.invalid."}, timeout=1)
            return True
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False

    def _pebble_ready(self):
        try:
            self.get(self.directory_url, timeout=1)
            return True
        except (OSError, ValueError):
            return False

    def dns_txt(self, name, timeout=2):
        """TXT strings that challtestsrv's DNS server gives for name."""
        return _query_txt(self.dns_port, name, timeout)

    def logs(self):
        """Output of the servers so far, for failure messages."""
        return "".join("--- %s log ---\n%s" % (s.name, s.log()) for s in self._servers)

    # -- talking to pebble from python

    def get(self, url, timeout=5):
        """GET over HTTPS trusting the test CA; returns the body as bytes."""
        with urllib.request.urlopen(url, context=self.ssl_context, timeout=timeout) as resp:
            return resp.read()

    def directory(self):
        return json.loads(self.get(self.directory_url))

    def pebble_root_pem(self, index=0):
        """PEM of the root that Pebble issues under (new at every start)."""
        return self.get("%s/roots/%d" % (self.pebble_management_url, index)).decode()

    def pebble_intermediate_pem(self, index=0):
        return self.get("%s/intermediates/%d" % (self.pebble_management_url, index)).decode()

    def cert_status(self, serial_hex):
        """Pebble's record for a certificate serial (hex): includes "Status"."""
        return json.loads(self.get("%s/cert-status-by-serial/%s" % (
            self.pebble_management_url, serial_hex)))

    # -- running velko

    def make_confdir(self):
        """A fresh, not yet existing configuration directory path."""
        self._confdirs += 1
        return os.path.join(self.tmpdir, "conf%d" % self._confdirs)

    def velko_env(self, env=None):
        """Environment for velko (inherited by its hook)."""
        out = {k: v for k, v in os.environ.items() if k not in _TRUST_ENV}
        out["CHALLTESTSRV_URL"] = self.challtestsrv_url
        if env:
            for k, v in env.items():
                if v is None:
                    out.pop(k, None)
                else:
                    out[k] = v
        return out

    def velko_argv(self, args, confdir=True, acme_url=True, runner=()):
        """velko's command line: [RUNNER...] velko [-a URL] [-c CONFDIR] ARGS...

          acme_url  True: this Pebble's directory; a string: that URL; None: omit -a
          confdir   True: the harness's default directory; a string: that
                    directory; None: omit -c (only for runs that stop before
                    touching a configuration directory, e.g. -V)
          runner    command words put before velko, e.g. a setpriv call that
                    runs it as another user
        """
        argv = [*runner, velko_binary()]
        if acme_url is True:
            acme_url = self.directory_url
        if acme_url is not None:
            argv += ["-a", acme_url]
        if confdir is True:
            confdir = self.default_confdir
        if confdir is not None:
            argv += ["-c", confdir]
        return argv + list(args)

    def run_velko(self, args, confdir=True, input=None, env=None, timeout=60,
                  acme_url=True, cwd=None, runner=()):
        """Run velko with the test CA trusted; returns VelkoResult.

        The command line is that of velko_argv.
          input     text for standard input (default: none, EOF at once)
          env       variables added to (or, with value None, removed from)
                    velko's environment; CHALLTESTSRV_URL is always set
          cwd       working directory of velko (default: this process's)
        """
        return run_in_namespace(self.trust_dir,
                                self.velko_argv(args, confdir, acme_url, runner),
                                input=input, env=self.velko_env(env), timeout=timeout,
                                cwd=cwd)

    def start_velko(self, args, confdir=True, env=None, acme_url=True):
        """Start velko as run_velko would, without waiting for it.

        Standard input, output and error are text pipes, for a test that
        holds a dialogue with it.  The process leads its own session: on
        failure end it with kill_process_group(proc).
        """
        cmd = namespace_command(self.trust_dir, self.velko_argv(args, confdir, acme_url))
        return subprocess.Popen(cmd, env=self.velko_env(env), text=True, errors="replace",
                                bufsize=1, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)


class AcmeTestCase(unittest.TestCase):
    """A test class with its own servers, started once for the class.

    Subclasses set server_options to the AcmeServers arguments they need.
    """

    server_options = {}

    @classmethod
    def setUpClass(cls):
        cls.acme = AcmeServers(**cls.server_options)
        cls.acme.start()

    @classmethod
    def tearDownClass(cls):
        cls.acme.stop()

    @classmethod
    def registered_confdir(cls):
        """A fresh configuration directory with an EC account registered."""
        confdir = cls.acme.make_confdir()
        res = cls.acme.run_velko(["-y", "-t", "EC", "new"], confdir=confdir)
        if res.returncode != 0:
            raise AssertionError("no account could be registered:\n" + res.stderr)
        return confdir


# How far into a second the second of two runs may start: the rest of that
# second is time enough for it to read the clock.
_SAME_SECOND_MARGIN = 0.5


def within_one_second(prepare, first, second, attempts=5):
    """Runs first(state) from the start of a wall-clock second, and second(state)
    right after it in the same second; returns (state, first's result,
    second's result).

    state = prepare() comes before, outside that second. When first ends too
    late in the second for second to read the clock in it, all three run
    again (attempts in all); a machine too slow for that every time skips
    the test rather than pass it without the two runs meeting.
    """
    for _ in range(attempts):
        state = prepare()
        now = time.time()
        time.sleep(int(now) + 1 - now + 0.01)
        began = int(time.time())
        one = first(state)
        if time.time() - began < _SAME_SECOND_MARGIN:
            return state, one, second(state)
    raise unittest.SkipTest("the first run never ended early enough in its second "
                            "for the second run to start in it (%d attempts)" % attempts)


def run_in_namespace(trust_dir, argv, input=None, env=None, timeout=60, cwd=None):
    """Run argv trusting only trust_dir's CA; returns VelkoResult.

    On time-out the whole process group (argv and any children, such as a
    hook) is killed and VelkoTimeout is raised.
    """
    cmd = namespace_command(trust_dir, argv)
    proc = subprocess.Popen(cmd, env=env, text=True, errors="replace",
                            stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, cwd=cwd)
    try:
        out, err = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_process_group(proc)
        out, err = proc.communicate()
        raise VelkoTimeout(argv, timeout, out, err) from None
    return VelkoResult(proc.returncode, out, err)


def kill_process_group(proc):
    """Kill proc's process group (proc was started in a new session)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
