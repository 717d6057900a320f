#!/usr/bin/python3
"""trv-update end to end over a JACK server of its own (dummy backend), against
trv-sim-device in other processes: every command, the JSON events parsed, an
exit status for each kind of failure, the question on a terminal (after the
unit was looked at), update --all over three units (one named without a
number) byte for byte with its summary and history, a unit in use by another
updater (also one in another network namespace), Ctrl-C in the middle of an
update, the signals a terminal or a pipe sends, a JACK server that no longer
answers, and the instance lock as scripts and users meet it.

usage: cli_jack_test.py TRV_UPDATE TRV_SIM_DEVICE MAIN_IMAGE
"""
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import struct
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from other_user import ProgramCopy  # noqa: E402

TRV_UPDATE, SIM_DEVICE, MAIN_IMAGE = sys.argv[1:4]
# A name of our own: JACK keeps few names, so it is fixed (see the README).
SERVER_NAMES = ["trv-e2e-cli-1", "trv-e2e-cli-2"]
STOPPED_SERVER = "trv-e2e-cli-stopped"
INSTANCE_BASE = "MERQ TRV-62 System v1.10 Updater"


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def start_jackd(names):
    """A JACK server under the first of `names` that starts; it becomes the clients' default."""
    for name in names:
        os.environ["JACK_DEFAULT_SERVER"] = name
        # Its errors go with the test's output (shown when a test fails).
        jackd = subprocess.Popen(["jackd", "-n", name, "-S", "-s", "--no-realtime", "-d", "dummy", "-r",
                                  "48000", "-p", "64"], stdout=subprocess.DEVNULL)
        if wait_for(lambda: jackd.poll() is None and subprocess.run(
                ["jack_lsp"], capture_output=True).returncode == 0, 10):
            return jackd
        jackd.terminate()
        jackd.wait()
    raise RuntimeError("no JACK server would start")


def private_runtime_folder(tmp):
    runtime = os.path.join(tmp, "run")
    os.mkdir(runtime, 0o700)
    # Instance locks of our own, apart from a user's running updaters.
    os.environ["XDG_RUNTIME_DIR"] = runtime
    # The history too.
    state = os.path.join(tmp, "state")
    os.mkdir(state, 0o700)
    os.environ["XDG_STATE_HOME"] = state
    # People's text in UTF-8: "MAIN 1.00 \u2192 1.10".
    os.environ["LC_ALL"] = "C.UTF-8"


def history_lines():
    path = os.path.join(os.environ["XDG_STATE_HOME"], "trv-updater", "history.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f.read().splitlines()]


def hold_instance_names(numbers):
    """Takes the lock files of these instance numbers as another copy would."""
    folder = os.path.join(os.environ["XDG_RUNTIME_DIR"], "trv-updater")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    held = []
    for n in numbers:
        name = INSTANCE_BASE if n == 1 else "%s (%d)" % (INSTANCE_BASE, n)
        f = open(os.path.join(folder, name + ".lock"), "a")
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(f)
    return held


class CommandLineOverJack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trv-cli-test-")
        private_runtime_folder(cls.tmp)
        cls.jackd = start_jackd(SERVER_NAMES)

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
            status = process.wait(10)
            output.close()
            # The device judges every host frame against its exchange.
            violations = [line for line in open(log).read().splitlines() if line.startswith("exchange violation")]
            if violations or status == 4:
                self.fail("the device was sent frames outside its exchange: %s" % violations)
        self.addCleanup(stop)
        self.assertTrue(wait_for(lambda: "ready" in open(log).read(), 30), "the device did not start")
        self.last_device = process
        return log

    def with_through_port(self):
        # A second program's port: the device's input must not be the only output.
        self.device(name="Midi Through")

    # Each JSON key's type, over every event of every command the tests run.
    key_types = {}

    def json_lines(self, stdout):
        """Every line of --json output is one JSON object: UTF-8, parsed strictly,
        and a key has one type in every event of every command."""
        text = stdout.decode("utf-8")
        self.assertTrue(text == "" or text.endswith("\n"), text)
        events = [json.loads(line) for line in text.split("\n")[:-1]]
        for event in events:
            self.assertIsInstance(event, dict)
            for key, value in event.items():
                kind = "number" if type(value) in (int, float) else type(value).__name__
                seen = CommandLineOverJack.key_types.setdefault(key, (kind, event))
                self.assertEqual(seen[0], kind, "\"%s\" is a %s in %s but a %s in %s" % (key, seen[0], seen[1],
                                                                                      kind, event))
        return events

    def cli(self, *args, timeout=180):
        result = subprocess.run([TRV_UPDATE] + list(args), capture_output=True, timeout=timeout,
                                stdin=subprocess.DEVNULL)
        events = self.json_lines(result.stdout) if "--json" in args else []
        # Plain output is UTF-8 too, whatever the device sends.
        result.stdout = result.stdout.decode("utf-8")
        result.stderr = result.stderr.decode("utf-8", "replace")
        # The MIDI layer's result codes are never shown by their Windows names.
        self.assertNotIn("MMSYSERR", result.stdout + result.stderr)
        return result.returncode, events, result

    def asked(self, answer, meanwhile=lambda: None, args=("update", "--json")):
        """`update` on a terminal: waits for its question, runs `meanwhile`, answers."""
        master, slave = pty.openpty()
        process = subprocess.Popen([TRV_UPDATE] + list(args), stdin=slave, stdout=subprocess.PIPE,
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
        self.question = asked.decode()
        meanwhile()
        os.write(master, answer)
        out, err = process.communicate(timeout=120)
        os.close(master)
        events = self.json_lines(out)
        return process.returncode, events, (asked + err).decode()

    def on_terminal(self, args, answer, columns=100):
        """trv-update with a terminal for all its input and output: waits for
        the question, answers it, returns the status and all it showed."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
        process = subprocess.Popen([TRV_UPDATE] + list(args), stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait()))
        screen = b""
        answered = False
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if select.select([master], [], [], 1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other end has gone
                    break
                if not chunk:
                    break
                screen += chunk
            if not answered and b"[y/N]" in screen:
                os.write(master, answer)
                answered = True
            if process.poll() is not None and not select.select([master], [], [], 0.2)[0]:
                break
        os.close(master)
        return process.wait(30), screen.decode("utf-8", "replace")

    def test_one_update_on_a_narrow_terminal(self):
        """On a terminal of 60 columns: sentences, "Erasing Flash memory." once, a
        progress bar that redraws in place and never reaches the last column
        (where it would wrap and scroll), and the end in a sentence."""
        self.with_through_port()
        self.device("--main-version", "1.02")
        code, screen = self.on_terminal(["update"], b"y\n", columns=60)
        self.assertEqual(code, 0, screen)
        self.assertEqual(screen.count("Erasing Flash memory."), 1, screen)
        self.assertNotIn("image:", screen)
        redraws = 0
        for line in screen.replace("\r\n", "\n").split("\n"):
            for drawn in line.split("\r")[1:]:  # what is drawn over in place
                drawn = drawn.replace("\x1b[K", "")
                self.assertLess(len(drawn), 60, repr(drawn))
                self.assertTrue(drawn.startswith("Writing MAIN ["), repr(drawn))
                redraws += 1
        self.assertGreater(redraws, 10, screen)
        self.assertIn("Version update completed. MAIN is now 1.10 (", screen)

    def test_the_question_on_a_terminal_and_a_device_gone_while_it_waits(self):
        self.with_through_port()
        self.device("--main-version", "1.02")
        code, events, stderr = self.asked(b"n\n")
        self.assertEqual(code, 10, stderr)
        # Asked once the unit was looked at, naming what would change.
        self.assertIn("Update MAIN 1.02 \u2192 1.10 on jack:MERQ TRV-62", self.question)
        kinds = [e["event"] for e in events]
        self.assertLess(kinds.index("identity"), kinds.index("version"))
        self.assertNotIn("step", kinds, "an update began before the answer")
        self.assertEqual(events[-1]["message"], "Nothing was written to the unit.")
        self.assertEqual(history_lines()[-1]["result"], "declined")
        # Unplugged while the question waits: the port it named no longer opens,
        # and no other port is taken in its place.
        device = self.last_device

        def unplug():
            device.terminate()
            device.wait(10)
        code, events, stderr = self.asked(b"y\n", unplug)
        self.assertEqual(code, 9, stderr)
        self.assertEqual((events[-1]["event"], events[-1]["code"]), ("error", 9))
        self.assertEqual(events[-1]["detail"], "the MIDI system answered that the port is no longer there")
        self.assertNotIn("step", [e["event"] for e in events])

    def test_list_with_none_one_and_two_devices(self):
        self.with_through_port()
        code, events, _ = self.cli("list", "--json")
        self.assertEqual((code, events[-1]["decision"], events[-1]["units"]), (3, "No device found.", 0))
        self.device()
        code, events, result = self.cli("list", "--json")
        self.assertEqual((code, events[-1]["units"]), (0, 1))
        self.assertIn("MERQ TRV-62:MIDI In", events[-1]["out_ports"])
        unit = events[0]
        self.assertEqual(unit, {"event": "unit", "unit": "jack:MERQ TRV-62", "name": "MERQ TRV-62", "instance": 1,
                                "out": "MERQ TRV-62:MIDI In", "in": "MERQ TRV-62:MIDI Out", "in_use": False})
        self.device("--main-version", "1.02")  # a second one with the same name
        code, events, _ = self.cli("list", "--json", "--versions")
        self.assertEqual(code, 0)
        units = [e for e in events if e["event"] == "unit"]
        self.assertEqual(len(units), 2)
        self.assertEqual(sorted(u["versions"]["MAIN"] for u in units), ["1.00", "1.02"])
        # For people: an aligned table, a row per unit.
        code, _, result = self.cli("list", "--versions")
        rows = result.stdout.splitlines()
        self.assertEqual(rows[0].split(), ["UNIT", "NAME", "COPY", "STATE", "BOOT", "SUB", "MAIN", "PORTS"])
        self.assertEqual(len(rows), 3, result.stdout)
        self.assertEqual(len({row.index("free") for row in rows[1:]}), 1, "columns not aligned")
        # Several units: one must be named (or all updated).
        code, events, _ = self.cli("update", "--yes", "--json")
        self.assertEqual((code, events[-1]["event"], events[-1]["code"]), (4, "error", 4))
        # Copy 1 of the window would see two devices; copy 2 looks for "MERQ TRV-62 (2)" only.
        code, events, _ = self.cli("list", "--json", "--instance", "1")
        self.assertEqual((code, events[-1]["decision"]), (4, "Multiple devices found. Connect only one device."))
        code, events, _ = self.cli("list", "--json", "--instance", "2")
        self.assertEqual((code, events[-1]["device"]), (3, "MERQ TRV-62 (2)"))
        # Each by its id, whatever its name.
        for u in units:
            code, events, result = self.cli("versions", "--json", "--device", u["unit"])
            self.assertEqual(code, 0, result.stdout + result.stderr)
            self.assertEqual([e["unit"] for e in events if e["event"] == "found"], [u["unit"]])
        code, events, _ = self.cli("versions", "--json", "--device", "jack:no such unit")
        self.assertEqual((code, events[-1]["code"]), (3, 3))

    def test_a_device_that_is_the_only_midi_output_is_not_used(self):
        """Over JACK with no other client the device's input is the only MIDI
        output port: as the window does, every command leaves it unused, sends it
        nothing and ends with exit status 3."""
        log = self.device()
        lone = "Device found, but its input is the only MIDI output port: not used."
        for args in (["update", "--yes"], ["update", "--yes", "--instance", "1"], ["update", "--all", "--yes"],
                     ["versions", "--device", "jack:MERQ TRV-62"], ["versions"]):
            with self.subTest(args=args):
                code, events, result = self.cli(*args, "--json")
                self.assertEqual(code, 3, result.stdout + result.stderr)
                self.assertEqual((events[-1]["event"], events[-1]["message"], events[-1]["code"]), ("error", lone, 3))
        code, events, _ = self.cli("list", "--versions", "--json")
        self.assertEqual((code, events[-1]["decision"], events[-1]["code"]), (3, lone, 3))
        self.assertEqual([e["unit"] for e in events if e["event"] == "unit"], ["jack:MERQ TRV-62"])
        code, _, result = self.cli("list")
        self.assertEqual(code, 3)
        self.assertEqual(result.stdout.splitlines()[-1], lone)
        with open(log) as device_log:
            self.assertNotIn("identity request", device_log.read())
        # Another program's port beside it: the same device is used.
        self.with_through_port()
        code, _, result = self.cli("versions")
        self.assertEqual(code, 0, result.stdout + result.stderr)

    def test_the_found_event_names_the_ports_whole(self):
        # The lists and the matching take names cut to 39 characters, as the
        # system's do; the event shows them whole (a cut loses the port number
        # of a device numbered 10 and up on the ALSA sequencer).
        self.with_through_port()
        name = "MERQ TRV-62 (12) beside a longer client name"
        self.device(name=name)
        code, events, result = self.cli("versions", "--json", "--instance", "12")
        self.assertEqual(code, 0, result.stdout + result.stderr)
        found = [e for e in events if e["event"] == "found"]
        self.assertEqual(len(found), 1, events)
        self.assertEqual((found[0]["out"], found[0]["in"]), (name + ":MIDI In", name + ":MIDI Out"))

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
        self.assertEqual((identity["family"], identity["model"]), (0x72, 7))
        progress = [e for e in events if e["event"] == "progress"]
        self.assertEqual(progress[-1]["bytes"], progress[-1]["total"])
        self.assertTrue(wait_for(lambda: os.path.exists(dump), 10))
        with open(dump, "rb") as main, open(MAIN_IMAGE, "rb") as image:
            expected = image.read()
            self.assertEqual(main.read()[:len(expected)], expected, "MAIN differs from the image")
        # Sentences when not on a terminal; the unit has the image now, so it is left alone.
        code, _, result = self.cli("update", "--yes")
        self.assertEqual(code, 0)
        self.assertIn("The unit has MAIN 1.10 already: nothing to do", result.stdout)
        code, _, result = self.cli("update", "--yes", "--reinstall")
        self.assertEqual(code, 0)
        self.assertIn("Erasing Flash memory.\nWriting MAIN: 0%", result.stdout)
        self.assertEqual(result.stdout.count("Erasing Flash memory."), 1)
        self.assertIn("Version update completed. MAIN is now 1.10", result.stdout)
        self.assertNotIn("\r", result.stdout)
        self.assertNotIn(": ", result.stdout.split("\n")[0][:8], "not `event key: value` lines")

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
        self.assertEqual(versions["BOOT"], {"event": "version", "unit": "jack:MERQ TRV-62", "area": "BOOT",
                                            "device": "\"\\\n\x00", "device_hex": "225c0a00", "image": ""})
        self.assertEqual((versions["SUB"]["device"], versions["SUB"]["device_hex"]), ("1\u00e9 -", "31e9202d"))
        self.assertEqual((versions["MAIN"]["device"], versions["MAIN"]["device_hex"], versions["MAIN"]["image"]),
                         ("\"\u00e9\r\\", "22e90d5c", "1.10"))
        # The same as a table: one line per area, whatever the bytes.
        code, _, result = self.cli("versions")
        self.assertEqual(code, 0)
        self.assertEqual(len([line for line in result.stdout.split("\n") if line[:4] in ("BOOT", "SUB ", "MAIN")]),
                         3, result.stdout)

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
                last = events[-1]
                self.assertEqual((last["event"], last["message"], last["code"]), ("error", message, status))
                self.assertEqual(last["main_incomplete"], scenario == "block-errors")
                self.assertNotIn("completed", [e["event"] for e in events])
                # This device goes before the next one comes.
                while len(self._cleanups) > process_count:
                    function, args, kwargs = self._cleanups.pop()
                    function(*args, **kwargs)

    def test_usage_errors(self):
        for args in (["bogus"], [], ["list", "--instance", "21"], ["update"], ["update", "--all", "--device", "x"],
                     ["list", "--yes"], ["versions", "--all"]):
            with self.subTest(args=args):
                code, _, result = self.cli(*args)
                self.assertEqual(code, 2, result.stderr)
        code, _, result = self.cli("--help")
        self.assertEqual(code, 0)
        self.assertIn("exit status", result.stdout)
        for text in ("--version", "12  no private folder for the lock files", "13  the MIDI system", "SIGHUP",
                     "14  the unit is in use by another updater", "--all", "history"):
            self.assertIn(text, result.stdout)
        # `help` is --help.
        code, _, same = self.cli("help")
        self.assertEqual((code, same.stdout), (0, result.stdout))

    def test_version_names_the_program_and_the_firmware_it_carries(self):
        for option in ("--version", "-V"):
            with self.subTest(option=option):
                code, _, result = self.cli(option)
                self.assertEqual(code, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertTrue(lines[0].startswith("trv-update 1.0.0 ("), lines)
                areas = {line.split()[0]: line.split()[1:] for line in lines[1:] if line.startswith("  ")}
                self.assertEqual(areas["BOOT"], ["1.00"])
                self.assertEqual(areas["SUB"], ["1.10"])
                self.assertEqual(areas["MAIN"], ["1.10", "(written", "by", "update)"])

    def test_list_takes_no_instance_number(self):
        self.with_through_port()
        self.device()
        # Every number held by other copies: list still reads the ports, and
        # looks for the name of copy 1 unless told another.
        held = hold_instance_names(range(1, 21))
        self.addCleanup(lambda: [f.close() for f in held])
        code, events, result = self.cli("list", "--json")
        self.assertEqual(code, 0, result.stdout + result.stderr)
        self.assertEqual((events[-1]["instance"], events[-1]["device"]), (1, "MERQ TRV-62"))
        self.assertEqual(events[-1]["decision"], "Device found.")
        code, events, _ = self.cli("list", "--json", "--instance", "2")
        self.assertEqual((code, events[-1]["device"]), (3, "MERQ TRV-62 (2)"))
        # Acting as copy N takes copy N's number; a unit named by where it is takes none.
        code, events, _ = self.cli("versions", "--json", "--instance", "1")
        self.assertEqual((code, events[-1]["code"]), (11, 11))
        code, events, result = self.cli("versions", "--json")
        self.assertEqual(code, 0, result.stdout + result.stderr)

    def test_a_closed_output_pipe_and_a_hangup_do_not_stop_an_update(self):
        self.with_through_port()
        dump = os.path.join(self.tmp, "signals.bin")
        self.device("--dump", dump, "--main-version", "1.00")
        for signal_kind in ("closed pipe", "SIGHUP"):
            with self.subTest(signal=signal_kind):
                if os.path.exists(dump):
                    os.remove(dump)
                update = subprocess.Popen([TRV_UPDATE, "update", "--yes", "--reinstall", "--json"],
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                self.addCleanup(lambda: update.poll() is not None or (update.kill(), update.wait()))
                while True:
                    line = update.stdout.readline()
                    self.assertTrue(line, "the update ended before it was under way")
                    event = json.loads(line)
                    if event["event"] == "progress" and event["bytes"] >= 20000:
                        break
                if signal_kind == "closed pipe":
                    update.stdout.close()  # `| head -1`: the reader has gone
                else:
                    update.send_signal(signal.SIGHUP)  # the terminal has gone
                    drain = update.stdout.read()
                    self.assertIn(b'"completed"', drain)
                self.assertEqual(update.wait(120), 0, "the update's outcome is its exit status")
                self.assertTrue(wait_for(lambda: os.path.exists(dump), 10))
                with open(dump, "rb") as main, open(MAIN_IMAGE, "rb") as image:
                    expected = image.read()
                    self.assertEqual(main.read()[:len(expected)], expected, "MAIN differs from the image")

    def test_a_closed_pipe_before_any_midi_library_is_loaded(self):
        # libjack ignores SIGPIPE once a client is open; before that (and on
        # ALSA) the program itself must: the outcome, not the pipe, sets the status.
        held = hold_instance_names([1])
        self.addCleanup(lambda: [f.close() for f in held])
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = subprocess.run([TRV_UPDATE, "update", "--yes", "--json", "--instance", "1"], stdout=write_end,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        os.close(write_end)
        self.assertEqual(result.returncode, 11, result.stderr)

    @unittest.skipUnless(os.getuid() == 0, "needs root to run as another user")
    def test_no_private_lock_folder_is_its_own_failure(self):
        # A user without a runtime folder whose home does not exist (nobody's):
        # no number can be taken, and that is not "too many copies".
        # Run from a copy nobody may reach: the build tree may lie in a folder
        # only its owner may enter.
        program = ProgramCopy(TRV_UPDATE)
        self.addCleanup(program.remove)
        env = program.env({k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"})
        env["HOME"] = self.tmp  # the caller's, as `sudo -E` leaves it: not used
        for command in (["versions", "--json", "--instance", "2"], ["update", "--yes", "--json", "--instance", "3"]):
            with self.subTest(command=command):
                result = subprocess.run([program.path] + command, capture_output=True, text=True, timeout=60,
                                        stdin=subprocess.DEVNULL, env=env, preexec_fn=program.become, cwd="/")
                self.assertEqual(result.returncode, 12, result.stdout + result.stderr)
                last = json.loads(result.stdout.splitlines()[-1])
                self.assertTrue(last["message"].startswith("No private folder for the lock files"), last)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".cache")), "a folder in the caller's home")

    def test_history_reads_only_a_file_of_its_own_and_only_whole_records(self):
        """A FIFO in the history's place holds no command (status 12, said); a
        line cut short (a full disk) is left out of --json and counted."""
        state = tempfile.mkdtemp(dir=self.tmp)
        os.mkdir(os.path.join(state, "trv-updater"), 0o700)
        path = os.path.join(state, "trv-updater", "history.jsonl")
        env = dict(os.environ, XDG_STATE_HOME=state)

        def history(*args):
            return subprocess.run([TRV_UPDATE, "history"] + list(args), capture_output=True, text=True, timeout=20,
                                  stdin=subprocess.DEVNULL, env=env)
        os.mkfifo(path, 0o600)
        for args in ((), ("--json",)):
            result = history(*args)
            self.assertEqual(result.returncode, 12, result.stdout + result.stderr)
            self.assertIn("not a regular file of this user's own", result.stderr)
        os.remove(path)
        record = {"time": "2026-01-03T12:00:00Z", "unit": "jack:A", "name": "MERQ TRV-62", "family": 1, "model": 2,
                  "before": {"BOOT": "", "SUB": "", "MAIN": "1.00"}, "after": {"BOOT": "", "SUB": "", "MAIN": "1.10"},
                  "result": "completed", "code": 0, "message": "", "seconds": 1.0}
        with open(path, "w") as f:
            f.write(json.dumps(record) + "\n" + '{"time":"2026-01-03T12:0' + "\n" + json.dumps(record) + "\n")
        result = history("--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line) for line in result.stdout.splitlines()], [record, record])
        self.assertIn("1 line of the history that is no record left out", result.stderr)
        result = history()
        self.assertEqual(len(result.stdout.splitlines()), 3, result.stdout)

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
        # A window copy or another command line never takes a number in use;
        # a listing takes none and still sees the device, in use.
        code, events_b, _ = self.cli("versions", "--json", "--instance", "1")
        self.assertEqual((code, events_b[-1]["code"]), (11, 11))
        code, events_b, _ = self.cli("list", "--json")
        self.assertEqual((code, events_b[-1]["instance"]), (0, 1))
        self.assertEqual([e["in_use"] for e in events_b if e["event"] == "unit"], [True])
        # Busy is busy: a second update says so, and moves to no other number.
        code, events_b, result = self.cli("update", "--yes", "--json")
        self.assertEqual(code, 14, result.stdout + result.stderr)
        self.assertEqual(events_b[-1]["message"], "The unit is in use by another updater.")
        self.assertNotIn("identity", [e["event"] for e in events_b])
        code, events_b, result = self.cli("versions", "--json")
        self.assertEqual((code, events_b[-1]["code"]), (14, 14), result.stdout + result.stderr)
        self.assertNotIn("identity", [e["event"] for e in events_b])

        update.send_signal(signal.SIGINT)
        interrupted_at = time.monotonic()
        rest = update.stdout.read()
        self.assertEqual(update.wait(10), 10)
        self.assertLess(time.monotonic() - interrupted_at, 8)
        last = json.loads(rest.strip().splitlines()[-1])
        self.assertEqual((last["event"], last["code"], last["main_incomplete"]), ("error", 10, True))
        time.sleep(0.5)
        self.assertNotIn("update ended", open(log).read(), "an end frame followed Ctrl-C")
        self.assertEqual(history_lines()[-1]["after"]["MAIN"], "incomplete")

    @unittest.skipUnless(os.getuid() == 0, "needs root for a network namespace of its own")
    def test_a_unit_is_in_use_for_an_updater_in_another_network_namespace(self):
        """Two updaters that share the JACK server (and so the device) but not the
        network namespace (a sandbox with its own runtime folder, say): the one
        that comes second is told the unit is in use, and sends nothing."""
        self.with_through_port()
        log = self.device("--delay", "5")
        update = subprocess.Popen([TRV_UPDATE, "update", "--yes", "--json", "--instance", "1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: update.poll() is not None or (update.kill(), update.wait()))
        while True:
            line = update.stdout.readline()
            self.assertTrue(line, "the update ended before it was under way")
            event = json.loads(line)
            if event["event"] == "progress" and event["bytes"] >= 20000:
                break
        sandbox = os.path.join(self.tmp, "sandbox-run")
        os.makedirs(sandbox, mode=0o700, exist_ok=True)
        env = dict(os.environ, XDG_RUNTIME_DIR=sandbox)
        elsewhere = subprocess.run(["unshare", "-n", TRV_UPDATE, "update", "--yes", "--json", "--instance", "1"],
                                   capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, env=env)
        self.assertEqual(elsewhere.returncode, 14, elsewhere.stdout + elsewhere.stderr)
        listed = subprocess.run(["unshare", "-n", TRV_UPDATE, "list", "--json"], capture_output=True, text=True,
                                timeout=60, stdin=subprocess.DEVNULL, env=env)
        self.assertIn('"in_use":true', listed.stdout)
        update.stdout.read()
        self.assertEqual(update.wait(120), 0, "the first update went on undisturbed")
        with open(log) as device_log:
            said = device_log.read()
        self.assertEqual(said.count(" write frames in "), 1, said)
        # Its version check's and its update's: none from the other updater.
        self.assertEqual(said.count("identity request"), 2, said)

    def test_update_all_three_units_one_named_without_a_number(self):
        """update --all: every unit side by side, the one named "MERQ TRV-62" beside
        "(2)" and "(3)"; each one's MAIN byte for byte; the summary; the history."""
        self.with_through_port()
        dumps = {}
        for n, main in ((1, "1.02"), (2, "1.00"), (3, "1.05")):
            dumps[n] = os.path.join(self.tmp, "all-%d.bin" % n)
            self.device("--dump", dumps[n], "--main-version", main, *(["--instance", str(n)] if n > 1 else []))
        ids = {1: "jack:MERQ TRV-62", 2: "jack:MERQ TRV-62 (2)", 3: "jack:MERQ TRV-62 (3)"}
        before = len(history_lines())
        code, events, result = self.cli("update", "--all", "--yes", "--json")
        self.assertEqual(code, 0, result.stdout + result.stderr)
        self.assertTrue(all("unit" in e for e in events if e["event"] != "summary"))
        results = {e["unit"]: e for e in events if e["event"] == "result"}
        self.assertEqual(set(results), set(ids.values()))
        for n, main in ((1, "1.02"), (2, "1.00"), (3, "1.05")):
            self.assertEqual((results[ids[n]]["result"], results[ids[n]]["from"], results[ids[n]]["to"]),
                             ("completed", main, "1.10"))
        self.assertEqual(events[-1], {"event": "summary", "units": 3, "completed": 3, "skipped": 0, "failed": 0,
                                      "code": 0})
        with open(MAIN_IMAGE, "rb") as image:
            expected = image.read()
        for n, dump in dumps.items():
            self.assertTrue(wait_for(lambda: os.path.exists(dump), 10))
            with open(dump, "rb") as main:
                self.assertEqual(main.read()[:len(expected)], expected, "MAIN of unit %d differs" % n)
        lines = history_lines()[before:]
        self.assertEqual(sorted((h["unit"], h["before"]["MAIN"], h["after"]["MAIN"], h["result"]) for h in lines),
                         [(ids[1], "1.02", "1.10", "completed"), (ids[2], "1.00", "1.10", "completed"),
                          (ids[3], "1.05", "1.10", "completed")])
        code, listed, _ = self.cli("history", "--json")
        self.assertEqual(listed[-3:], lines)
        # Again, for people: every unit is up to date now; a summary table.
        code, _, result = self.cli("update", "--all", "--yes")
        self.assertEqual(code, 0, result.stdout + result.stderr)
        table = result.stdout[result.stdout.index("UNIT "):].splitlines()
        self.assertEqual(table[0].split(), ["UNIT", "NAME", "MAIN", "RESULT", "SECONDS"])
        self.assertEqual([row.split("  ")[0] for row in table[1:4]], [ids[1], ids[2], ids[3]])
        self.assertTrue(all("up to date" in row for row in table[1:4]), table)
        self.assertEqual(table[4], "3 units: 0 completed, 3 up to date, 0 failed.")
        code, _, result = self.cli("history")
        self.assertEqual(len(result.stdout.splitlines()), 1 + len(history_lines()))
        # On a terminal: a table that redraws in place, one question for all, after all were looked at.
        code, screen = self.on_terminal(["update", "--all", "--reinstall"], b"y\n")
        self.assertEqual(code, 0, screen)
        # The question names each unit and what changes on it, from -> to.
        question = screen[screen.index("Update 3 units:"):screen.index("[y/N]")].splitlines()
        self.assertEqual([row.split() for row in question[1:4]],
                         [ids[n].split() + ["MAIN", "1.10", "\u2192", "1.10"] for n in (1, 2, 3)], question)
        self.assertIn("Keep them connected until the end. Update? [y/N]", screen)
        self.assertIn("\x1b[4A", screen, "the table is not redrawn in place")
        self.assertIn("writing", screen)
        self.assertIn("3 units: 3 completed, 0 up to date, 0 failed.", screen)
        for n, dump in dumps.items():
            with open(dump, "rb") as main:
                self.assertEqual(main.read()[:len(expected)], expected)

    def test_ctrl_c_during_update_all_reaches_every_unit(self):
        """Ctrl-C while three units are written: each unit's process takes it,
        sends nothing more (no end frame) and says MAIN is incomplete; the
        summary and the exit status say interrupted; every device's exchange
        check passes."""
        self.with_through_port()
        logs = [self.device("--delay", "5", *(["--instance", str(n)] if n > 1 else [])) for n in (1, 2, 3)]
        update = subprocess.Popen([TRV_UPDATE, "update", "--all", "--yes", "--json"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: update.poll() is not None or (update.kill(), update.wait()))
        writing = set()
        while len(writing) < 3:
            line = update.stdout.readline()
            self.assertTrue(line, "update --all ended before its units were under way")
            event = json.loads(line)
            if event["event"] == "progress" and event["bytes"] >= 10000:
                writing.add(event["unit"])
        update.send_signal(signal.SIGINT)
        events = [json.loads(line) for line in update.stdout.read().splitlines()]
        self.assertEqual(update.wait(15), 10)
        results = {e["unit"]: (e["result"], e["code"], e["main_incomplete"]) for e in events if e["event"] == "result"}
        self.assertEqual(set(results.values()), {("interrupted", 10, True)}, results)
        self.assertEqual(len(results), 3)
        self.assertEqual(events[-1]["code"], 10)
        time.sleep(0.5)
        for log in logs:
            with open(log) as device_log:
                self.assertNotIn("update ended", device_log.read(), "an end frame followed Ctrl-C")

    def test_ctrl_c_during_update_all_with_a_unit_that_does_not_close_still_gives_the_summary(self):
        """A unit's process that cannot take its stop (stopped here) does not
        cost the summary: the parent waits past the units' bound, then reports
        that unit as having no result, with the status of an interruption."""
        self.with_through_port()
        for n in (1, 2):
            self.device("--delay", "5", *(["--instance", str(n)] if n > 1 else []))
        update = subprocess.Popen([TRV_UPDATE, "update", "--all", "--yes", "--json"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: update.poll() is not None or (update.kill(), update.wait()))
        writing = set()
        while len(writing) < 2:
            line = update.stdout.readline()
            self.assertTrue(line, "update --all ended before its units were under way")
            event = json.loads(line)
            if event["event"] == "progress" and event["bytes"] >= 10000:
                writing.add(event["unit"])
        # The process of unit (2), by its command line.
        stuck = None
        with open("/proc/%d/task/%d/children" % (update.pid, update.pid)) as children:
            for pid in children.read().split():
                with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                    if b"jack:MERQ TRV-62 (2)" in cmdline.read().split(b"\0"):
                        stuck = int(pid)
        self.assertIsNotNone(stuck)
        self.addCleanup(lambda: os.path.exists("/proc/%d" % stuck) and os.kill(stuck, signal.SIGKILL))
        os.kill(stuck, signal.SIGSTOP)
        update.send_signal(signal.SIGINT)
        out, err = update.communicate(timeout=30)
        self.assertEqual(update.returncode, 10, err)
        events = [json.loads(line) for line in out.splitlines()]
        results = {e["unit"]: (e["result"], e["code"]) for e in events if e["event"] == "result"}
        self.assertEqual(results, {"jack:MERQ TRV-62": ("interrupted", 10), "jack:MERQ TRV-62 (2)": ("no result", 10)})
        self.assertEqual((events[-1]["event"], events[-1]["code"]), ("summary", 10))
        self.assertNotIn("not done closing", err)

    def test_update_all_reports_the_worst_unit(self):
        self.with_through_port()
        self.device("--main-version", "1.00")
        self.device("--instance", "2", "--scenario", "not-update-mode")
        self.device("--instance", "3", "--scenario", "block-errors")
        code, events, result = self.cli("update", "--all", "--yes", "--json")
        self.assertEqual(code, 8, result.stdout + result.stderr)
        results = {e["unit"]: (e["result"], e["code"], e["main_incomplete"]) for e in events if e["event"] == "result"}
        self.assertEqual(results, {"jack:MERQ TRV-62": ("completed", 0, False),
                                   "jack:MERQ TRV-62 (2)": ("failed", 6, False),
                                   "jack:MERQ TRV-62 (3)": ("failed", 8, True)})
        self.assertEqual(events[-1]["code"], 8)
        code, _, result = self.cli("update", "--all", "--yes", "--reinstall")
        self.assertIn("MAIN is incomplete on jack:MERQ TRV-62 (3): running the update again restores it: "
                      "trv-update update --device 'jack:MERQ TRV-62 (3)'\n", result.stdout)


class CommandLineOnAStoppedJackServer(unittest.TestCase):
    """A JACK server that no longer answers (stopped with SIGSTOP) holds libjack's
    client open for good: Ctrl-C still ends the program, within the 5 s bound
    after the first, at once after a second."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trv-cli-stopped-")
        private_runtime_folder(cls.tmp)
        cls.jackd = start_jackd([STOPPED_SERVER])
        cls.jackd.send_signal(signal.SIGSTOP)

    @classmethod
    def tearDownClass(cls):
        cls.jackd.send_signal(signal.SIGCONT)
        cls.jackd.terminate()
        try:
            cls.jackd.wait(10)
        except subprocess.TimeoutExpired:
            cls.jackd.kill()
            cls.jackd.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def interrupted(self, command, signals):
        process = subprocess.Popen([TRV_UPDATE] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait()))
        time.sleep(1.5)
        self.assertIsNone(process.poll(), "it did not wait on the server")
        for sig in signals:
            process.send_signal(sig)
            time.sleep(0.1)
        sent_at = time.monotonic()
        try:
            code = process.wait(12)
        except subprocess.TimeoutExpired:
            self.fail("still running 12 s after %d signal(s)" % len(signals))
        return code, time.monotonic() - sent_at

    def test_the_first_signal_bounds_the_wait(self):
        for command, sig in ((["list"], signal.SIGINT), (["update", "--yes", "--json"], signal.SIGTERM)):
            with self.subTest(command=command):
                code, seconds = self.interrupted(command, [sig])
                self.assertEqual(code, 10)
                self.assertLess(seconds, 8)

    def test_a_second_signal_ends_it_at_once(self):
        code, seconds = self.interrupted(["versions", "--json"], [signal.SIGINT, signal.SIGINT])
        self.assertEqual(code, 10)
        self.assertLess(seconds, 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
