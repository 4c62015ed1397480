"""issue end to end without a hook: the operator is shown each challenge on
standard error, sets it up, and answers on standard input."""

import os
import queue
import re
import threading
import time
import unittest

import harness
import issue_checks
from issue_checks import IssueTestCase

PROMPT = re.compile(r"velko: challenge=(\S+) ident=(\S+) token=(\S+) key_auth=(\S+)\n")
QUESTION = "velko: type 'y' to accept challenge, anything else to skip\n"
BASE64URL = r"[A-Za-z0-9_-]"


class Operator:
    """Reads velko's standard error line by line; answers its questions."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self._queue.put(line)
        self._queue.put(None)

    def next_line(self, deadline):
        line = self._queue.get(timeout=max(0.1, deadline - time.monotonic()))
        if line is not None:
            self.lines.append(line)
        return line

    def answer(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def stderr(self):
        return "".join(self.lines)

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self._reader.join(timeout=10)
        self.proc.stderr.close()


class TerminalDialogueTest(IssueTestCase):
    def set_up_challenge(self, ctype, ident, token, key_auth):
        if ctype == "dns-01":
            self.acme.challtestsrv.set_txt("_acme-challenge.%s." % ident, key_auth)
        else:
            self.acme.challtestsrv.add_http01(token, key_auth)

    def tear_down_challenge(self, ctype, ident, token):
        if ctype == "dns-01":
            self.acme.challtestsrv.clear_txt("_acme-challenge.%s." % ident)
        else:
            self.acme.challtestsrv.del_http01(token)

    def converse(self, confdir, names, wanted, answer):
        """Run issue without a hook, accepting the wanted challenge type with
        answer and declining every other; returns (status, stderr, offers)."""
        proc = self.acme.start_velko(["-v", "issue"] + names, confdir=confdir)
        operator = Operator(proc)
        offers = []
        deadline = time.monotonic() + issue_checks.ISSUE_TIMEOUT
        try:
            offer = None
            while True:
                line = operator.next_line(deadline)
                if line is None:
                    break
                m = PROMPT.fullmatch(line)
                if m:
                    self.assertIsNone(offer, operator.stderr())
                    offer = m.groups()
                elif line == QUESTION:
                    self.assertIsNotNone(offer, operator.stderr())
                    offers.append(offer)
                    if offer[0] == wanted:
                        self.set_up_challenge(*offer)
                        operator.answer(answer + "\n")
                    else:
                        operator.answer("n\n")
                    offer = None
            status = proc.wait(timeout=30)
        except queue.Empty:
            raise AssertionError("velko went silent:\n" + operator.stderr()) from None
        finally:
            if proc.poll() is None:
                harness.kill_process_group(proc)
                proc.wait()
            operator.close()
        for ctype, ident, token, _ in offers:
            if ctype == wanted:
                self.tear_down_challenge(ctype, ident, token)
        return status, operator.stderr(), offers

    def test_operator_sets_up_the_challenge_and_accepts(self):
        cases = [
            # (names, challenge type the operator serves, the answer that accepts)
            (["term-dns.example.test"], "dns-01", "y"),
            (["term-http.example.test", "www.term-http.example.test"], "http-01", "Y"),
        ]
        for names, wanted, answer in cases:
            with self.subTest(wanted=wanted):
                confdir = self.new_account()
                status, stderr, offers = self.converse(confdir, names, wanted, answer)
                self.assertEqual(status, 0, stderr + self.acme.logs()[-3000:])
                self.assertIssued(confdir, names)

                accepted = [o for o in offers if o[0] == wanted]
                self.assertEqual(sorted(o[1] for o in accepted), sorted(names), offers)
                for ctype, ident, token, key_auth in offers:
                    self.assertRegex(token, "^%s+$" % BASE64URL)
                    if ctype in ("dns-01", "tls-alpn-01"):
                        self.assertRegex(key_auth, "^%s{43}$" % BASE64URL)
                    else:
                        self.assertRegex(key_auth, r"^%s\.%s{43}$" % (re.escape(token), BASE64URL))
                # The hook-less run never mentions a hook.
                self.assertNotIn("running ", stderr)
                self.assertEqual(stderr.count(QUESTION), len(offers))

    def test_end_of_input_declines_every_challenge(self):
        confdir = self.new_account()
        names = ["term-eof.example.test"]
        res = self.issue(confdir, names, hook=None)
        self.assertEqual(res.returncode, 2, res.stderr)
        offers = PROMPT.findall(res.stderr)
        self.assertGreater(len(offers), 0, res.stderr)
        self.assertEqual(res.stderr.count(QUESTION), len(offers))
        self.assertNotIn("starting challenge", res.stderr)
        self.assertRegex(res.stderr, r"velko: no challenge completed\n"
                         r"velko: failed to authorize order at \S+\n$")
        self.assertFalse(os.path.exists(issue_checks.cert_path(confdir, names)))


if __name__ == "__main__":
    unittest.main()
