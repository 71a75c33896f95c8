#!/usr/bin/python3
"""Runs mypy --strict over the tav package, as the ctest test python_types does; exits 77
(skipped) when mypy is missing.

    /usr/bin/python3 python/tests/check_types.py [cache folder]"""
import os
import subprocess
import sys

try:
    import mypy  # noqa: F401
except ImportError:
    print("mypy is missing (Debian's python3-mypy): the type check is skipped")
    sys.exit(77)

package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
cache = sys.argv[1] if len(sys.argv) > 1 else os.devnull
sys.exit(subprocess.call([sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache, "-p", "tav"],
                         cwd=package_root))
