"""issue end to end when a certificate is already there: kept while it is
valid and covers the names, renewed with -d, -f or other names, the previous
one kept as cert-TIME.pem."""

import os
import re
import ssl
import time
import unittest

import issue_checks
from harness import within_one_second
from issue_checks import IssueTestCase


class RenewalTest(IssueTestCase):
    def issued(self, names):
        """A confdir with a certificate for names, a second old."""
        confdir = self.new_account()
        self.assertOk(self.issue(confdir, names))
        self.assertIssued(confdir, names)
        # Backup names have a resolution of one second.
        time.sleep(1)
        return confdir

    def renew(self, confdir, names, *options, issued_names=None):
        """Run issue expecting a new certificate; returns the result."""
        before = issue_checks.snapshot(confdir, issued_names or names)
        started = time.time()
        res = self.issue(confdir, names, *options)
        ended = time.time()
        self.assertOk(res)
        self.assertRenewed(confdir, names, before, res, started, ended)
        self.assertIssued(confdir, names)
        time.sleep(1)
        return res

    def assertKept(self, confdir, names, *options):
        """issue ends with status 1 and no request; returns the days left."""
        certdir = issue_checks.certdir_of(confdir, names)
        before = issue_checks.snapshot(confdir, names)
        logs = self.acme.logs()
        started = time.time()
        res = self.issue(confdir, names, *options)
        ended = time.time()
        self.assertEqual(res.returncode, 1, res.stderr)
        self.assertEqual(self.acme.logs(), logs, "a request reached the servers")
        self.assertUnchanged(confdir, names, before)

        lines = res.stderr.splitlines()
        self.assertRegex(lines[0], r"^velko: version 1\.0\.19 starting on .+")
        for line in lines[1:-3]:
            self.assertTrue(line.startswith("velko: loading key from "), res.stderr)
        m = re.fullmatch(r"velko: %s/cert\.pem expires in (-?\d+) days" % re.escape(certdir),
                         lines[-2])
        self.assertTrue(m, res.stderr)
        days = int(m.group(1))
        self.assertEqual(lines[-3:], [
            "velko: checking existence and expiration of %s/cert.pem" % certdir,
            "velko: %s/cert.pem expires in %d days" % (certdir, days),
            "velko: skipping %s/cert.pem" % certdir,
        ])
        leaf = issue_checks.pem_certificates(before.data.decode())[0]
        end = issue_checks.openssl("x509", "-noout", "-enddate", input=leaf)
        expiry = ssl.cert_time_to_seconds(end.strip().split("=", 1)[1])
        self.assertIn(days, range(int((expiry - ended) // 86400),
                                  int((expiry - started) // 86400) + 1))
        return days

    def test_valid_certificate_is_kept_until_days_reach_it(self):
        names = ["kept.example.test", "www.kept.example.test"]
        confdir = self.issued(names)
        days = self.assertKept(confdir, names)
        self.assertGreater(days, 30)
        # A certificate that carries more names than asked for still serves.
        self.assertKept(confdir, names[:1])
        # Exactly the days left is not yet due; one more is.
        self.assertEqual(self.assertKept(confdir, names, "-d", str(days)), days)
        res = self.renew(confdir, names, "-d", str(days + 1))
        certdir = issue_checks.certdir_of(confdir, names)
        self.assertIn("velko: %s/cert.pem is due for renewal\n" % certdir, res.stderr)
        self.assertNotIn("forcing reissue", res.stderr)

    def test_force_renews_and_keeps_each_previous_certificate(self):
        names = ["forced.example.test"]
        confdir = self.issued(names)
        certdir = issue_checks.certdir_of(confdir, names)
        first = self.renew(confdir, names, "-f")
        self.assertIn("velko: forcing reissue of %s/cert.pem\n" % certdir, first.stderr)
        self.assertNotIn("due for renewal", first.stderr)
        # A second renewal backs up the first renewal's certificate beside the
        # original's backup.
        self.renew(confdir, names, "--force")
        self.assertEqual(len(issue_checks.backups(certdir)), 2)

    def test_other_names_renew(self):
        names = ["names.example.test"]
        confdir = self.issued(names)
        certdir = issue_checks.certdir_of(confdir, names)
        more = names + ["extra.names.example.test"]
        res = self.renew(confdir, more, issued_names=names)
        self.assertIn("velko: %s/cert.pem does not include extra.names.example.test\n" % certdir,
                      res.stderr)

    def test_wildcard_names_are_not_expanded(self):
        names = ["*.wide.example.test", "wide.example.test"]
        confdir = self.issued(names)
        certdir = issue_checks.certdir_of(confdir, names)
        # The same IDENT, and names the certificate carries as they are.
        self.assertKept(confdir, ["wide.example.test"])
        self.assertKept(confdir, ["*.wide.example.test"])
        # A name one label below is not taken as covered by the wildcard.
        below = ["wide.example.test", "host.wide.example.test"]
        res = self.renew(confdir, below, issued_names=names)
        self.assertIn("velko: %s/cert.pem does not include host.wide.example.test\n" % certdir,
                      res.stderr)

    def test_certificate_of_another_key_is_renewed(self):
        """A certificate whose key was removed or replaced since is renewed,
        without -f, and kept as cert-TIME.pem."""
        names = ["rekeyed.example.test"]
        confdir = self.issued(names)
        certdir = issue_checks.certdir_of(confdir, names)
        key_path = issue_checks.cert_key_path(confdir, names)
        mismatch = "velko: %s/cert.pem does not match the certificate key\n" % certdir

        def replace_key():
            os.unlink(key_path)
            issue_checks.openssl("genpkey", "-algorithm", "RSA",
                                 "-pkeyopt", "rsa_keygen_bits:2048", "-out", key_path)
            os.chmod(key_path, 0o400)

        cases = [
            ("key removed", lambda: os.unlink(key_path)),
            ("key replaced by another RSA key", replace_key),
        ]
        for what, change in cases:
            with self.subTest(what):
                change()
                res = self.renew(confdir, names)
                self.assertIn(mismatch, res.stderr)
                self.assertNotIn("forcing reissue", res.stderr)
                # The new certificate is for the key now in place.
                self.assertKept(confdir, names)

    def test_leftover_temporary_file_is_replaced(self):
        names = ["leftover.example.test"]
        confdir = self.issued(names)
        path = issue_checks.cert_path(confdir, names)
        victim = os.path.join(self.acme.tmpdir, "victim-%s" % os.path.basename(confdir))
        with open(victim, "w") as f:
            f.write("not to be touched\n")

        def read_only_leftover(tmp):
            with open(tmp, "w") as f:
                f.write("half a certificate")
            os.chmod(tmp, 0o444)

        cases = [
            ("read-only leftover", read_only_leftover),
            ("symlink", lambda tmp: os.symlink(victim, tmp)),
        ]
        for what, plant in cases:
            with self.subTest(what):
                plant(path + ".tmp")
                self.renew(confdir, names, "-f")
                self.assertFalse(os.path.islink(path))
                self.assertFalse(os.path.lexists(path + ".tmp"))
                self.assertEqual(issue_checks.read_text(victim), "not to be touched\n")


    def test_taken_backup_name_stops_the_install(self):
        names = ["taken.example.test"]
        confdir = self.issued(names)
        certdir = issue_checks.certdir_of(confdir, names)
        path = issue_checks.cert_path(confdir, names)
        # Whatever second the run begins in, its backup name is taken.
        now = int(time.time())
        planted = [os.path.join(certdir, "cert-%d.pem" % t) for t in range(now, now + 60)]
        for name in planted:
            with open(name, "w") as f:
                f.write("taken\n")
        before = issue_checks.snapshot(confdir, names)
        res = self.issue(confdir, names, "-f")
        self.assertEqual(res.returncode, 2, res.stderr)
        self.assertRegex(res.stderr, r"velko: failed to link %s/cert-\d+\.pem to %s: File exists\n$"
                         % (re.escape(certdir), re.escape(path)))
        self.assertUnchanged(confdir, names, before)
        for name in planted:
            self.assertEqual(issue_checks.read_text(name), "taken\n")
        # The new chain waits in cert.pem.tmp; the next run starts afresh.
        chain = issue_checks.read_text(path + ".tmp")
        self.assertChainVerifies(chain)
        self.assertNotEqual(chain.encode(), before.data)
        for name in planted:
            os.unlink(name)
        time.sleep(1)
        self.renew(confdir, names, "-f")



class BackToBackTest(IssueTestCase):
    # Every order reuses the valid authorization, so that an issue is over
    # well within a second.
    server_options = {"authz_reuse": 100}

    def test_two_forced_renewals_within_one_second_both_install(self):
        names = ["twice.example.test"]
        runs = []

        def prepare():
            confdir = self.new_account()
            self.assertOk(self.issue(confdir, names))
            del runs[:]
            return confdir

        def renew(confdir):
            before = issue_checks.snapshot(confdir, names)
            started = time.time()
            res = self.issue(confdir, names, "-f")
            runs.append((before, res, started, time.time()))
            return res

        confdir, first, second = within_one_second(prepare, renew, renew)
        self.assertOk(first)
        self.assertOk(second)
        (before, _, _, _), (between, _, started, ended) = runs
        self.assertRenewed(confdir, names, between, second, started, ended)
        self.assertIssued(confdir, names)
        # The first run's backup, the certificate from before both, stays
        # beside the second's.
        certdir = issue_checks.certdir_of(confdir, names)
        kept = between.backups - before.backups
        self.assertEqual(len(kept), 1, sorted(between.backups))
        first_backup = os.path.join(certdir, kept.pop())
        self.assertIn("velko: backed up %s as %s\n"
                      % (issue_checks.cert_path(confdir, names), first_backup), first.stderr)
        self.assertEqual(os.stat(first_backup).st_ino, before.inode)
        self.assertEqual(issue_checks.read_bytes(first_backup), before.data)
        self.assertEqual(len(issue_checks.backups(certdir)), 2)


if __name__ == "__main__":
    unittest.main()
