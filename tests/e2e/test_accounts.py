"""Accounts end to end: new, update and deactivate against Pebble."""

import os
import re
import stat
import unittest

import harness


def account_url(stderr):
    m = re.search(r"account created at (\S+)", stderr)
    return m.group(1) if m else None


class AccountsTest(harness.AcmeTestCase):
    def velko(self, confdir, *args, input=None):
        return self.acme.run_velko(list(args), confdir=confdir, input=input)

    def assertOk(self, res):
        self.assertEqual(res.returncode, 0, res.stderr + self.acme.logs()[-2000:])

    @staticmethod
    def contacts(stderr):
        """The contact list of each account object that a -vv run dumped."""
        lists = []
        for reply in stderr.split("acme_post: return code ")[1:]:
            reply = reply.split("velko: ")[0]
            m = re.search(r'"contact": \[(.*?)\]', reply, re.S)
            lists.append(re.findall(r'"mailto:([^"]*)"', m.group(1)) if m else [])
        return lists

    def test_new_with_yes_then_existing_account_is_reported(self):
        confdir = self.acme.make_confdir()
        res = self.velko(confdir, "-v", "-y", "-t", "EC", "new")
        self.assertOk(res)
        self.assertRegex(res.stderr, r"velko: terms at \S+ autoaccepted \(-y\)\n")
        url = account_url(res.stderr)
        self.assertTrue(url and url.startswith(self.acme.directory_url.rsplit("/", 1)[0]),
                        res.stderr)

        again = self.velko(confdir, "-y", "new")
        self.assertEqual(again.returncode, 2)
        self.assertEqual(again.stderr, "velko: Account already exists at %s\n" % url)

    def test_new_creates_the_tree_with_its_modes(self):
        confdir = self.acme.make_confdir()
        self.assertOk(self.velko(confdir, "-y", "-t", "ec", "-b", "384", "new"))
        mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
        self.assertEqual(mode(confdir) & 0o700, 0o700)
        self.assertEqual(mode(os.path.join(confdir, "private")), 0o700)
        self.assertEqual(mode(os.path.join(confdir, "private", "key.pem")), 0o400)

    def test_terms_answered_on_standard_input(self):
        for answer, accepted in (("y\n", True), ("Y\n", True), ("\n\n  yes\n", True),
                                 ("n\n", False), ("", False), ("x\n", False)):
            with self.subTest(answer=answer):
                confdir = self.acme.make_confdir()
                res = self.velko(confdir, "-t", "EC", "new", input=answer)
                self.assertRegex(res.stderr, r"^velko: type 'y' to accept the terms at \S+\n")
                if accepted:
                    self.assertOk(res)
                else:
                    self.assertEqual(res.returncode, 2)
                    self.assertTrue(res.stderr.endswith("velko: terms not agreed to, aborted\n"),
                                    res.stderr)

    def test_update_without_an_account(self):
        confdir = self.acme.make_confdir()
        # Refusing the terms leaves a key without an account.
        self.assertEqual(self.velko(confdir, "-t", "EC", "new", input="n\n").returncode, 2)
        res = self.velko(confdir, "update")
        self.assertEqual(res.returncode, 2)
        self.assertEqual(
            res.stderr,
            "velko: no account associated with %s/private/key.pem found at %s. "
            "Consider trying 'new'\n" % (confdir, self.acme.directory()["newAccount"]))

    def test_contact_update_and_removal(self):
        confdir = self.acme.make_confdir()
        self.assertOk(self.velko(confdir, "-y", "new", "first@example.com"))

        same = self.velko(confdir, "-vv", "update", "FIRST@Example.COM")
        self.assertOk(same)
        self.assertIn("email is already up to date", same.stderr)
        self.assertEqual(self.contacts(same.stderr), [["first@example.com"]], same.stderr)

        changed = self.velko(confdir, "-vv", "update", "second@example.com")
        self.assertOk(changed)
        self.assertIn("updating account email to second@example.com at", changed.stderr)
        self.assertIn('payload={"contact": ["mailto:second@example.com"]}', changed.stderr)
        self.assertEqual(self.contacts(changed.stderr),
                         [["first@example.com"], ["second@example.com"]], changed.stderr)

        removed = self.velko(confdir, "-vv", "update")
        self.assertOk(removed)
        self.assertIn("removing account email at", removed.stderr)
        self.assertIn('payload={"contact": []}', removed.stderr)
        self.assertEqual(self.contacts(removed.stderr), [["second@example.com"], []])

        nothing = self.velko(confdir, "-vv", "update")
        self.assertOk(nothing)
        self.assertIn("email is already up to date", nothing.stderr)
        self.assertEqual(self.contacts(nothing.stderr), [[]])

    def test_deactivate_then_the_account_is_gone(self):
        confdir = self.acme.make_confdir()
        self.assertOk(self.velko(confdir, "-y", "-t", "EC", "new"))
        res = self.velko(confdir, "-v", "deactivate")
        self.assertOk(res)
        self.assertRegex(res.stderr, r"velko: account at \S+ deactivated\n")
        after = self.velko(confdir, "update", "x@example.com")
        self.assertEqual(after.returncode, 2, after.stderr)
        self.assertNotIn("updating account email", after.stderr)

    def test_rsa_account_key(self):
        confdir = self.acme.make_confdir()
        self.assertOk(self.velko(confdir, "-y", "new", "rsa@example.com"))
        self.assertOk(self.velko(confdir, "update", "rsa2@example.com"))


class NonceRejectedAlwaysTest(harness.AcmeTestCase):
    server_options = {"nonce_reject": 100}

    def test_three_posts_then_a_clean_failure(self):
        confdir = self.acme.make_confdir()
        res = self.acme.run_velko(["-vv", "-y", "-t", "EC", "new"], confdir=confdir)
        self.assertEqual(res.returncode, 2)
        self.assertEqual(res.stderr.count("velko: acme_post: url="), 3, res.stderr)
        self.assertEqual(res.stderr.count("velko: acme_post: server rejected nonce, retrying\n"),
                         2, res.stderr)
        self.assertIn("velko: failed to create account at ", res.stderr)
        self.assertIn("velko: the server reported the following error:\n", res.stderr)
        self.assertIn("urn:ietf:params:acme:error:badNonce", res.stderr)


class NonceRejectedSometimesTest(harness.AcmeTestCase):
    server_options = {"nonce_reject": 10}

    def test_repeated_runs_all_succeed(self):
        retried = 0
        for i in range(20):
            confdir = self.acme.make_confdir()
            for args in (["-y", "-t", "EC", "new"], ["update", "n%d@example.com" % i],
                         ["deactivate"]):
                res = self.acme.run_velko(["-v"] + args, confdir=confdir)
                repeats = res.stderr.count("acme_post: server rejected nonce, retrying\n")
                retried += repeats
                if res.returncode != 0:
                    # Only three rejections in a row may end a run: at this rate
                    # that is one request in a thousand.
                    self.assertEqual(repeats, 2, (args, res.stderr))
                    self.assertIn("urn:ietf:params:acme:error:badNonce", res.stderr)
                    break
        self.assertGreater(retried, 0, "no nonce was ever rejected")


if __name__ == "__main__":
    unittest.main()
