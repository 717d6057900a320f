#!/usr/bin/python3
"""Runs Updater-sim on a virtual X display, presses "Execute" as a user would,
waits until the program says that the update has completed and its window
shows it, and saves a screenshot of the window.

usage: demo_headless.py UPDATER_SIM OUTPUT_PNG
"""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

program, output = sys.argv[1], sys.argv[2]
CAPTION = "MERQ TRV-62 System v1.10 Updater"
COMPLETED = ["outcome", "completed", "108"]  # string 108, "Version update completed."


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True).stdout.strip()


def outcome_lines(updater):
    """The outcome lines Updater-sim prints once its window shows how an
    operation ended ("outcome completed 108"), read on a thread of their own."""
    lines = queue.Queue()

    def read():
        for line in updater.stdout:
            if line.startswith("outcome "):
                lines.put(line.split())
        lines.put(None)  # the program has ended
    threading.Thread(target=read, daemon=True).start()
    return lines


def wait_for_display(xvfb, seconds=30):
    """Waits until the X server answers a client, not only until it has named
    its display: a program started in between cannot connect and gives up."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if xvfb.poll() is not None:
            sys.exit("Xvfb ended before its display answered")
        if subprocess.run(["xdotool", "getdisplaygeometry"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.05)
    sys.exit("the X display did not answer within %d s" % seconds)


def wait_for_window(updater, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if updater.poll() is not None:
            sys.exit("Updater-sim ended (status %d) before it opened its window" % updater.returncode)
        window = run("xdotool", "search", "--onlyvisible", "--name", "^" + CAPTION)
        if window:
            return window
        time.sleep(0.05)
    sys.exit("Updater-sim did not open its window within %d s" % seconds)


def main():
    read_fd, write_fd = os.pipe()
    # -noreset: an X server resets when its last client leaves and drops the
    # connections that arrive meanwhile; short-lived clients (xdotool) make that frequent.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    # Xvfb writes the number and the line's end in two writes, and ends when
    # the second finds the pipe closed: read the whole line.
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        display += chunk
    os.close(read_fd)
    display = display.decode().strip()
    if not display:
        sys.exit("Xvfb did not name a display")
    os.environ["DISPLAY"] = ":" + display
    os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp())
    updater = None
    try:
        wait_for_display(xvfb)
        # On this display, whatever platform the caller's environment names (CI's
        # tests run Qt offscreen).
        updater = subprocess.Popen([program], env=dict(os.environ, QT_QPA_PLATFORM="xcb"),
                                   stdout=subprocess.PIPE, text=True)
        outcomes = outcome_lines(updater)
        window = wait_for_window(updater)
        window = window.split()[0]
        time.sleep(0.5)
        print("Pressing Execute (Enter on the default button) ...", flush=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"], check=True)
        # The program says when the update has ended, and how, once its window shows it.
        try:
            outcome = outcomes.get(timeout=120)
        except queue.Empty:
            sys.exit("the update did not end within 120 s")
        if outcome is None:
            sys.exit("Updater-sim ended (status %s) before the update did" % updater.wait())
        if outcome != COMPLETED:
            sys.exit("the update did not complete: " + " ".join(outcome))
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        subprocess.run(["import", "-window", window, output], check=True)
        print("Update completed. Screenshot of the window: " + os.path.abspath(output), flush=True)
        later = os.environ.get("TRV_DEMO_LATER_SCREENSHOT")
        if later:  # for the demo's test: the window a while later, to compare
            time.sleep(2)
            subprocess.run(["import", "-window", window, later], check=True)
    finally:
        if updater is not None:
            updater.terminate()
            updater.wait()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
