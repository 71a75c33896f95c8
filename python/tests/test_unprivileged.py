"""The binding as a user other than root: what root's rights hide."""
import os
import sys

import pytest

from unprivileged import NobodyStage, can_run_as_nobody, run_as_nobody

_PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tav")

# Reads a key and prints the exception's class and message, or the value.
_READ_KEY = """
import sys, tav
try:
    print("value", tav.config.get(sys.argv[1]))
except tav.Error as error:
    print(type(error).__name__, error.code, error.message)
"""


def test_a_file_the_user_may_not_read_is_an_error_not_a_missing_key():
    if not can_run_as_nobody():
        pytest.skip("needs root to switch to nobody")
    with NobodyStage() as stage:
        if stage.unusable:
            pytest.skip("nobody cannot run a copy of the binding: " + stage.unusable)
        stage.copy(_PACKAGE, "python/tav")
        library = stage.copy(os.environ["TAV_LIBRARY"], "lib/libtav.so.0")
        home = os.path.join(stage.path, "home")
        os.makedirs(os.path.join(home, "etc"), mode=0o755)
        config = os.path.join(home, "etc", "velnor.yaml")
        with open(config, "w") as out:
            out.write("agent:\n  display-name: edge\n")
        os.chmod(config, 0o600)  # root's, closed to others
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": os.path.join(stage.path, "python"),
               "PYTHONDONTWRITEBYTECODE": "1", "TAV_LIBRARY": library, "VELNOR_HOME": home}
        run = run_as_nobody([sys.executable, "-c", _READ_KEY, "velnor/agent/display-name"], env)
    assert run.returncode == 0, run
    assert run.stdout.startswith("InternalError 7 can't read '%s': Permission denied" % config), run
