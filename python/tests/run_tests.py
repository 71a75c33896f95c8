#!/usr/bin/python3
"""Runs the binding's pytest suite, as ctest does; exits 77 (skipped) when pytest is missing.

    TAV_LIBRARY=build/plain/libtav.so.0 /usr/bin/python3 python/tests/run_tests.py [pytest arguments]"""
import os
import sys

# Neither bytecode nor pytest's cache is written into the source tree.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
try:
    import pytest
except ImportError:
    print("pytest is missing (Debian's python3-pytest): the Python tests are skipped")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__))] + sys.argv[1:]))
