"""issue end to end: certificate key kinds and sizes, and must-staple."""

import unittest

import issue_checks
from issue_checks import IssueTestCase


class CertificateKeysTest(IssueTestCase):
    def test_key_kinds_and_sizes(self):
        cases = [
            # (options of issue, the key the certificate must carry)
            ([], ("RSA", 2048)),
            (["-t", "RSA", "-b", "3072"], ("RSA", 3072)),
            (["-t", "EC"], ("EC", "P-256")),
            (["-t", "ec", "-b", "384"], ("EC", "P-384")),
        ]
        for options, key in cases:
            with self.subTest(options=options):
                confdir = self.new_account()
                names = ["%s-%s.keys.example.test" % (key[0].lower(), key[1])]
                res = self.issue(confdir, names, *options)
                self.assertOk(res)
                self.assertIssued(confdir, names, key=key)

    def test_must_staple_only_with_m(self):
        # Pebble does not copy the TLS feature into the certificate, so the
        # request that reached it is what shows the flag.
        cases = [
            # (options of issue, certificate key, TLS features of the request)
            (["-m"], ("RSA", 2048), ["status_request"]),
            (["--must-staple", "-t", "EC", "-b", "384"], ("EC", "P-384"), ["status_request"]),
            ([], ("RSA", 2048), None),
        ]
        for options, key, features in cases:
            with self.subTest(options=options):
                confdir = self.new_account()
                names = ["staple-%s-%d.example.test" % (key[0].lower(), len(options)),
                         "www.staple.example.test"]
                res = self.issue(confdir, names, *options, verbosity="-vv")
                self.assertOk(res)
                self.assertIssued(confdir, names, key=key)
                csr = issue_checks.finalize_csr_text(res.stderr)
                self.assertEqual(issue_checks.tls_features(csr), features, csr)
                self.assertIn("Subject: CN = %s\n" % names[0], csr)


if __name__ == "__main__":
    unittest.main()
