#!/usr/bin/python3
"""Instance numbering with real processes on a real X server (Xvfb).

Copies 1, 2, 3 get their numbers and captions; a killed copy frees its number;
an unrelated holder of name 1 pushes the first copy to 2; a process of another
user that tries to take this user's lock files takes no number from this user; a
user with no private folder for the lock files gets an error box of its own, not
the refusal; a 21st copy shows the refusal and opens no window. Prints 'N passed,
N failed'.
"""
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from other_user import ProgramCopy, become  # noqa: E402

UPDATER = sys.argv[1]
BASE = "MERQ TRV-62 System v1.10 Updater"
results = {"passed": 0, "failed": 0}


def check(name, condition, detail=""):
    results["passed" if condition else "failed"] += 1
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else "  " + detail), flush=True)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    # -noreset: an X server resets when its last client leaves and drops the
    # connections that arrive meanwhile; short-lived clients (xdotool) make that frequent.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        display += chunk
    os.close(read_fd)
    return xvfb, ":" + display.decode().strip()


def window_names():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True, text=True).stdout
    names = []
    for wid in out.split():
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
        names.append((wid, name))
    return names


def captions():
    return sorted(name for _, name in window_names() if name.startswith(BASE))


def wait_for(predicate, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def caption(n):
    return BASE if n == 1 else "%s (%d)" % (BASE, n)


LOGS = tempfile.mkdtemp()

# Run as nobody: tries to take this user's lock files, by name, and says how many it got.
OTHER_USER = r"""
import fcntl, os, sys, time
folder, base = sys.argv[1], sys.argv[2]
held, refused = [], 0
for n in range(1, 21):
    name = base if n == 1 else "%s (%d)" % (base, n)
    try:
        f = open(os.path.join(folder, name + ".lock"), "a")
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(f)
    except OSError:
        refused += 1
print("nobody holds %d names, %d refused" % (len(held), refused), flush=True)
time.sleep(600)
"""


def launch():
    log = open(os.path.join(LOGS, "copy-%d.log" % len(os.listdir(LOGS))), "w+")
    process = subprocess.Popen([UPDATER], stdout=subprocess.DEVNULL, stderr=log)
    process.log = log
    return process


def printed(process):
    process.log.seek(0)
    return process.log.read()[-2000:]


def stop(processes):
    for p in processes:
        if p.poll() is None:
            p.kill()
    for p in processes:
        p.wait()


def main():
    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp()
    os.environ.pop("QT_QPA_PLATFORM", None)
    running = []
    try:
        # Copies 1, 2 and 3, one after the other.
        for n in (1, 2, 3):
            running.append(launch())
            ok = wait_for(lambda: caption(n) in captions())
            check("copy %d gets number %d" % (n, n), ok, str(captions()))

        # Copy 1 is killed; the next copy takes its number.
        running[0].send_signal(signal.SIGKILL)
        running[0].wait()
        check("a killed copy's window goes", wait_for(lambda: caption(1) not in captions()), str(captions()))
        running.append(launch())
        check("the next copy takes the freed number 1", wait_for(lambda: captions().count(caption(1)) == 1),
              str(captions()))
        stop(running)
        running = []
        wait_for(lambda: not captions())

        # Something else of this user holds the name of number 1.
        lock_folder = os.path.join(os.environ["XDG_RUNTIME_DIR"], "trv-updater")
        holder = open(os.path.join(lock_folder, BASE + ".lock"), "a")
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        running.append(launch())
        check("an unrelated holder of name 1 pushes the first copy to 2",
              wait_for(lambda: captions() == [caption(2)]),
              "%s rc=%s, it printed:\n%s" % (window_names(), running[0].poll(), printed(running[0])))
        stop(running)
        running = []
        holder.close()
        wait_for(lambda: not captions())

        # Another user tries to take this user's lock files (existing and new
        # names): the folder is closed to it, and this user's copies still take
        # 1, 2 and 3.
        if os.getuid() == 0:
            other = subprocess.Popen([sys.executable, "-c", OTHER_USER, lock_folder, BASE],
                                     preexec_fn=become(), stdout=subprocess.PIPE, text=True)
            report = other.stdout.readline().strip()
            check("another user takes none of this user's lock files", report.startswith("nobody holds 0 names"),
                  report)
            for n in (1, 2, 3):
                running.append(launch())
                ok = wait_for(lambda: caption(n) in captions())
                check("with another user holding what it can, copy %d gets number %d (%s)" % (n, n, report), ok,
                      str(captions()))
            other.kill()
            other.wait()
            stop(running)
            running = []
            wait_for(lambda: not captions())
        else:
            print("skip another user's holder: needs root to run a process as nobody", flush=True)

        # A user with no runtime folder and no home of its own (nobody), with
        # this user's HOME as `sudo -E` leaves it: an error box that says so,
        # not the refusal of a 21st copy, and no dialog. It runs a copy that
        # nobody may reach: the build tree may lie in a folder only its owner
        # may enter.
        if os.getuid() == 0:
            program = ProgramCopy(UPDATER)
            env = program.env({k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"})
            env["HOME"] = LOGS
            log = open(os.path.join(LOGS, "no-folder.log"), "w+")
            homeless = subprocess.Popen([program.path], env=env, preexec_fn=program.become, cwd="/",
                                        stdout=subprocess.DEVNULL, stderr=log)
            running.append(homeless)
            boxes = lambda: [w for w, name in window_names() if name == "Error"]
            check("no private lock folder: an error box of its own", wait_for(lambda: bool(boxes())),
                  "%s rc=%s" % (window_names(), homeless.poll()))
            check("no private lock folder: no refusal, no dialog",
                  not captions() and os.path.basename(UPDATER) not in [n for _, n in window_names()],
                  str(window_names()))
            for wid in boxes():
                subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "Return"], capture_output=True)
            check("no private lock folder: it ends once the box is closed", wait_for(lambda: homeless.poll() == 0, 10),
                  "rc=%s" % homeless.poll())
            check("nothing made in the caller's home", not os.path.exists(os.path.join(LOGS, ".cache")))
            stop(running)
            running = []
            program.remove()
        else:
            print("skip a user without a lock folder: needs root to run a process as nobody", flush=True)

        # Twenty copies, then a twenty-first.
        for n in range(1, 21):
            running.append(launch())
            wait_for(lambda: len(captions()) == n, 30)
        check("twenty copies run side by side", sorted(captions()) == sorted(caption(n) for n in range(1, 21)),
              str(captions()))
        extra = launch()
        refusal = lambda: [w for w, name in window_names() if name == os.path.basename(UPDATER)]
        check("a 21st copy shows the refusal box", wait_for(lambda: bool(refusal())), str(window_names()))
        time.sleep(0.5)
        check("the 21st copy opens no dialog", len(captions()) == 20, str(captions()))
        for wid in refusal():
            subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "Return"], capture_output=True)
        try:
            code = extra.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
            extra.kill()
            extra.wait()
        check("the 21st copy ends once the box is closed", code == 0, "exit code %s" % code)
    finally:
        stop(running)
        xvfb.terminate()
        xvfb.wait()
    print("%d passed, %d failed" % (results["passed"], results["failed"]))
    return 0 if results["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
