"""issue end to end: challenge types through the hook, several names and a
wildcard, each certificate checked with openssl."""

import os
import re
import signal
import stat
import unittest

import harness
import issue_checks
from issue_checks import IssueTestCase

# Runs the program named by its arguments with SIGCHLD ignored, as some
# supervisors start their programs; the ignored action survives the exec.
SIGCHLD_IGNORED = ("python3", "-c",
                   "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                   "os.execv(sys.argv[1], sys.argv[1:])")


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


class HookProcessTest(IssueTestCase):
    def signal_mask_hook(self, mask_log):
        """The challtestsrv hook, behind a wrapper that first appends the
        hex mask of the signals it was started with ignored to mask_log."""
        path = os.path.join(self.acme.tmpdir, "signal-mask-hook")
        with open(path, "w") as f:
            f.write('#!/bin/sh\nsed -n "s/^SigIgn:\\t//p" /proc/$$/status >> "%s"\n'
                    'exec "%s" "$@"\n' % (mask_log, harness.HOOK_PROGRAM))
        os.chmod(path, 0o755)
        return path

    def test_an_ignored_sigchld_does_not_hide_the_hook_exit_status(self):
        confdir = self.new_account()
        names = ["sigchld.example.test"]
        log, mask_log = self.hook_log(), self.hook_log()
        res = self.issue(confdir, names, hook=self.signal_mask_hook(mask_log),
                         runner=SIGCHLD_IGNORED, env={"CHALLTESTSRV_HOOK_LOG": log})
        self.assertOk(res)
        self.assertIssued(confdir, names)
        self.assertNotIn("waitpid", res.stderr)

        # Declined types come first; the accepted one is the last "begin",
        # and its "done" run ends the list.
        calls = issue_checks.hook_calls(log)
        self.assertGreaterEqual(len(calls), 2, res.stderr)
        self.assertEqual([c[0] for c in calls], ["begin"] * (len(calls) - 1) + ["done"])
        self.assertEqual(calls[-1][1:], calls[-2][1:])
        self.assertEqual(calls[-1][2], names[0])

        # Every run of the hook started with the default action for SIGCHLD.
        with open(mask_log) as f:
            masks = f.read().split()
        self.assertEqual(len(masks), len(calls))
        for mask in masks:
            self.assertFalse(int(mask, 16) & (1 << (signal.SIGCHLD - 1)), masks)


if __name__ == "__main__":
    unittest.main()
