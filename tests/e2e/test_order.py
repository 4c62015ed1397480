"""Certificate issue and renewal end to end against Pebble."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness


def openssl(*args, input=None):
    return subprocess.run(["openssl"] + list(args), input=input, capture_output=True,
                          text=True, check=True).stdout


class IssueTest(harness.AcmeTestCase):
    # Every order needs its challenges done, so a hook that serves nothing
    # fails for certain.
    server_options = {"authz_reuse": 0}
    NAMES = ["order.example", "www.order.example"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.confdir = cls.registered_confdir()

    def velko(self, *args, env=None, confdir=None):
        return self.acme.run_velko(["-h", harness.HOOK_PROGRAM] + list(args),
                                   confdir=confdir or self.confdir, env=env, timeout=120)

    def path(self, *parts):
        return os.path.join(self.confdir, *parts)

    def assertOk(self, res):
        self.assertEqual(res.returncode, 0, res.stderr + self.acme.logs()[-3000:])

    def check_installed(self, names):
        cert = self.path(names[0], "cert.pem")
        self.assertEqual(stat.S_IMODE(os.stat(cert).st_mode), 0o444 & ~self.umask())
        with tempfile.TemporaryDirectory() as tmp:
            chain = os.path.join(tmp, "chain.pem")
            with open(chain, "w") as f:
                f.write(self.acme.pebble_intermediate_pem())
            root = os.path.join(tmp, "root.pem")
            with open(root, "w") as f:
                f.write(self.acme.pebble_root_pem())
            out = openssl("verify", "-CAfile", root, "-untrusted", chain, cert)
            self.assertIn(": OK", out)
        cert_key = openssl("x509", "-in", cert, "-noout", "-pubkey")
        own_key = openssl("pkey", "-in", self.path("private", names[0], "key.pem"),
                          "-pubout")
        self.assertEqual(cert_key, own_key)
        text = openssl("x509", "-in", cert, "-noout", "-ext", "subjectAltName")
        self.assertEqual(re.findall(r"DNS:([^,\s]+)", text), names)

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_issue_keep_and_renew(self):
        names = self.NAMES
        res = self.velko("-v", "issue", *names)
        self.assertOk(res)
        self.assertIn("velko: renaming %s.tmp to %s\n"
                      % (self.path(names[0], "cert.pem"), self.path(names[0], "cert.pem")),
                      res.stderr)
        self.check_installed(names)
        cert = self.path(names[0], "cert.pem")
        with open(cert, "rb") as f:
            first = f.read()

        again = self.velko("-v", "issue", *names)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn("velko: skipping %s\n" % cert, again.stderr)
        self.assertNotIn("fetching directory", again.stderr)

        old_inode = os.stat(cert).st_ino
        forced = self.velko("-v", "-f", "issue", *names)
        self.assertOk(forced)
        self.assertIn("velko: forcing reissue of %s\n" % cert, forced.stderr)
        self.check_installed(names)
        backups = [n for n in os.listdir(self.path(names[0]))
                   if re.fullmatch(r"cert-\d+\.pem", n)]
        self.assertEqual(len(backups), 1, backups)
        backup = self.path(names[0], backups[0])
        self.assertEqual(os.stat(backup).st_ino, old_inode)
        with open(backup, "rb") as f:
            self.assertEqual(f.read(), first)

    def test_failed_validation_leaves_the_certificate(self):
        names = ["kept.example"]
        self.assertOk(self.velko("issue", *names))
        # The failing run uses another account with a copy of the certificate
        # and its key: authorizations belong to an account, and Pebble now
        # and then reuses a valid one even when told never to.
        confdir = self.registered_confdir()
        for relpath, mode, dir_mode in (("private/%s/key.pem" % names[0], 0o400, 0o700),
                                        ("%s/cert.pem" % names[0], 0o444, 0o755)):
            target = os.path.join(confdir, relpath)
            os.makedirs(os.path.dirname(target), mode=dir_mode)
            shutil.copyfile(self.path(relpath), target)
            os.chmod(target, mode)
        cert = os.path.join(confdir, names[0], "cert.pem")
        with open(cert, "rb") as f:
            before = f.read()
        res = self.velko("-f", "issue", *names, env={"CHALLTESTSRV_HOOK_SERVE": "0"},
                         confdir=confdir)
        self.assertEqual(res.returncode, 2, res.stderr)
        self.assertIn("velko: failed to authorize order at ", res.stderr)
        with open(cert, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(cert))), ["cert.pem"])

if __name__ == "__main__":
    unittest.main()
