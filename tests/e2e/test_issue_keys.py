"""issue end to end: certificate key kinds and sizes, and must-staple."""

import unittest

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

    def test_must_staple(self):
        for options, key in (([], ("RSA", 2048)), (["-t", "EC", "-b", "384"], ("EC", "P-384"))):
            with self.subTest(options=options):
                confdir = self.new_account()
                names = ["staple-%s.example.test" % key[0].lower(), "www.staple.example.test"]
                res = self.issue(confdir, names, "-m", *options)
                self.assertOk(res)
                self.assertIssued(confdir, names, must_staple=True, key=key)
        # Without -m: every other test's assertIssued finds no TLS feature.


if __name__ == "__main__":
    unittest.main()
