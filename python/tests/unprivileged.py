"""Runs a program as nobody, for the faults that do not show for root, which the tests run
as in CI. The twin of tests/support/unprivileged.h.

The checkout and its build may sit in a folder only root may enter (root's home and
whatever mktemp -d makes are 0700), and so may pytest's tmp_path: what the program runs or
reads goes into a NobodyStage first, a scratch folder under /tmp that nobody may enter."""
import os
import shutil
import stat
import subprocess
import tempfile

NOBODY = 65534  # user and group id


def can_run_as_nobody():
    return os.geteuid() == 0


def why_nobody_cannot_reach(path):
    """"" when every folder on the way to path is searchable by others, otherwise the first
    folder that keeps nobody out, with its mode."""
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        try:
            mode = os.stat(folder).st_mode
        except OSError as error:
            return "%s cannot be read: %s" % (folder, error.strerror)
        if not mode & stat.S_IXOTH:
            return "the folder %s (mode %04o) keeps other users out" % (folder, stat.S_IMODE(mode))
        if folder == "/":
            return ""
        folder = os.path.dirname(folder)


class NobodyStage:
    """A scratch folder under /tmp that nobody may enter, removed on leaving the with block."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="tav-nobody-", dir="/tmp")
        os.chmod(self.path, 0o755)
        self.unusable = why_nobody_cannot_reach(os.path.join(self.path, "x"))
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.path, ignore_errors=True)

    def copy(self, source, relative):
        """Copies a file or a folder's tree to relative inside the stage, readable by
        everyone (and executable where its owner may execute it); the copy's path."""
        target = os.path.join(self.path, relative)
        os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copyfile(source, target)
        for folder, _, files in os.walk(target) if os.path.isdir(target) else [("", [], [target])]:
            if folder:
                os.chmod(folder, 0o755)
            for name in files:
                copied = os.path.join(folder, name)
                executable = os.stat(copied).st_mode & stat.S_IXUSR
                os.chmod(copied, 0o755 if executable else 0o644)
        return target


def run_as_nobody(argv, env, stdin_text=""):
    """Runs argv as the user and group nobody, without supplementary groups; its completed
    process, with the output as text. Never raises for what the program printed."""
    return subprocess.run(argv, input=stdin_text, capture_output=True, text=True, env=env, cwd="/",
                          user=NOBODY, group=NOBODY, extra_groups=[], timeout=120, check=False)
