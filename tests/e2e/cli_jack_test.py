#!/usr/bin/python3
"""trv-update end to end over a JACK server of its own (dummy backend), against
trv-sim-device in other processes: every command, the JSON events parsed, an
exit status for each kind of failure, the question on a terminal, and Ctrl-C in
the middle of an update.

usage: cli_jack_test.py TRV_UPDATE TRV_SIM_DEVICE MAIN_IMAGE
"""
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TRV_UPDATE, SIM_DEVICE, MAIN_IMAGE = sys.argv[1:4]
# A name of our own: JACK keeps few names, so it is fixed (see the README).
SERVER_NAMES = ["trv-e2e-cli-1", "trv-e2e-cli-2"]


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class CommandLineOverJack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trv-cli-test-")
        runtime = os.path.join(cls.tmp, "run")
        os.mkdir(runtime, 0o700)
        # Instance locks of our own, apart from a user's running updaters.
        os.environ["XDG_RUNTIME_DIR"] = runtime
        cls.jackd = None
        for name in SERVER_NAMES:
            os.environ["JACK_DEFAULT_SERVER"] = name
            jackd = subprocess.Popen(["jackd", "-n", name, "-S", "-s", "--no-realtime", "-d", "dummy", "-r",
                                      "48000", "-p", "64"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for(lambda: jackd.poll() is None and subprocess.run(
                    ["jack_lsp"], capture_output=True).returncode == 0, 10):
                cls.jackd = jackd
                break
            jackd.terminate()
            jackd.wait()
        if cls.jackd is None:
            raise RuntimeError("no JACK server would start")

    @classmethod
    def tearDownClass(cls):
        cls.jackd.terminate()
        try:
            cls.jackd.wait(10)
        except subprocess.TimeoutExpired:
            cls.jackd.kill()
            cls.jackd.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def device(self, *args, name=None):
        """A simulated device (or another program's ports, with name) until the test ends."""
        log = os.path.join(self.tmp, "device-%d.log" % len(os.listdir(self.tmp)))
        command = [SIM_DEVICE, "--api", "jack"] + (["--name", name] if name else []) + list(args)
        output = open(log, "w")
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)

        def stop():
            process.terminate()
            process.wait(10)
            output.close()
        self.addCleanup(stop)
        self.assertTrue(wait_for(lambda: "ready" in open(log).read(), 30), "the device did not start")
        self.last_device = process
        return log

    def with_through_port(self):
        # A second program's port: the device's input must not be the only output.
        self.device(name="Midi Through")

    def json_lines(self, stdout):
        """Every line of --json output is one JSON object: UTF-8, parsed strictly."""
        text = stdout.decode("utf-8")
        self.assertTrue(text == "" or text.endswith("\n"), text)
        events = [json.loads(line) for line in text.split("\n")[:-1]]
        for event in events:
            self.assertIsInstance(event, dict)
        return events

    def cli(self, *args, timeout=180):
        result = subprocess.run([TRV_UPDATE] + list(args), capture_output=True, timeout=timeout,
                                stdin=subprocess.DEVNULL)
        events = self.json_lines(result.stdout) if "--json" in args else []
        # Plain output is UTF-8 too, whatever the device sends.
        result.stdout = result.stdout.decode("utf-8")
        result.stderr = result.stderr.decode("utf-8", "replace")
        return result.returncode, events, result

    def asked(self, answer, meanwhile=lambda: None):
        """`update` on a terminal: waits for its question, runs `meanwhile`, answers."""
        master, slave = pty.openpty()
        process = subprocess.Popen([TRV_UPDATE, "update", "--json"], stdin=slave, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        os.close(slave)
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait()))
        asked = b""
        deadline = time.monotonic() + 60
        while b"[y/N]" not in asked and time.monotonic() < deadline:
            if select.select([process.stderr], [], [], 1)[0]:
                chunk = os.read(process.stderr.fileno(), 4096)
                if not chunk:
                    break
                asked += chunk
        self.assertIn(b"[y/N]", asked, "no question on a terminal")
        meanwhile()
        os.write(master, answer)
        out, err = process.communicate(timeout=120)
        os.close(master)
        events = self.json_lines(out)
        return process.returncode, events, (asked + err).decode()

    def test_the_question_on_a_terminal_and_a_device_gone_while_it_waits(self):
        self.with_through_port()
        self.device()
        code, events, stderr = self.asked(b"n\n")
        self.assertEqual(code, 10, stderr)
        self.assertIn("Nothing was sent to the device.", stderr)
        self.assertNotIn("identity", [e["event"] for e in events])
        # Unplugged while the question waits: the port it named no longer opens,
        # and no other port is taken in its place.
        device = self.last_device

        def unplug():
            device.terminate()
            device.wait(10)
        code, events, stderr = self.asked(b"y\n", unplug)
        self.assertEqual(code, 9, stderr)
        self.assertEqual((events[-1]["event"], events[-1]["code"]), ("error", "9"))
        self.assertNotIn("identity", [e["event"] for e in events])

    def test_list_with_none_one_and_two_devices(self):
        self.with_through_port()
        code, events, _ = self.cli("list", "--json")
        self.assertEqual((code, events[-1]["decision"]), (3, "No device found."))
        self.device()
        code, events, _ = self.cli("list", "--json")
        self.assertEqual((code, events[-1]["decision"]), (0, "Device found."))
        self.assertIn("MERQ TRV-62:MIDI In", events[-1]["out"])
        self.assertEqual(events[-1]["device"], "MERQ TRV-62")
        self.device()  # a second one with the same name
        code, events, _ = self.cli("list", "--json")
        self.assertEqual(code, 4)
        code, events, _ = self.cli("update", "--yes", "--json")
        self.assertEqual((code, events[-1]["event"], events[-1]["code"]), (4, "error", "4"))
        # Copy 2 looks for "MERQ TRV-62 (2)" only.
        code, events, _ = self.cli("list", "--json", "--instance", "2")
        self.assertEqual((code, events[-1]["device"]), (3, "MERQ TRV-62 (2)"))

    def test_update_writes_the_image_and_reports_each_event(self):
        self.with_through_port()
        dump = os.path.join(self.tmp, "main.bin")
        self.device("--dump", dump, "--main-version", "1.00")
        code, events, result = self.cli("update", "--yes", "--json")
        self.assertEqual(code, 0, result.stdout + result.stderr)
        kinds = [e["event"] for e in events]
        for kind in ("found", "identity", "step", "progress", "completed"):
            self.assertIn(kind, kinds)
        self.assertEqual(kinds[-1], "completed")
        self.assertLess(kinds.index("found"), kinds.index("identity"))
        identity = events[kinds.index("identity")]
        self.assertEqual((identity["family"], identity["model"]), ("0x72", "7"))
        progress = [e for e in events if e["event"] == "progress"]
        self.assertEqual(progress[-1]["bytes"], progress[-1]["total"])
        self.assertTrue(wait_for(lambda: os.path.exists(dump), 10))
        with open(dump, "rb") as main, open(MAIN_IMAGE, "rb") as image:
            expected = image.read()
            self.assertEqual(main.read()[:len(expected)], expected, "MAIN differs from the image")
        # Plain lines when not on a terminal.
        code, _, result = self.cli("update", "--yes")
        self.assertEqual(code, 0)
        self.assertIn("completed", result.stdout)
        self.assertNotIn("\r", result.stdout)

    def test_versions_report_each_area_and_change_nothing(self):
        self.with_through_port()
        log = self.device("--main-version", "1.00")
        code, events, result = self.cli("versions", "--json")
        self.assertEqual(code, 0, result.stdout + result.stderr)
        versions = {e["area"]: e for e in events if e["event"] == "version"}
        self.assertEqual(set(versions), {"BOOT", "SUB", "MAIN"})
        self.assertEqual((versions["MAIN"]["device"], versions["MAIN"]["image"]), ("1.00", "1.10"))
        self.assertNotIn("transfer:", open(log).read(), "a version check wrote to the device")

    def test_versions_with_bytes_that_are_no_text_still_parse(self):
        """Quotes, a backslash, a line feed, a NUL and bytes above 0x7F in the
        version fields: each line is still one JSON object, the version read as
        Latin-1 and its bytes again in hex."""
        self.with_through_port()
        self.device("--version-bytes", "boot=225c0a00", "--version-bytes", "sub=31e9202d",
                    "--version-bytes", "main=22e90d5c")
        code, events, result = self.cli("versions", "--json")
        self.assertEqual(code, 0, result.stdout + result.stderr)
        versions = {e["area"]: e for e in events if e["event"] == "version"}
        self.assertEqual(versions["BOOT"], {"event": "version", "area": "BOOT", "device": "\"\\\n\x00",
                                            "device_hex": "225c0a00", "image": ""})
        self.assertEqual((versions["SUB"]["device"], versions["SUB"]["device_hex"]), ("1\u00e9 -", "31e9202d"))
        self.assertEqual((versions["MAIN"]["device"], versions["MAIN"]["device_hex"], versions["MAIN"]["image"]),
                         ("\"\u00e9\r\\", "22e90d5c", "1.10"))
        # The same as lines of text: one per area, whatever the bytes.
        code, _, result = self.cli("versions")
        self.assertEqual(code, 0)
        self.assertEqual(len([line for line in result.stdout.split("\n") if line.startswith("version")]), 3,
                         result.stdout)

    def test_each_failure_has_its_exit_status(self):
        cases = [("wrong-model", 5, "Illegal device connected."),
                 ("not-update-mode", 6, "Please set the Version update mode."),
                 ("no-identity", 7, "Time out error(1)"),
                 ("block-errors", 8, "Transfer error occurred.")]
        self.with_through_port()
        for scenario, status, message in cases:
            with self.subTest(scenario=scenario):
                process_count = len(self._cleanups)
                self.device("--scenario", scenario)
                code, events, result = self.cli("update", "--yes", "--json")
                self.assertEqual(code, status, result.stdout + result.stderr)
                self.assertEqual(events[-1], {"event": "error", "message": message, "code": str(status)})
                self.assertNotIn("completed", [e["event"] for e in events])
                # This device goes before the next one comes.
                while len(self._cleanups) > process_count:
                    function, args, kwargs = self._cleanups.pop()
                    function(*args, **kwargs)

    def test_usage_errors(self):
        for args in (["bogus"], [], ["list", "--instance", "21"], ["update"]):
            with self.subTest(args=args):
                code, _, result = self.cli(*args)
                self.assertEqual(code, 2, result.stderr)
        code, _, result = self.cli("--help")
        self.assertEqual(code, 0)
        self.assertIn("exit status", result.stdout)

    def test_ctrl_c_mid_update_sends_nothing_more_and_the_number_stays_taken_until_then(self):
        self.with_through_port()
        log = self.device("--delay", "5", "--dump", os.path.join(self.tmp, "interrupted.bin"))
        update = subprocess.Popen([TRV_UPDATE, "update", "--yes", "--json", "--instance", "1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: update.poll() is not None or (update.kill(), update.wait()))
        events = []
        while True:
            line = update.stdout.readline()
            self.assertTrue(line, "the update ended before it was under way")
            events.append(json.loads(line))
            if events[-1]["event"] == "progress" and events[-1]["bytes"] >= 20000:
                break
        # A window copy or another command line never takes a number in use.
        code, events_b, _ = self.cli("list", "--json", "--instance", "1")
        self.assertEqual((code, events_b[-1]["code"]), (11, "11"))
        code, events_b, _ = self.cli("list", "--json")
        self.assertEqual(events_b[-1]["instance"], 2)

        update.send_signal(signal.SIGINT)
        interrupted_at = time.monotonic()
        rest = update.stdout.read()
        self.assertEqual(update.wait(10), 10)
        self.assertLess(time.monotonic() - interrupted_at, 8)
        last = json.loads(rest.strip().splitlines()[-1])
        self.assertEqual((last["event"], last["code"]), ("error", "10"))
        time.sleep(0.5)
        self.assertNotIn("update ended", open(log).read(), "an end frame followed Ctrl-C")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
