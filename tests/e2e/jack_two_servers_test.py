#!/usr/bin/python3
"""Two JACK servers on one machine, each with a simulated device of the same
name ("MERQ TRV-62"), and an update on each at the same time (two users, say,
each with a server and an updater of their own): both complete. A port belongs
to its server; the same name on another server is another port.

libjack names a client's notification socket in /dev/shm after the client name
and the user alone, not the server: two clients of one name opening on two
servers at the same moment take each other's socket, and one open fails. The
updater names its clients after its process, so two updaters may start at the
same moment (one case does); the simulated devices and the servers, whose
names are the same on both sides, start one at a time, both servers before any
client: on a loaded machine a server that starts while the other has a client
was seen to take over 38 s to answer (under 0.3 s with none). The other case starts
the second update once the first is under way (its ports open and claimed), so
that the two claims of the same device name are held at once by construction.

usage: jack_two_servers_test.py TRV_UPDATE TRV_SIM_DEVICE MAIN_IMAGE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TRV_UPDATE, SIM_DEVICE, MAIN_IMAGE = sys.argv[1:4]
# Names of our own, fixed: JACK keeps few server names (see the README).
SERVERS = ["trv-two-servers-a", "trv-two-servers-b"]


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class TwoServers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="trv-two-servers-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        environments = [self.start_server(name) for name in SERVERS]
        self.worlds = [self.start_devices(name, env) for name, env in zip(SERVERS, environments)]

    def environment(self, server, runtime):
        # Each user's instance numbers apart (the lock lives in the runtime folder).
        return dict(os.environ, JACK_DEFAULT_SERVER=server, XDG_RUNTIME_DIR=runtime)

    def start_server(self, server):
        """A server; the environment of its clients."""
        runtime = os.path.join(self.tmp, server)
        os.mkdir(runtime, 0o700)
        env = self.environment(server, runtime)
        server_log = os.path.join(self.tmp, server + "-jackd.log")
        server_output = open(server_log, "w")
        # Realtime, as on a desktop: beside a busy loop per core a server
        # without it missed its cycles and its clients' opens timed out.
        jackd = subprocess.Popen(["stdbuf", "-oL", "-eL", "jackd", "-n", server, "-S", "-s", "-R", "-d", "dummy", "-r", "48000",
                                  "-p", "64"], stdout=server_output, stderr=subprocess.STDOUT, env=env)
        self.addCleanup(self.stop, jackd, server_output)
        lsp = []

        def answers():
            try:
                lsp.append(subprocess.run(["jack_lsp"], capture_output=True, text=True, env=env, timeout=5))
            except subprocess.TimeoutExpired:
                return False
            return lsp[-1].returncode == 0

        up = wait_for(lambda: jackd.poll() is None and answers(), 30)
        self.assertTrue(up, "server %s: %s; jackd said: %s; jack_lsp said: %s" % (
            server, "running" if jackd.poll() is None else "ended with %s" % jackd.returncode, read(server_log)[-2000:],
            lsp[-1].stderr[-1000:] if lsp else "nothing"))
        return env

    def start_devices(self, server, env):
        """A port of another program and a simulated device on the server."""
        dump = os.path.join(self.tmp, server + "-main.bin")
        # Slow blocks: the first update is still under way when the second begins.
        for args in (["--name", "Midi Through"], ["--dump", dump, "--delay", "3"]):
            log = os.path.join(self.tmp, "%s-%d.log" % (server, len(os.listdir(self.tmp))))
            output = open(log, "w")
            device = subprocess.Popen([SIM_DEVICE, "--api", "jack"] + args, stdout=output,
                                      stderr=subprocess.STDOUT, env=env)
            self.addCleanup(self.stop, device, output, log)
            self.assertTrue(wait_for(lambda: "ready" in read(log), 30), "device on %s: %s; its server said: %s" % (
                server, read(log)[-1000:], read(os.path.join(self.tmp, server + "-jackd.log"))[-2000:]))
        return env, dump

    def stop(self, process, output=None, log=None):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if output is not None:
            output.close()
        # A simulated device judges every host frame against its exchange.
        if log is not None and (process.returncode == 4 or "exchange violation" in read(log)):
            self.fail("the device was sent frames outside its exchange: %s" % read(log)[-2000:])

    def start_update(self, env):
        update = subprocess.Popen([TRV_UPDATE, "update", "--yes", "--json"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env)
        self.addCleanup(lambda: update.poll() is not None or (update.kill(), update.wait()))
        return update

    def wait_under_way(self, update):
        """Reads the update's events up to its first block written."""
        events = []
        while not events or events[-1]["event"] != "progress":
            line = update.stdout.readline()
            if not line:
                update.wait(30)
                self.fail("the first update ended before it was under way: %s %s" %
                          (events[-1:], update.stderr.read()))
            if line.startswith("{"):
                events.append(json.loads(line))

    def test_second_update_starts_while_the_first_holds_its_ports(self):
        first = self.start_update(self.worlds[0][0])
        self.wait_under_way(first)  # both ports open and claimed, the blocks going out
        second = self.start_update(self.worlds[1][0])
        self.expect_both_complete([first, second])

    def test_two_updates_started_at_the_same_moment_both_complete(self):
        self.expect_both_complete([self.start_update(env) for env, _ in self.worlds])

    def expect_both_complete(self, updates):
        results = []
        for update in updates:
            out, err = update.communicate(timeout=120)
            results.append((update.returncode, out, err))
        for (code, out, err), server in zip(results, SERVERS):
            last = [json.loads(line) for line in out.splitlines() if line.startswith("{")][-1:]
            self.assertEqual((code, last[0]["event"] if last else None), (0, "completed"),
                             "%s: %s %s" % (server, last, err))
        with open(MAIN_IMAGE, "rb") as image:
            expected = image.read()
        for _, dump in self.worlds:
            self.assertTrue(wait_for(lambda: os.path.exists(dump), 10))
            with open(dump, "rb") as main:
                self.assertEqual(main.read()[:len(expected)], expected, dump)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
