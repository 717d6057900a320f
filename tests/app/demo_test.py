#!/usr/bin/python3
"""The README's demo (scripts/demo_headless.py) under the conditions that made
it fail: an X server that names its display before it accepts connections (as
Xvfb does on a busy machine, made wide and certain here by a stand-in that
starts the real server two seconds after naming its display) and that ends the
line naming it in a second write, and a busy loop on every core. The demo must
wait for the display, complete the update and save a screenshot of the
window's end state ("Version update completed.", "Rescan Device" enabled): the
same as one taken two seconds later.

usage: demo_test.py UPDATER_SIM
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "scripts", "demo_headless.py")

# Writes the display number to the -displayfd file at once, and the line's end
# a moment later, in a write of its own as Xvfb does (Xvfb ends when that write
# finds the pipe closed: so does this stand-in); then starts the real server on
# that display two seconds later.
SLOW_XVFB = r'''#!/usr/bin/python3
import os, sys, time
args = sys.argv[1:]
fd = int(args[args.index("-displayfd") + 1])
del args[args.index("-displayfd"):args.index("-displayfd") + 2]
display = next(n for n in range(90, 200) if not os.path.exists("/tmp/.X%d-lock" % n))
os.write(fd, b"%d" % display)
time.sleep(0.2)
os.write(fd, b"\n")
os.close(fd)
time.sleep(2)
os.execv(REAL_XVFB, [REAL_XVFB, ":%d" % display] + args)
'''


def main():
    updater_sim = sys.argv[1]
    real_xvfb = shutil.which("Xvfb")
    work = tempfile.mkdtemp()
    hogs = []
    try:
        fake = os.path.join(work, "Xvfb")
        with open(fake, "w") as f:
            f.write(SLOW_XVFB.replace("REAL_XVFB", repr(real_xvfb)))
        os.chmod(fake, 0o755)
        for _ in range(os.cpu_count() or 1):
            hogs.append(subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"]))
        output = os.path.join(work, "demo.png")
        later = os.path.join(work, "later.png")
        env = dict(os.environ, PATH=work + os.pathsep + os.environ["PATH"], XDG_RUNTIME_DIR=work,
                   TRV_DEMO_LATER_SCREENSHOT=later)
        env.pop("DISPLAY", None)
        result = subprocess.run(["/usr/bin/python3", DEMO, updater_sim, output], env=env, timeout=240)
        if result.returncode != 0:
            sys.exit("demo failed with status %d" % result.returncode)
        if not os.path.exists(output) or os.path.getsize(output) == 0:
            sys.exit("demo saved no screenshot")
        # Below the device field (which holds the focus and its blinking caret
        # once "Execute" is disabled): the button, step and status fields, the
        # bar and the buttons. compare prints the number of pixels that differ
        # and exits 1 when any do.
        size = subprocess.run(["identify", "-format", "%w %h", output], capture_output=True, text=True).stdout
        w, h = (int(v) for v in size.split())
        top = (h * 41 + 140) // 141  # dialog unit 41 of 141, the device field ends at 40
        crops = []
        for name in (output, later):
            crop = name + ".below.png"
            subprocess.run(["convert", name, "-crop", "%dx%d+0+%d" % (w, h - top, top), "+repage", crop], check=True)
            crops.append(crop)
        differ = subprocess.run(["compare", "-metric", "AE"] + crops + [os.path.join(work, "diff.png")],
                                capture_output=True, text=True)
        if differ.returncode != 0:
            sys.exit("the demo's screenshot is not the window's end state: %s pixels differ from one 2 s later"
                     % differ.stderr.strip())
        print("demo: completed and saved a screenshot of its end state with a slow display and busy cores")
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
