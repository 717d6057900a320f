#!/usr/bin/python3
"""Nineteen updates at once over JACK (period 64 at 48 kHz): copies 2 to 20 of the
real Updater, each with its own simulated device in a process of its own, beside
one update alone on the same server. Prints the single transfer time, the median
and the slowest of the nineteen and their ratio to the single one (goal: within
1.5x), and the proportional memory (PSS, /proc/PID/smaps_rollup) of one updater
and of the nineteen together (RSS counts JACK's shared segment in every process).

usage: jack_many_bench.py BUILD_DIR
"""
import fcntl
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
updater = os.path.join(build, "app", "Updater")
sim = os.path.join(build, "sim", "trv-sim-device")
BASE = "MERQ TRV-62 System v1.10 Updater"


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def start_sim(args, log):
    process = subprocess.Popen([sim, "--api", "jack"] + args, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    if not wait_for(lambda: "ready" in open(log).read(), 60):
        sys.exit("a simulated device (%s) did not start: %s" % (" ".join(args), open(log).read()[-300:]))
    return process


def windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(BASE)],
                         capture_output=True, text=True).stdout
    return out.split()


def transfer_seconds(log):
    match = re.search(r"transfer: \d+ write frames in ([\d.]+) s", open(log).read())
    return float(match.group(1)) if match else None


def pss_kib(pid):
    text = open("/proc/%d/smaps_rollup" % pid).read()
    return int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))


def update(copies, tmp, tag):
    """Starts `copies` updaters (numbers 2.. as the lock of number 1 is held), each
    with its device, presses Return in each window, and returns the transfer times
    and the updaters' PSS once every device has been updated."""
    devices, apps = [], []
    try:
        logs = []
        for n in range(2, 2 + copies):
            log = os.path.join(tmp, "%s-device-%d.log" % (tag, n))
            devices.append(start_sim(["--instance", str(n)], log))
            logs.append(log)
        for n in range(copies):
            apps.append(subprocess.Popen([updater], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            if not wait_for(lambda: len(windows()) == n + 1, 30):
                sys.exit("copy %d did not open its window" % (n + 2))
        for window in windows():
            subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"], check=True)
        if not wait_for(lambda: all(transfer_seconds(log) is not None for log in logs), 600):
            sys.exit("not every device was updated")
        return [transfer_seconds(log) for log in logs], [pss_kib(app.pid) for app in apps]
    finally:
        for p in apps + devices:
            p.terminate()
        for p in apps + devices:
            p.wait()


def main():
    if "DISPLAY" not in os.environ:
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-noreset -screen 0 1280x1024x24", sys.executable] + sys.argv)
    os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp())
    # A server of our own, fixed name: a user's own JACK server is left alone, and
    # JACK's table of server names (8 at most) does not fill up.
    server = "trv-bench-many"
    os.environ["JACK_DEFAULT_SERVER"] = server
    jackd = subprocess.Popen(["jackd", "-n", server, "-S", "-s", "--no-realtime", "-d", "dummy", "-r", "48000",
                              "-p", "64"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Number 1 is held here, so that the updaters take 2, 3, ... as copies do.
    folder = os.path.join(os.environ["XDG_RUNTIME_DIR"], "trv-updater")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    holder = open(os.path.join(folder, BASE + ".lock"), "a")
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        if not wait_for(lambda: subprocess.run(["jack_lsp"], capture_output=True).returncode == 0, 10):
            sys.exit("jackd did not start")
        with tempfile.TemporaryDirectory() as tmp:
            through = start_sim(["--name", "Midi Through"], os.path.join(tmp, "through.log"))
            try:
                single, single_pss = update(1, tmp, "single")
                many, many_pss = update(19, tmp, "many")
            finally:
                through.terminate()
                through.wait()
        median, slowest = statistics.median(many), max(many)
        print("one update alone: %.3f s; updater PSS %.1f MiB" % (single[0], single_pss[0] / 1024))
        print("19 at once: median %.3f s (%.2fx), slowest %.3f s (%.2fx), fastest %.3f s"
              % (median, median / single[0], slowest, slowest / single[0], min(many)))
        print("19 updaters' PSS: %.1f MiB together, %.1f MiB each on average"
              % (sum(many_pss) / 1024, sum(many_pss) / 1024 / len(many_pss)))
    finally:
        holder.close()
        jackd.terminate()
        jackd.wait()


if __name__ == "__main__":
    main()
