"""Shared pieces of the end-to-end tests of `issue`: running it against Pebble
and checking what it leaves in the configuration directory with openssl."""

import base64
import collections
import os
import re
import stat
import subprocess
import tempfile

import harness

# An issue polls every 5 seconds; several names make several authorizations.
ISSUE_TIMEOUT = 240

_UMASK = os.umask(0)
os.umask(_UMASK)

_PEM_CERT = re.compile(r"-----BEGIN CERTIFICATE-----\r?\n.*?-----END CERTIFICATE-----", re.S)
_BACKUP = re.compile(r"cert-(\d+)\.pem")

# cert.pem as it was before a run: its inode, its bytes and the backups beside it.
Snapshot = collections.namedtuple("Snapshot", "inode data backups")


def openssl(*args, input=None):
    proc = subprocess.run(["openssl", *args], input=input, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError("openssl %s failed:\n%s" % (" ".join(args), proc.stderr))
    return proc.stdout


def pem_certificates(text):
    return [m.group(0) + "\n" for m in _PEM_CERT.finditer(text)]


def cert_dns_names(pem):
    out = openssl("x509", "-noout", "-ext", "subjectAltName", input=pem)
    return re.findall(r"DNS:([^,\s]+)", out)


def cert_text(pem):
    return openssl("x509", "-noout", "-text", input=pem)


def cert_serial(pem):
    return openssl("x509", "-noout", "-serial", input=pem).strip().split("=", 1)[1]


def fingerprint(pem):
    return openssl("x509", "-noout", "-fingerprint", "-sha256", input=pem).strip()


def tls_features(text):
    """The TLS feature names in openssl's text of a certificate or a request,
    None without the extension."""
    m = re.search(r"TLS Feature: *(?:critical)?\n((?: {16,}.*\n)+)", text)
    return m.group(1).split() if m else None


def finalize_csr_text(stderr):
    """openssl's text of the certificate request that a -vv run finalized
    its order with."""
    m = re.search(r'^velko: acme_post: url=\S+ payload=\{"csr": "([A-Za-z0-9_-]+)"\}', stderr, re.M)
    if not m:
        raise AssertionError("no finalize request in:\n" + stderr)
    der = base64.urlsafe_b64decode(m.group(1) + "=" * (-len(m.group(1)) % 4))
    proc = subprocess.run(["openssl", "req", "-inform", "DER", "-noout", "-text"], input=der,
                          capture_output=True)
    if proc.returncode != 0:
        raise AssertionError("openssl req failed:\n" + proc.stderr.decode())
    return proc.stdout.decode()


def ident_of(names):
    first = names[0]
    return first[2:] if first.startswith("*.") else first


def certdir_of(confdir, names):
    return os.path.join(confdir, ident_of(names))


def cert_path(confdir, names):
    return os.path.join(certdir_of(confdir, names), "cert.pem")


def cert_key_path(confdir, names):
    return os.path.join(confdir, "private", ident_of(names), "key.pem")


def read_text(path):
    with open(path) as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def backups(certdir):
    return {n for n in os.listdir(certdir) if _BACKUP.fullmatch(n)}


def snapshot(confdir, names):
    path = cert_path(confdir, names)
    return Snapshot(os.stat(path).st_ino, read_bytes(path),
                    backups(certdir_of(confdir, names)))


def hook_calls(log_path):
    """The calls a CHALLTESTSRV_HOOK_LOG file recorded, as tuples
    (method, type, identifier, token, key authorization)."""
    try:
        with open(log_path) as f:
            return [tuple(line.split(" ")) for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def hook_runs(stderr, method):
    """The "running HOOK METHOD TYPE IDENT TOKEN KEYAUTH" lines of a -v run,
    as tuples (hook, type, identifier, token, key authorization)."""
    runs = re.findall(r"^velko: running (\S+) %s (\S+) (\S+) (\S+) (\S+)$" % method,
                      stderr, re.M)
    return [tuple(r) for r in runs]


def nonce_triple_rejection(stderr):
    """True when a failed run ended on a request rejected three times in a
    row for its nonce, the one way Pebble's random rejections can end a run:
    the last two retries come right before the failing step's own line and
    the server's badNonce problem."""
    lines = [l for l in stderr.splitlines() if l.startswith("velko: ")]
    try:
        first_error = lines.index("velko: the server reported the following error:")
    except ValueError:
        return False
    retry = "velko: acme_post: server rejected nonce, retrying"
    return (first_error >= 3 and lines[first_error - 3] == retry
            and lines[first_error - 2] == retry
            and "urn:ietf:params:acme:error:badNonce" in stderr)


class IssueTestCase(harness.AcmeTestCase):
    """Pebble and challtestsrv for one class, with helpers to register an
    account, run `issue` and check the certificate it installed."""

    maxDiff = None

    def setUp(self):
        self._root_pem = None

    def assertOk(self, res):
        self.assertEqual(res.returncode, 0, res.stderr + self.acme.logs()[-3000:])

    def new_account(self):
        """A fresh configuration directory with an EC account registered."""
        confdir = self.acme.make_confdir()
        # -v shows the nonce retries that nonce_triple_rejection looks for.
        args = ["-v", "-y", "-t", "EC", "new"]
        res = self.acme.run_velko(args, confdir=confdir)
        if res.returncode != 0 and nonce_triple_rejection(res.stderr):
            res = self.acme.run_velko(args, confdir=confdir)
        self.assertOk(res)
        return confdir

    def hook_log(self):
        fd, path = tempfile.mkstemp(prefix="hook-", suffix=".log", dir=self.acme.tmpdir)
        os.close(fd)
        return path

    def issue(self, confdir, names, *options, hook=harness.HOOK_PROGRAM, env=None,
              verbosity="-v", input=None, runner=()):
        """Run `[RUNNER...] velko [-v] [-h HOOK] OPTIONS... issue NAMES...`."""
        args = [verbosity] if verbosity else []
        if hook is not None:
            args += ["-h", hook]
        args += list(options) + ["issue"] + list(names)
        return self.acme.run_velko(args, confdir=confdir, env=env, input=input,
                                   timeout=ISSUE_TIMEOUT, runner=runner)

    def root_pem(self):
        if self._root_pem is None:
            self._root_pem = self.acme.pebble_root_pem()
        return self._root_pem

    def assertChainVerifies(self, chain_pem):
        certs = pem_certificates(chain_pem)
        self.assertGreaterEqual(len(certs), 2, "no intermediate after the certificate:\n"
                                + chain_pem)
        self.assertEqual(fingerprint(certs[1]), fingerprint(self.acme.pebble_intermediate_pem()))
        with tempfile.TemporaryDirectory(dir=self.acme.tmpdir) as d:
            paths = {}
            for name, text in (("root", self.root_pem()), ("leaf", certs[0]),
                               ("rest", "".join(certs[1:]))):
                paths[name] = os.path.join(d, name + ".pem")
                with open(paths[name], "w") as f:
                    f.write(text)
            proc = subprocess.run(["openssl", "verify", "-no-CApath", "-no-CAstore",
                                   "-CAfile", paths["root"], "-untrusted", paths["rest"],
                                   paths["leaf"]], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, "%s: OK\n" % paths["leaf"])

    def assertIssued(self, confdir, names, key=("RSA", 2048)):
        """cert.pem for names is in place and sound; returns its text.

        key: ("RSA", bits) or ("EC", "P-256" | "P-384"), the certificate key.
        """
        path = cert_path(confdir, names)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o444 & ~_UMASK)
        self.assertFalse(os.path.exists(path + ".tmp"))
        chain = read_text(path)
        self.assertChainVerifies(chain)
        leaf = pem_certificates(chain)[0]
        self.assertEqual(cert_dns_names(leaf), list(names))
        self.assertEqual(openssl("x509", "-noout", "-pubkey", input=leaf),
                         openssl("pkey", "-pubout", "-in", cert_key_path(confdir, names)))
        text = cert_text(leaf)
        if key[0] == "RSA":
            self.assertIn("Public Key Algorithm: rsaEncryption", text)
            self.assertIn("Public-Key: (%d bit)" % key[1], text)
        else:
            self.assertIn("Public Key Algorithm: id-ecPublicKey", text)
            self.assertIn("NIST CURVE: %s" % key[1], text)
        return chain

    def assertRenewed(self, confdir, names, before, res, started, ended):
        """A run between the times started and ended replaced cert.pem and
        kept the previous one as cert-TIME.pem, a second name of its inode."""
        certdir = certdir_of(confdir, names)
        path = os.path.join(certdir, "cert.pem")
        new = backups(certdir) - before.backups
        self.assertEqual(len(new), 1, (sorted(backups(certdir)), res.stderr))
        backup = new.pop()
        when = int(_BACKUP.fullmatch(backup).group(1))
        self.assertTrue(int(started) <= when <= ended, (backup, started, ended))
        backup = os.path.join(certdir, backup)
        self.assertEqual(os.stat(backup).st_ino, before.inode)
        self.assertEqual(read_bytes(backup), before.data)
        self.assertNotEqual(os.stat(path).st_ino, before.inode)
        self.assertNotEqual(cert_serial(read_text(path)), cert_serial(before.data.decode()))
        self.assertIn("velko: backed up %s as %s\n" % (path, backup), res.stderr)
        self.assertIn("velko: renaming %s.tmp to %s\n" % (path, path), res.stderr)

    def assertUnchanged(self, confdir, names, before):
        """cert.pem, byte for byte and inode, and its backups are as they were."""
        self.assertEqual(snapshot(confdir, names), before)
