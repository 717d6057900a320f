#!/usr/bin/python3
"""A full update over JACK (period 64 at 48 kHz) by the real Updater against the
simulated device in another process. Prints the 1024-block transfer time beside
the floor of stop-and-wait on this transport (two JACK periods per block), and
the updater's peak memory and CPU time.

usage: jack_update_bench.py BUILD_DIR [RUNS]
"""
import os
import re
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
updater = os.path.join(build, "app", "Updater")
sim = os.path.join(build, "sim", "trv-sim-device")
PERIOD, RATE, BLOCKS = 64, 48000, 1024
floor = BLOCKS * 2 * PERIOD / RATE


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def start_sim(args, log):
    process = subprocess.Popen([sim, "--api", "jack"] + args, stdout=open(log, "w"), stderr=subprocess.DEVNULL)
    if not wait_for(lambda: "ready" in open(log).read(), 10):
        sys.exit("the simulated device did not start")
    return process


def proc_figures(pid):
    status = open("/proc/%d/status" % pid).read()
    peak_kib = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
    return peak_kib, cpu


def one_run(tmp):
    # A server of our own, fixed name: a user's own JACK server and its files are
    # left alone, and JACK's table of server names (8 at most) does not fill up.
    server = "trv-bench-update"
    os.environ["JACK_DEFAULT_SERVER"] = server
    jackd = subprocess.Popen(["jackd", "-n", server, "-S", "-s", "--no-realtime", "-d", "dummy",
                              "-r", str(RATE), "-p", str(PERIOD)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = []
    try:
        if not wait_for(lambda: subprocess.run(["jack_lsp"], capture_output=True).returncode == 0, 10):
            sys.exit("jackd did not start")
        processes.append(start_sim(["--name", "Midi Through"], os.path.join(tmp, "through.log")))
        log = os.path.join(tmp, "device.log")
        processes.append(start_sim([], log))
        app = subprocess.Popen([updater], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(app)
        window = []
        wait_for(lambda: window.append(subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^MERQ TRV-62 System v1.10 Updater$"],
            capture_output=True, text=True).stdout.split()) or window[-1], 20)
        if not window or not window[-1]:
            sys.exit("the updater did not open its window")
        subprocess.run(["xdotool", "windowfocus", "--sync", window[-1][0], "key", "Return"], check=True)
        if not wait_for(lambda: " write frames in " in open(log).read(), 120):
            sys.exit("the update did not complete")
        match = re.search(r"transfer: (\d+) write frames in ([\d.]+) s", open(log).read())
        peak_kib, cpu = proc_figures(app.pid)
        return int(match.group(1)), float(match.group(2)), peak_kib, cpu
    finally:
        for p in reversed(processes):
            p.terminate()
            p.wait()
        jackd.terminate()
        jackd.wait()


def main():
    if "DISPLAY" not in os.environ:
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-noreset -screen 0 1024x768x24", sys.executable] + sys.argv)
    os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp())
    print("floor (2 periods of %d frames at %d Hz per block, %d blocks): %.3f s" % (PERIOD, RATE, BLOCKS, floor))
    with tempfile.TemporaryDirectory() as tmp:
        for run in range(1, runs + 1):
            frames, seconds, peak_kib, cpu = one_run(tmp)
            print("run %d: %d blocks in %.3f s (%+.1f%% against the floor, %.2f ms per block); "
                  "updater peak memory %.1f MiB, CPU %.2f s"
                  % (run, frames, seconds, 100 * (seconds / floor - 1), 1000 * seconds / frames, peak_kib / 1024, cpu))


if __name__ == "__main__":
    main()
