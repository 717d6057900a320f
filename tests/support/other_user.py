"""Runs a program of the build tree as another user (nobody by default).

A clone may lie in a folder that only its owner may enter (/root is 0700 on
Debian, and so is every `mktemp -d` folder): another user cannot even start a
program of its build tree there (EACCES). `ProgramCopy` puts a copy of the
program into a folder of the test's own that the user can enter, with the
sanitizers' suppression files that the environment names (a sanitizer that
cannot read them ends the program), and says plainly where it looked when no
such folder can be had. The programs link nothing of the build tree
dynamically, and Qt finds its plugins in the system's folders, so the
executable alone is enough.
"""
import os
import shutil
import subprocess
import tempfile

NOBODY = 65534


def become(uid=NOBODY, gid=NOBODY):
    """A preexec_fn that turns the child into uid:gid with no other groups."""
    def change():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return change


def user_may(test, path, uid, gid):
    """Whether uid:gid passes `test -x` / `test -r` on path (every folder on the way counts)."""
    return subprocess.run(["/usr/bin/test", test, path], preexec_fn=become(uid, gid), cwd="/",
                          stdin=subprocess.DEVNULL).returncode == 0


class ProgramCopy:
    """A copy of `program` that uid:gid may run: start `path` with `become` as the
    preexec_fn and `env(base)` as the environment (the sanitizers' suppression
    files copied beside it). `remove()` removes the copy's folder and nothing else."""

    def __init__(self, program, uid=NOBODY, gid=NOBODY):
        self.uid, self.gid = uid, gid
        self.become = become(uid, gid)
        tried = []
        for base in dict.fromkeys([tempfile.gettempdir(), "/tmp", "/var/tmp"]):
            try:
                folder = tempfile.mkdtemp(prefix="trv-as-other-user-", dir=base)
            except OSError as error:
                tried.append("%s (%s)" % (base, error.strerror))
                continue
            os.chmod(folder, 0o755)
            path = os.path.join(folder, os.path.basename(program))
            shutil.copyfile(program, path)
            os.chmod(path, 0o755)
            if user_may("-x", path, uid, gid):
                self.folder, self.path = folder, path
                return
            shutil.rmtree(folder)
            tried.append(base)
        raise RuntimeError("no folder in which user %d may run a copy of %s (tried %s)"
                           % (uid, program, ", ".join(tried)))

    def env(self, base):
        env = dict(base)
        for name, value in base.items():
            if name.endswith("SAN_OPTIONS"):
                env[name] = ":".join(self._reachable_option(name, option) for option in value.split(":"))
        return env

    def _reachable_option(self, variable, option):
        key, _, value = option.partition("=")
        if key != "suppressions" or not value or user_may("-r", value, self.uid, self.gid):
            return option
        copy = os.path.join(self.folder, variable.lower() + "-" + os.path.basename(value))
        shutil.copyfile(value, copy)
        os.chmod(copy, 0o644)
        return "suppressions=" + copy

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)
