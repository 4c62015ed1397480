"""Account key rollover end to end against Pebble."""

import os
import re
import shutil
import unittest

import harness


def read(path):
    with open(path, "rb") as f:
        return f.read()


class NewkeyTest(harness.AcmeTestCase):
    def velko(self, confdir, *args, input=None, runner=()):
        return self.acme.run_velko(list(args), confdir=confdir, input=input, runner=runner)

    def assertOk(self, res):
        self.assertEqual(res.returncode, 0, res.stderr + self.acme.logs()[-2000:])

    def new_account(self, *options):
        """A confdir with a fresh account; returns (confdir, account URL)."""
        confdir = self.acme.make_confdir()
        res = self.velko(confdir, "-v", "-y", *options, "new")
        self.assertOk(res)
        m = re.search(r"account created at (\S+)", res.stderr)
        self.assertTrue(m, res.stderr)
        return confdir, m.group(1)

    def key_without_account(self, *options):
        """Path of a key.pem that no account uses (its terms were refused)."""
        confdir = self.acme.make_confdir()
        res = self.velko(confdir, *options, "new", input="n\n")
        self.assertEqual(res.returncode, 2, res.stderr)
        return os.path.join(confdir, "private", "key.pem")

    @staticmethod
    def place_key(source, confdir, name):
        """Copies a key file into confdir/private under name, creating the tree."""
        keydir = os.path.join(confdir, "private")
        os.makedirs(keydir, mode=0o700, exist_ok=True)
        target = os.path.join(keydir, name)
        shutil.copyfile(source, target)
        os.chmod(target, 0o400)
        return target

    def assertNoAccount(self, res, confdir):
        """velko found no account for confdir's key.pem and said so alone."""
        self.assertEqual(res.returncode, 2, res.stderr)
        self.assertEqual(
            res.stderr,
            "velko: no account associated with %s/private/key.pem found at %s. "
            "Consider trying 'new'\n" % (confdir, self.acme.directory()["newAccount"]))

    @staticmethod
    def backups(confdir):
        return sorted(n for n in os.listdir(os.path.join(confdir, "private"))
                      if re.fullmatch(r"key-\d+\.pem", n))

    def test_the_account_moves_to_the_new_key(self):
        confdir, url = self.new_account("-t", "EC")
        keydir = os.path.join(confdir, "private")
        key = os.path.join(keydir, "key.pem")
        old_pem = read(key)
        old_inode = os.stat(key).st_ino
        old_copy = self.acme.make_confdir()
        self.place_key(key, old_copy, "key.pem")

        res = self.velko(confdir, "-v", "newkey")
        self.assertOk(res)
        backups = self.backups(confdir)
        self.assertEqual(len(backups), 1, os.listdir(keydir))
        backup = os.path.join(keydir, backups[0])
        newkey = os.path.join(keydir, "newkey.pem")
        change_url = self.acme.directory()["keyChange"]
        self.assertIn("velko: changing account key at %s\n" % change_url, res.stderr)
        self.assertIn("velko: backing up %s as %s\n" % (key, backup), res.stderr)
        self.assertIn("velko: renaming %s to %s\n" % (newkey, key), res.stderr)
        self.assertTrue(res.stderr.endswith("velko: account key changed\n"), res.stderr)

        self.assertEqual(os.stat(backup).st_ino, old_inode)
        self.assertEqual(read(backup), old_pem)
        self.assertFalse(os.path.exists(newkey))
        self.assertNotEqual(read(key), old_pem)
        # Without -t the new key is an RSA key.
        self.assertIn(b"BEGIN RSA PRIVATE KEY", read(key))

        update = self.velko(confdir, "-v", "update", "rolled@example.com")
        self.assertOk(update)
        self.assertIn("velko: account location: %s\n" % url, update.stderr)
        again = self.velko(confdir, "-y", "new")
        self.assertEqual(again.returncode, 2)
        self.assertEqual(again.stderr, "velko: Account already exists at %s\n" % url)

        self.assertNoAccount(self.velko(old_copy, "update", "old@example.com"), old_copy)

    def test_two_key_changes_within_one_second(self):
        keys = {}

        def change(account):
            confdir, _ = account
            key = os.path.join(confdir, "private", "key.pem")
            keys.setdefault(confdir, []).append((os.stat(key).st_ino, read(key)))
            return self.velko(confdir, "-v", "-t", "EC", "newkey")

        (confdir, url), first, second = harness.within_one_second(
            lambda: self.new_account("-t", "EC"), change, change)
        self.assertOk(first)
        self.assertOk(second)
        keydir = os.path.join(confdir, "private")
        key = os.path.join(keydir, "key.pem")
        backups = self.backups(confdir)
        self.assertEqual(len(backups), 2, os.listdir(keydir))
        # Each run kept the key it replaced, under the name it reported.
        for res, (inode, pem) in zip((first, second), keys[confdir]):
            m = re.search(r"velko: backing up %s as (\S+)\n" % re.escape(key), res.stderr)
            self.assertTrue(m, res.stderr)
            self.assertIn(os.path.basename(m.group(1)), backups)
            self.assertEqual(os.stat(m.group(1)).st_ino, inode)
            self.assertEqual(read(m.group(1)), pem)
            self.assertTrue(res.stderr.endswith("velko: account key changed\n"), res.stderr)
        self.assertFalse(os.path.exists(os.path.join(keydir, "newkey.pem")))
        self.assertNotIn(read(key), [pem for _, pem in keys[confdir]])

        update = self.velko(confdir, "-v", "update", "twice@example.com")
        self.assertOk(update)
        self.assertIn("velko: account location: %s\n" % url, update.stderr)

    def test_an_existing_newkey_is_used_whatever_type_and_bits_say(self):
        confdir, url = self.new_account("-t", "EC")
        prepared = self.key_without_account("-t", "EC", "-b", "384")
        newkey = self.place_key(prepared, confdir, "newkey.pem")

        res = self.velko(confdir, "-v", "-t", "RSA", "-b", "4096", "newkey")
        self.assertOk(res)
        self.assertNotIn("generating", res.stderr)
        self.assertEqual(read(os.path.join(confdir, "private", "key.pem")), read(prepared))
        self.assertFalse(os.path.exists(newkey))
        self.assertOk(self.velko(confdir, "update", "p384@example.com"))

    def test_never_create_without_newkey_sends_nothing(self):
        confdir, _ = self.new_account("-t", "EC")
        keydir = os.path.join(confdir, "private")
        old_pem = read(os.path.join(keydir, "key.pem"))
        res = self.velko(confdir, "-vv", "-n", "newkey")
        self.assertEqual(res.returncode, 2, res.stderr)
        newkey = os.path.join(keydir, "newkey.pem")
        self.assertTrue(res.stderr.endswith(
            "velko: key_load: %s does not exist\n" % newkey), res.stderr)
        change_url = self.acme.directory()["keyChange"]
        self.assertNotIn("url=%s" % change_url, res.stderr)
        self.assertFalse(os.path.exists(newkey))
        self.assertEqual(self.backups(confdir), [])
        self.assertEqual(read(os.path.join(keydir, "key.pem")), old_pem)

        quiet = self.velko(confdir, "-n", "newkey")
        self.assertEqual((quiet.returncode, quiet.stderr),
                         (2, "velko: key_load: %s does not exist\n" % newkey))

    def test_a_key_with_its_own_account_is_refused(self):
        confdir, url = self.new_account("-t", "EC")
        other, _ = self.new_account("-t", "EC")
        key = os.path.join(confdir, "private", "key.pem")
        old_pem = read(key)
        taken = os.path.join(other, "private", "key.pem")
        newkey = self.place_key(taken, confdir, "newkey.pem")

        res = self.velko(confdir, "newkey")
        self.assertEqual(res.returncode, 2, res.stderr)
        change_url = self.acme.directory()["keyChange"]
        self.assertTrue(res.stderr.startswith(
            "velko: failed to change account key at %s\n"
            "velko: the server reported the following error:\n" % change_url), res.stderr)
        self.assertEqual(read(key), old_pem)
        self.assertEqual(read(newkey), read(taken))
        self.assertEqual(self.backups(confdir), [])
        # The account still answers to its old key.
        update = self.velko(confdir, "-v", "update", "kept@example.com")
        self.assertOk(update)
        self.assertIn("velko: account location: %s\n" % url, update.stderr)

    def test_killed_before_the_rename_recovers_by_renaming_newkey(self):
        """Killed after the server took the new key but before newkey.pem
        replaced key.pem: the next command finds no account for key.pem, and
        renaming newkey.pem to key.pem brings the account back."""
        confdir, url = self.new_account("-t", "EC")
        keydir = os.path.join(confdir, "private")
        key = os.path.join(keydir, "key.pem")
        newkey = os.path.join(keydir, "newkey.pem")
        old_pem = read(key)
        # The one rename of the run is the final one, after the confirmation.
        killed_at_rename = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=rename",
                            "-e", "inject=rename:signal=KILL"]
        res = self.velko(confdir, "-v", "-t", "EC", "newkey", runner=killed_at_rename)
        self.assertNotEqual(res.returncode, 0, res.stderr)
        self.assertTrue(res.stderr.endswith("velko: renaming %s to %s\n" % (newkey, key)),
                        res.stderr)
        self.assertEqual(read(key), old_pem)
        self.assertEqual([read(os.path.join(keydir, b)) for b in self.backups(confdir)],
                         [old_pem])
        new_pem = read(newkey)

        self.assertNoAccount(self.velko(confdir, "update", "lost@example.com"), confdir)

        os.rename(newkey, key)
        found = self.velko(confdir, "-v", "update", "found@example.com")
        self.assertOk(found)
        self.assertIn("velko: account location: %s\n" % url, found.stderr)
        self.assertEqual(read(key), new_pem)


if __name__ == "__main__":
    unittest.main()
