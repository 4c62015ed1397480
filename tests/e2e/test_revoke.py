"""Certificate revocation end to end against Pebble."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

NOBODY = 65534


def read(path):
    with open(path, "rb") as f:
        return f.read()


def serial_of(path):
    """The certificate's serial as hexadecimal digits, as openssl prints it."""
    out = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", path],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().split("=", 1)[1]


def revoked_names(directory):
    return sorted(n for n in os.listdir(directory) if re.fullmatch(r"revoked-\d+\.pem", n))


class RevokeTest(harness.AcmeTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.confdir = cls.registered_confdir()
        cls.names = 0

    def velko(self, *args, **kwargs):
        kwargs.setdefault("confdir", self.confdir)
        return self.acme.run_velko(list(args), **kwargs)

    def assertOk(self, res):
        self.assertEqual(res.returncode, 0, res.stderr + self.acme.logs()[-3000:])

    def issue(self, name=None):
        """Issues a certificate for a new name; returns (name, cert.pem path)."""
        if name is None:
            type(self).names += 1
            name = "revoke%d.example.com" % self.names
        res = self.velko("-t", "EC", "-h", harness.HOOK_PROGRAM, "issue", name)
        self.assertOk(res)
        certfile = os.path.join(self.confdir, name, "cert.pem")
        self.assertTrue(os.path.isfile(certfile), res.stderr)
        return name, certfile

    def assertRevoked(self, serial):
        self.assertEqual(self.acme.cert_status(serial).get("Status"), "Revoked")

    def test_revoked_file_is_renamed_and_the_names_get_a_new_certificate(self):
        name, certfile = self.issue()
        serial = serial_of(certfile)
        self.assertEqual(self.acme.cert_status(serial).get("Status"), "Valid")
        pem = read(certfile)
        certdir = os.path.dirname(certfile)

        res = self.velko("-v", "revoke", certfile)
        self.assertOk(res)
        self.assertRevoked(serial)
        revoked = revoked_names(certdir)
        self.assertEqual(len(revoked), 1, os.listdir(certdir))
        target = os.path.join(certdir, revoked[0])
        revoke_url = self.acme.directory()["revokeCert"]
        self.assertIn("velko: revoking %s at %s\nvelko: revoked %s\n"
                      "velko: renaming %s to %s\n"
                      % (certfile, revoke_url, certfile, certfile, target), res.stderr)
        self.assertFalse(os.path.exists(certfile))
        self.assertEqual(read(target), pem)

        # The file is gone, so issue orders a new certificate.
        _, again = self.issue(name)
        self.assertNotEqual(serial_of(again), serial)

        # Revoking the renamed file again: the authority refuses, the name stays.
        twice = self.velko("revoke", target)
        self.assertEqual(twice.returncode, 2, twice.stderr)
        self.assertTrue(twice.stderr.startswith(
            "velko: failed to revoke %s at %s\n"
            "velko: the server reported the following error:\n" % (target, revoke_url)),
            twice.stderr)
        self.assertIn("urn:ietf:params:acme:error:alreadyRevoked", twice.stderr)
        self.assertEqual(read(target), pem)
        self.assertEqual(revoked_names(certdir), revoked)

    def test_a_bare_file_name_in_the_current_directory(self):
        _, certfile = self.issue()
        serial = serial_of(certfile)
        certdir = os.path.dirname(certfile)
        res = self.velko("-v", "revoke", "cert.pem", cwd=certdir)
        self.assertOk(res)
        self.assertRevoked(serial)
        revoked = revoked_names(certdir)
        self.assertEqual(len(revoked), 1)
        self.assertIn("velko: renaming cert.pem to ./%s\n" % revoked[0], res.stderr)
        self.assertFalse(os.path.exists(certfile))

    def test_a_path_with_percent_signs(self):
        _, certfile = self.issue()
        serial = serial_of(certfile)
        odd = os.path.join(self.acme.tmpdir, "%s%n%d%%")
        os.makedirs(odd, exist_ok=True)
        path = os.path.join(odd, "cert%s.pem")
        shutil.copyfile(certfile, path)
        res = self.velko("-v", "revoke", path)
        self.assertOk(res)
        self.assertRevoked(serial)
        self.assertIn("velko: revoked %s\n" % path, res.stderr)
        revoked = revoked_names(odd)
        self.assertEqual(len(revoked), 1, os.listdir(odd))
        self.assertIn("velko: renaming %s to %s/%s\n" % (path, odd, revoked[0]), res.stderr)
        self.assertFalse(os.path.exists(path))

    def test_two_revocations_from_one_directory_rename_both(self):
        def prepare():
            # cert.pem and, beside it, the certificate it replaced.
            name, certfile = self.issue()
            self.assertOk(self.velko("-t", "EC", "-h", harness.HOOK_PROGRAM, "-f", "issue",
                                     name))
            certdir = os.path.dirname(certfile)
            (backup,) = [os.path.join(certdir, n) for n in os.listdir(certdir)
                         if re.fullmatch(r"cert-\d+\.pem", n)]
            return name, backup, certfile, {read(backup), read(certfile)}

        (name, backup, certfile, pems), one, two = harness.within_one_second(
            prepare, lambda files: self.velko("-v", "revoke", files[1]),
            lambda files: self.velko("-v", "revoke", files[2]))
        self.assertOk(one)
        self.assertOk(two)
        certdir = os.path.dirname(certfile)
        revoked = revoked_names(certdir)
        self.assertEqual(len(revoked), 2, os.listdir(certdir))
        for path, res in ((backup, one), (certfile, two)):
            self.assertFalse(os.path.exists(path))
            m = re.search(r"velko: renaming %s to (\S+)\n" % re.escape(path), res.stderr)
            self.assertTrue(m, res.stderr)
            self.assertIn(os.path.basename(m.group(1)), revoked)
            self.assertRevoked(serial_of(m.group(1)))
        self.assertEqual({read(os.path.join(certdir, n)) for n in revoked}, pems)

        # No revoked certificate is left as cert.pem: issue orders a new one.
        _, again = self.issue(name)
        self.assertNotIn(read(again), pems)

    def test_a_file_without_a_certificate_sends_nothing(self):
        path = os.path.join(self.acme.tmpdir, "not-a-cert.pem")
        with open(path, "w") as f:
            f.write("no certificate here\n")
        res = self.velko("-vv", "revoke", path)
        self.assertEqual(res.returncode, 2, res.stderr)
        self.assertTrue(res.stderr.endswith(
            "velko: cert_der_base64url: cert_load failed\n"
            "velko: failed to load %s\n" % path), res.stderr)
        self.assertNotIn("url=%s" % self.acme.directory()["revokeCert"], res.stderr)
        self.assertTrue(os.path.exists(path))

    def test_a_directory_that_may_not_be_renamed_in(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run velko as another user")
        _, certfile = self.issue()
        serial = serial_of(certfile)
        # A tree that user nobody can read, with the certificate in a
        # directory that only root may change.
        top = tempfile.mkdtemp(prefix="velko-e2e-nobody-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        confdir = os.path.join(top, "conf")
        shutil.copytree(self.confdir, confdir)
        for root, dirs, files in os.walk(confdir):
            for entry in dirs + files:
                os.chown(os.path.join(root, entry), NOBODY, NOBODY)
        os.chown(confdir, NOBODY, NOBODY)
        certdir = os.path.join(top, "certs")
        os.mkdir(certdir, 0o755)
        path = os.path.join(certdir, "cert.pem")
        shutil.copyfile(certfile, path)
        os.chmod(path, 0o444)

        runner = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        res = self.velko("-v", "revoke", path, confdir=confdir, runner=runner, cwd=top)
        self.assertOk(res)
        self.assertRevoked(serial)
        m = re.search(r"velko: failed to rename %s to (%s/revoked-\d+\.pem): "
                      r"Permission denied\n" % (re.escape(path), re.escape(certdir)), res.stderr)
        self.assertTrue(m, res.stderr)
        self.assertIn("velko: renaming %s to %s\n" % (path, m.group(1)), res.stderr)
        self.assertTrue(os.path.exists(path))
        self.assertEqual(revoked_names(certdir), [])


if __name__ == "__main__":
    unittest.main()
