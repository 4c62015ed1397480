"""Checks that the local ACME test environment itself works."""

import os
import ssl
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

import harness

# Opens URL with nothing but the default system trust store.
PROBE = """
import ssl, sys, urllib.request
try:
    urllib.request.urlopen(sys.argv[1], context=ssl.create_default_context(), timeout=5).read()
except Exception as e:
    print(e)
    sys.exit(1)
print("trusted")
"""


class HarnessTest(harness.AcmeTestCase):
    def test_directory_answers_with_test_ca(self):
        directory = self.acme.directory()
        for key in ("newAccount", "newNonce", "newOrder", "revokeCert", "keyChange"):
            self.assertTrue(directory[key].startswith("https://127.0.0.1:%d/" % self.acme.pebble_port),
                            key)
        self.assertIn("BEGIN CERTIFICATE", self.acme.pebble_root_pem())

    def test_test_ca_trusted_only_inside_namespace(self):
        env = self.acme.velko_env()
        argv = [sys.executable, "-c", PROBE, self.acme.directory_url]

        inside = harness.run_in_namespace(self.acme.trust_dir, argv, env=env, timeout=30)
        self.assertEqual((inside.returncode, inside.stdout), (0, "trusted\n"), inside.stderr)

        outside = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(outside.returncode, 1, outside.stdout + outside.stderr)
        self.assertIn("CERTIFICATE_VERIFY_FAILED", outside.stdout)

        # The bind mount must not have leaked into this namespace.
        with open("/etc/ssl/certs/ca-certificates.crt") as f:
            system_store = f.read()
        with open(self.acme.ca_cert) as f:
            test_ca = f.read().strip()
        self.assertNotIn(test_ca, system_store)

    def test_timeout_kills_the_process_group(self):
        with self.assertRaises(harness.VelkoTimeout):
            harness.run_in_namespace(self.acme.trust_dir,
                                     ["sh", "-c", "sleep 30 & sleep 30"], timeout=0.5)

    def run_hook(self, *args, **env):
        return subprocess.run([harness.HOOK_PROGRAM, *args], env=self.acme.velko_env(env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30)

    def http01_response(self, host, token):
        url = "http://127.0.0.1:%d/.well-known/acme-challenge/%s" % (self.acme.http01_port, token)
        req = urllib.request.Request(url, headers={"Host": host})
        try:
            with urllib.request.urlopen(req, timeout=5) as resp:
                return resp.read().decode()
        except urllib.error.HTTPError:
            return ""

    def test_hook_serves_http01(self):
        token = "tok-http01-a"
        res = self.run_hook("begin", "http-01", "web.example", token, token + ".thumb")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.http01_response("web.example", token), token + ".thumb")

        res = self.run_hook("done", "http-01", "web.example", token, token + ".thumb")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.http01_response("web.example", token), "")

    def test_hook_serves_dns01_with_wildcard_stripped(self):
        host = "_acme-challenge.dns.example."
        res = self.run_hook("begin", "dns-01", "*.dns.example", "tok", "digest-one")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.acme.dns_txt(host), ["digest-one"])

        res = self.run_hook("failed", "dns-01", "*.dns.example", "tok", "digest-one")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.acme.dns_txt(host), [])

    def test_hook_accepted_types_and_log(self):
        log = os.path.join(self.acme.tmpdir, "hook-types.log")
        cases = [
            # (accepted types or None for the default, challenge type, begin's exit status)
            (None, "tls-alpn-01", 1),
            (None, "other-01", 1),
            ("tls-alpn-01", "tls-alpn-01", 0),
            ("tls-alpn-01", "http-01", 1),
        ]
        for types, ctype, status in cases:
            with self.subTest(types=types, ctype=ctype):
                env = {"CHALLTESTSRV_HOOK_LOG": log, "CHALLTESTSRV_HOOK_TYPES": types}
                res = self.run_hook("begin", ctype, "t.example", "tok", "ka", **env)
                self.assertEqual(res.returncode, status, res.stderr)
        with open(log) as f:
            self.assertEqual(f.read().splitlines(),
                             ["begin %s t.example tok ka" % c for _, c, _ in cases])

    def test_hook_without_serving_accepts_but_sets_nothing(self):
        res = self.run_hook("begin", "http-01", "ns.example", "tok-noserve", "tok-noserve.x",
                            CHALLTESTSRV_HOOK_SERVE="0")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.http01_response("ns.example", "tok-noserve"), "")

    def test_hook_rejects_bad_calls(self):
        self.assertEqual(self.run_hook("begin", "http-01").returncode, 2)
        self.assertEqual(self.run_hook("start", "http-01", "a", "b", "c").returncode, 2)
        res = self.run_hook("begin", "http-01", "a.example", "t", "k", CHALLTESTSRV_URL=None)
        self.assertEqual(res.returncode, 1)
        self.assertIn("CHALLTESTSRV_URL", res.stderr)

    @unittest.skipUnless(harness.velko_available(),
                         "velko binary not found at %s" % harness.velko_binary())
    def test_velko_version(self):
        res = self.acme.run_velko(["-V"], acme_url=None, confdir=None, timeout=30)
        self.assertEqual(res.returncode, 2)
        self.assertEqual(res.stderr, "velko: version 1.0.19\n")


class LifeCycleTest(unittest.TestCase):
    def test_stop_ends_both_servers_and_removes_the_directory(self):
        acme = harness.AcmeServers()
        acme.start()
        try:
            tmpdir = acme.tmpdir
            pids = dict(acme.server_pids())
            self.assertEqual(sorted(pids), ["pebble", "pebble-challtestsrv"])
            for pid in pids.values():
                os.kill(pid, 0)  # running
        finally:
            acme.stop()
        for pid in pids.values():
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
        self.assertFalse(os.path.exists(tmpdir))
        self.assertEqual(acme.server_pids(), [])


if __name__ == "__main__":
    unittest.main()
