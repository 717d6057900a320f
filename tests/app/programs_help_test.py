#!/usr/bin/python3
"""Each program answers --help (trv-update also `help`) on its standard output
with status 0 and --version with the package's version, without a display
and without a MIDI system: the window's program before Qt starts (Qt ends a
program that finds no display), the simulated device before it opens ports.

usage: programs_help_test.py UPDATER TRV_UPDATE TRV_SIM_DEVICE
"""
import os
import subprocess
import sys
import unittest

UPDATER, TRV_UPDATE, SIM_DEVICE = sys.argv[1:4]
# No display, no platform plugin chosen: as on a server or over a bare ssh.
ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def run(*command):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=30, env=ENV,
                          stdin=subprocess.DEVNULL)


class HelpAndVersion(unittest.TestCase):
    def test_help_on_stdout_with_status_0(self):
        for command in ([UPDATER, "--help"], [TRV_UPDATE, "--help"], [TRV_UPDATE, "help"], [SIM_DEVICE, "--help"]):
            with self.subTest(command=command[1:]):
                result = run(*command)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("usage:", result.stdout)
                self.assertEqual(result.stderr, "")
        self.assertEqual(run(TRV_UPDATE, "help").stdout, run(TRV_UPDATE, "--help").stdout)
        self.assertIn("scenarios:", run(SIM_DEVICE, "--help").stdout)

    def test_version_is_the_packages(self):
        for command, name in (([UPDATER, "--version"], os.path.basename(UPDATER)), ([TRV_UPDATE, "--version"], "trv-update")):
            with self.subTest(command=command):
                result = run(*command)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(name + " 1.0.0 ("), result.stdout)

    def test_a_wrong_option_is_still_a_usage_error(self):
        self.assertEqual(run(SIM_DEVICE, "--bogus").returncode, 2)
        self.assertEqual(run(TRV_UPDATE, "--bogus").returncode, 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
