"""issue end to end when a challenge fails: the hook set up nothing or the
wrong value, the server finds the challenge invalid, the hook is told
"failed", and the certificate in place stays as it was."""

import os
import shutil
import time
import unittest

import harness
import issue_checks
from issue_checks import IssueTestCase


class FailedChallengeTest(IssueTestCase):
    # Every order gets fresh authorizations, so that the hook is always asked.
    server_options = {"authz_reuse": 0}

    def wrong_value_hook(self):
        """A hook that serves what the real hook would, with a wrong value."""
        path = os.path.join(self.acme.tmpdir, "wrong-value-hook")
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "$1" "$2" "$3" "$4" "wrong$5"\n' % harness.HOOK_PROGRAM)
        os.chmod(path, 0o755)
        return path

    def account_with_certificate_of(self, confdir, names):
        """A new account whose configuration directory holds a copy of the
        certificate key and cert.pem of names in confdir."""
        copy = self.new_account()
        for source, mode, dir_mode in ((issue_checks.cert_key_path(confdir, names), 0o400, 0o700),
                                       (issue_checks.cert_path(confdir, names), 0o444, 0o755)):
            target = os.path.join(copy, os.path.relpath(source, confdir))
            os.makedirs(os.path.dirname(target), mode=dir_mode)
            shutil.copyfile(source, target)
            os.chmod(target, mode)
        return copy

    def test_failed_challenge_leaves_the_certificate(self):
        names = ["failing.example.test"]
        first = self.new_account()
        self.assertOk(self.issue(first, names))
        self.assertIssued(first, names)
        wrong = self.wrong_value_hook()
        cases = [
            # (what the hook does, hook program, challenge type it accepts, hook env)
            ("serves nothing", harness.HOOK_PROGRAM, "dns-01", {"CHALLTESTSRV_HOOK_SERVE": "0"}),
            ("serves nothing", harness.HOOK_PROGRAM, "http-01", {"CHALLTESTSRV_HOOK_SERVE": "0"}),
            ("wrong TXT value", wrong, "dns-01", {}),
            ("wrong http-01 body", wrong, "http-01", {}),
        ]
        for what, hook, ctype, env in cases:
            with self.subTest(what=what, ctype=ctype):
                # A fresh account per case: authorizations belong to an
                # account, so none of the first issue's can be reused.
                confdir = self.account_with_certificate_of(first, names)
                before = issue_checks.snapshot(confdir, names)
                log = self.hook_log()
                env = dict(env, CHALLTESTSRV_HOOK_TYPES=ctype, CHALLTESTSRV_HOOK_LOG=log)
                res = self.issue(confdir, names, "-f", hook=hook, env=env)
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertUnchanged(confdir, names, before)
                self.assertFalse(os.path.exists(issue_checks.cert_path(confdir, names) + ".tmp"))

                begun = [r for r in issue_checks.hook_runs(res.stderr, "begin") if r[1] == ctype]
                self.assertEqual(len(begun), 1, res.stderr)
                self.assertEqual(issue_checks.hook_runs(res.stderr, "failed"), begun)
                self.assertEqual(issue_checks.hook_runs(res.stderr, "done"), [])
                self.assertEqual([c[0] for c in issue_checks.hook_calls(log)
                                  if c[1] == ctype], ["begin", "failed"])
                self.assertRegex(res.stderr, r"velko: challenge \S+ failed with status invalid\n"
                                 r"velko: the server reported the following error:\n")
                self.assertRegex(res.stderr, r"velko: failed to authorize order at \S+\n$")
                self.assertNotIn("finalizing order", res.stderr)

        # The account still gets a certificate once the hook is right again.
        time.sleep(1)
        before = issue_checks.snapshot(confdir, names)
        started = time.time()
        res = self.issue(confdir, names, "-f")
        self.assertOk(res)
        self.assertRenewed(confdir, names, before, res, started, time.time())
        self.assertIssued(confdir, names)


class AuthorizationReuseTest(IssueTestCase):
    # Pebble hands back the account's valid authorization for a name every time.
    server_options = {"authz_reuse": 100}

    def test_valid_authorizations_are_passed_over(self):
        names = ["reused.example.test"]
        confdir = self.new_account()
        log = self.hook_log()
        env = {"CHALLTESTSRV_HOOK_LOG": log}
        self.assertOk(self.issue(confdir, names, env=env))
        self.assertIssued(confdir, names)
        first_calls = issue_checks.hook_calls(log)
        self.assertEqual([c[2] for c in first_calls if c[0] == "done"], names)

        time.sleep(1)
        res = self.issue(confdir, names, "-f", env=env)
        self.assertOk(res)
        self.assertIssued(confdir, names)
        self.assertEqual(issue_checks.hook_calls(log), first_calls, res.stderr)
        self.assertNotIn("starting challenge", res.stderr)
        self.assertNotIn("velko: challenge=", res.stderr)

        # One name already proven, one new: only the new one reaches the hook.
        time.sleep(1)
        more = names + ["new.reused.example.test"]
        res = self.issue(confdir, more, env=env)
        self.assertOk(res)
        self.assertIssued(confdir, more)
        new_calls = issue_checks.hook_calls(log)[len(first_calls):]
        self.assertEqual({c[2] for c in new_calls}, {"new.reused.example.test"}, new_calls)
        self.assertEqual([c[0] for c in new_calls if c[0] != "begin"], ["done"])
        self.assertEqual(res.stderr.count("velko: retrieving authorization at "), 2, res.stderr)
        self.assertEqual(res.stderr.count("velko: starting challenge at "), 1, res.stderr)


if __name__ == "__main__":
    unittest.main()
