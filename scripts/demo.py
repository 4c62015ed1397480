#!/usr/bin/env python3
"""The part of scripts/demo that runs once velko is built.

    demo.py VELKO [NAME ...]

Starts Pebble and pebble-challtestsrv on loopback with a throwaway CA (the
end-to-end test harness), registers an account, issues a certificate for the
names through dns-01 with the challtestsrv hook, shows the certificate, runs
issue again to show exit status 1, then stops both servers and removes the
temporary directory, also after a failure, Ctrl-C or SIGTERM.
"""

import os
import shutil
import signal
import subprocess
import sys
import threading

REPO_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.dont_write_bytecode = True  # leave nothing behind in the source tree
sys.path.insert(0, os.path.join(REPO_ROOT, "tests", "e2e"))
import harness  # noqa: E402

DEFAULT_NAMES = ["demo.example.test"]
VELKO_TIMEOUT = 180  # seconds for one velko run


class DemoError(Exception):
    """A step failed; the text says which and why."""


def say(text):
    print("== " + text, flush=True)


def indented(text):
    for line in text.splitlines():
        print("   " + line, flush=True)


def interrupt(signum, _frame):
    raise KeyboardInterrupt(signal.Signals(signum).name)


def run_shown(argv, env=None, timeout=VELKO_TIMEOUT):
    """Runs argv with its output shown indented as it comes; returns its exit status.

    The child gets a session of its own so that it can be killed with all it
    started (a hook) on a time-out or an interrupt.
    """
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", start_new_session=True)

    def kill():
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timed_out = threading.Event()

    def on_time_out():
        timed_out.set()
        kill()

    timer = threading.Timer(timeout, on_time_out)
    timer.start()
    try:
        for line in proc.stdout:
            indented(line)
        status = proc.wait()
    except BaseException:
        kill()
        proc.wait()
        raise
    finally:
        timer.cancel()
        proc.stdout.close()
    if timed_out.is_set():
        raise DemoError("%s did not finish within %d s" % (os.path.basename(argv[0]), timeout))
    return status


def check_namespace(acme):
    """velko's run needs the bind mount of the test CA in a mount namespace."""
    proc = subprocess.run(harness.namespace_command(acme.trust_dir, ["true"]),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")
    if proc.returncode != 0:
        reason = (proc.stdout.strip().splitlines() or ["exit status %d" % proc.returncode])[0]
        raise DemoError("cannot mount the test CA over /etc/ssl/certs in a private "
                        "mount namespace (%s)" % reason)


class Demo:
    def __init__(self, velko, names):
        self.velko = os.path.abspath(velko)
        self.names = names
        self.hook = harness.HOOK_PROGRAM

    def velko_argv(self, acme, *args):
        return [self.velko, "-a", acme.directory_url, "-c", acme.default_confdir, *args]

    def run_velko(self, acme, args, env=None):
        shown = [os.path.relpath(a, REPO_ROOT) if a == self.hook else a for a in args]
        say("$ velko " + " ".join(shown))
        argv = self.velko_argv(acme, *args)
        return run_shown(harness.namespace_command(acme.trust_dir, argv),
                         env=acme.velko_env(env))

    def server_failure(self, acme, what, status):
        tail = "\n".join(acme.logs().splitlines()[-12:])
        if tail:
            say("last lines of the server logs:")
            indented(tail)
        return DemoError("%s failed with exit status %d" % (what, status))

    def run(self):
        say("starting Pebble and pebble-challtestsrv on 127.0.0.1 with a throwaway CA")
        with harness.AcmeServers() as acme:
            tmpdir = acme.tmpdir
            pids = dict(acme.server_pids())
            say("Pebble at %s (pid %d), pebble-challtestsrv DNS on port %d (pid %d)"
                % (acme.directory_url, pids["pebble"], acme.dns_port,
                   pids["pebble-challtestsrv"]))
            check_namespace(acme)
            say("velko runs as velko -a %s -c %s ..., in a private mount namespace "
                "trusting only the test CA" % (acme.directory_url, acme.default_confdir))
            self.steps(acme)
            say("stopping Pebble (pid %d) and pebble-challtestsrv (pid %d), removing %s"
                % (pids["pebble"], pids["pebble-challtestsrv"], tmpdir))

    def steps(self, acme):
        say("registering an account")
        status = self.run_velko(acme, ["-v", "-y", "new"])
        if status != 0:
            raise self.server_failure(acme, "velko new", status)

        dns01_only = {"CHALLTESTSRV_HOOK_TYPES": "dns-01"}
        issue = ["-v", "-h", self.hook, "issue", *self.names]
        say("issuing a certificate for %s through dns-01 with the challtestsrv hook"
            % " ".join(self.names))
        status = self.run_velko(acme, issue, env=dns01_only)
        if status != 0:
            raise self.server_failure(acme, "velko issue", status)

        ident = self.names[0][2:] if self.names[0].startswith("*.") else self.names[0]
        cert = os.path.join(acme.default_confdir, ident, "cert.pem")
        say("the new certificate, %s:" % os.path.relpath(cert, acme.tmpdir))
        status = run_shown(["openssl", "x509", "-noout", "-subject", "-issuer", "-dates",
                            "-ext", "subjectAltName", "-in", cert])
        if status != 0:
            raise DemoError("openssl cannot read %s" % cert)

        say("issuing again while the certificate is still valid")
        status = self.run_velko(acme, issue, env=dns01_only)
        if status != 1:
            raise DemoError("the second issue exited with status %d, not 1" % status)
        say("exit status 1: the certificate is still valid, so nothing was requested")


def missing_tools():
    tools = [harness.PEBBLE, harness.CHALLTESTSRV, "openssl", "unshare"]
    return [t for t in tools if not shutil.which(t)]


def main(argv):
    if len(argv) < 2:
        print("usage: %s VELKO [NAME ...]" % argv[0], file=sys.stderr)
        return 2
    velko, names = argv[1], argv[2:] or DEFAULT_NAMES
    if not (os.path.isfile(velko) and os.access(velko, os.X_OK)):
        print("demo: no velko binary at %s" % velko, file=sys.stderr)
        return 1
    missing = missing_tools()
    if missing:
        print("demo: not found: %s (Debian packages pebble, openssl, util-linux)"
              % ", ".join(missing), file=sys.stderr)
        return 1
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    try:
        Demo(velko, names).run()
    except KeyboardInterrupt:
        print("demo: interrupted; the servers are stopped and the temporary files removed",
              file=sys.stderr)
        return 130
    except harness.HarnessError as e:
        lines = str(e).splitlines()
        print("demo: %s" % ": ".join(lines[:2]), file=sys.stderr)
        return 1
    except DemoError as e:
        print("demo: %s; the servers are stopped and the temporary files removed" % e,
              file=sys.stderr)
        return 1
    say("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
