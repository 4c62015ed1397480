"""issue end to end: challenge types through the hook, several names and a
wildcard, each certificate checked with openssl."""

import os
import re
import stat
import unittest

import issue_checks
from issue_checks import IssueTestCase


class ChallengeTypesTest(IssueTestCase):
    def test_the_hook_declines_one_type_and_the_other_is_used(self):
        for ctype in ("dns-01", "http-01"):
            with self.subTest(ctype=ctype):
                confdir = self.new_account()
                names = ["%s.types.example.test" % ctype.replace("-", "")]
                log = self.hook_log()
                res = self.issue(confdir, names, verbosity="-vv",
                                 env={"CHALLTESTSRV_HOOK_TYPES": ctype,
                                      "CHALLTESTSRV_HOOK_LOG": log})
                self.assertOk(res)
                self.assertIssued(confdir, names)

                # The challenges in the server's order, from the dump of the
                # authorization; each is offered until the hook takes one.
                authz = res.stderr.split("velko: retrieving authorization at ", 1)[1]
                authz = authz.split("velko: running ", 1)[0]
                offered = re.findall(r'"type": "([a-z0-9-]+-[0-9]+)"', authz)
                self.assertIn(ctype, offered, authz)
                offered = offered[:offered.index(ctype) + 1]

                calls = issue_checks.hook_calls(log)
                self.assertEqual([c[1] for c in calls if c[0] == "begin"], offered)
                for declined in offered[:-1]:
                    self.assertIn("velko: challenge %s declined\n" % declined, res.stderr)
                accepted = calls[len(offered) - 1]
                self.assertEqual(accepted[2], names[0])
                self.assertEqual(calls[len(offered):], [("done",) + accepted[1:]])
                self.assertEqual(res.stderr.count("velko: starting challenge at "), 1)

    def test_first_issue_creates_the_certificate_directories(self):
        confdir = self.new_account()
        names = ["fresh.example.test"]
        res = self.issue(confdir, names)
        self.assertOk(res)
        self.assertIssued(confdir, names)
        keydir = os.path.join(confdir, "private", names[0])
        certdir = os.path.join(confdir, names[0])
        umask = os.umask(0)
        os.umask(umask)
        mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
        self.assertEqual(mode(keydir), 0o700 & ~umask)
        self.assertEqual(mode(certdir), 0o755 & ~umask)
        self.assertEqual(mode(os.path.join(keydir, "key.pem")), 0o400)
        for path in (keydir, certdir):
            self.assertIn("velko: created directory %s\n" % path, res.stderr)
        # No certificate yet: nothing to back up.
        self.assertNotIn("backed up", res.stderr)
        self.assertEqual(issue_checks.backups(certdir), set())
        self.assertIn("velko: saving certificate to %s/cert.pem.tmp\n" % certdir, res.stderr)


class NamesTest(IssueTestCase):
    def test_names_in_command_line_order(self):
        cases = [
            ["one.example.test"],
            ["two.example.test", "www.two.example.test"],
            # Not in sorted order, so that a sort anywhere would show.
            ["c.three.example.test", "a.three.example.test", "b.three.example.test"],
        ]
        for names in cases:
            with self.subTest(names=names):
                confdir = self.new_account()
                log = self.hook_log()
                res = self.issue(confdir, names, env={"CHALLTESTSRV_HOOK_LOG": log})
                self.assertOk(res)
                self.assertIssued(confdir, names)
                self.assertIn("velko: creating new order for %s at " % names[0], res.stderr)
                done = [c[2] for c in issue_checks.hook_calls(log) if c[0] == "done"]
                self.assertEqual(sorted(done), sorted(names))

    def test_wildcard_with_its_base_name(self):
        confdir = self.new_account()
        names = ["*.wild.example.test", "wild.example.test"]
        log = self.hook_log()
        res = self.issue(confdir, names, env={"CHALLTESTSRV_HOOK_LOG": log})
        self.assertOk(res)
        # IDENT is the base name: the files live under wild.example.test.
        self.assertEqual(issue_checks.cert_path(confdir, names),
                         os.path.join(confdir, "wild.example.test", "cert.pem"))
        self.assertIssued(confdir, names)
        self.assertIn("velko: creating new order for wild.example.test at ", res.stderr)
        calls = issue_checks.hook_calls(log)
        done = [c for c in calls if c[0] == "done"]
        self.assertEqual(len(done), 2, calls)
        # The server names a wildcard's authorization by its base domain, and
        # only dns-01 can prove it.
        self.assertEqual({c[2] for c in calls}, {"wild.example.test"})
        self.assertIn("dns-01", [c[1] for c in done])


if __name__ == "__main__":
    unittest.main()
