#!/usr/bin/python3
"""Runs Updater-sim on a virtual X display, presses "Execute" as a user would,
waits for the update to complete and saves a screenshot of the window.

usage: demo_headless.py UPDATER_SIM OUTPUT_PNG
"""
import os
import subprocess
import sys
import tempfile
import time

program, output = sys.argv[1], sys.argv[2]
CAPTION = "MERQ TRV-62 System v1.10 Updater"


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True).stdout.strip()


def bar_ends(window):
    """The colours near the left and the right end of the progress bar."""
    with tempfile.NamedTemporaryFile(suffix=".png") as shot:
        subprocess.run(["import", "-window", window, shot.name], check=True, capture_output=True)
        w, h = (int(v) for v in run("identify", "-format", "%w %h", shot.name).split())
        y = int(h * 100 / 141)  # the bar spans y 93..107 and x 7..232 of the 239 x 141 dialog
        ends = []
        for fx in (12 / 239, 228 / 239):
            x = int(w * fx)
            rgb = ",".join("%%[fx:int(255*p{%d,%d}.%s)]" % (x, y, c) for c in "rgb")
            ends.append(run("convert", shot.name, "-format", rgb, "info:"))
        return ends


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
    display = os.read(read_fd, 16).decode().strip()
    os.close(read_fd)
    if not display:
        sys.exit("Xvfb did not name a display")
    os.environ["DISPLAY"] = ":" + display
    os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp())
    updater = None
    try:
        wait_for_display(xvfb)
        # On this display, whatever platform the caller's environment names (CI's
        # tests run Qt offscreen).
        updater = subprocess.Popen([program], env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        window = wait_for_window(updater)
        window = window.split()[0]
        time.sleep(0.5)
        empty = bar_ends(window)[0]  # the bar before the update
        print("Pressing Execute (Enter on the default button) ...", flush=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"], check=True)
        deadline = time.time() + 120
        while True:  # done when the bar is filled to its right end
            left, right = bar_ends(window)
            if left != empty and right == left:
                break
            if time.time() > deadline:
                sys.exit("the update did not complete within 120 s")
            time.sleep(0.2)
        time.sleep(0.5)  # the bar is full; the status line follows at once
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        subprocess.run(["import", "-window", window, output], check=True)
        print("Update completed. Screenshot of the window: " + os.path.abspath(output))
    finally:
        if updater is not None:
            updater.terminate()
            updater.wait()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
