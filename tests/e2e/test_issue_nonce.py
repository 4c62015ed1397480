"""issue end to end against a server that rejects one good nonce in ten."""

import unittest

import issue_checks
from issue_checks import IssueTestCase


class NonceRejectedSometimesIssueTest(IssueTestCase):
    server_options = {"nonce_reject": 10}

    def test_every_issue_succeeds(self):
        retried = 0
        for i in range(5):
            names = ["n%d.nonce.example.test" % i, "www.n%d.nonce.example.test" % i]
            with self.subTest(names=names):
                confdir = self.new_account()
                res = self.issue(confdir, names)
                retried += res.stderr.count("velko: acme_post: server rejected nonce, retrying\n")
                if res.returncode != 0:
                    # Three rejections of one request in a row end a run, one
                    # request in a thousand at this rate; that alone may be
                    # tried again.
                    self.assertTrue(issue_checks.nonce_triple_rejection(res.stderr), res.stderr)
                    res = self.issue(confdir, names)
                    retried += res.stderr.count(
                        "velko: acme_post: server rejected nonce, retrying\n")
                self.assertOk(res)
                self.assertIssued(confdir, names)
        self.assertGreater(retried, 0, "no nonce was ever rejected")


if __name__ == "__main__":
    unittest.main()
