"""Every export of include/tav.h is bound, or listed as deliberately unbound with a reason:
an export added to the header fails this test until the binding takes it up."""
import os
import re

from tav import _library
from standins import SOURCE_DIR


def header_exports():
    with open(os.path.join(SOURCE_DIR, "include", "tav.h")) as header:
        text = header.read()
    return set(re.findall(r"^TAV_API\b[^(;]*?\b(tav_\w+)\s*\(", text, re.MULTILINE))


def test_every_export_of_the_header_is_bound_or_deliberately_unbound():
    exports = header_exports()
    assert len(exports) > 80  # the pattern still reads the header
    bound, unbound = set(_library._EXPORTS), set(_library.UNBOUND)
    assert not bound & unbound, "both bound and listed as unbound: %s" % sorted(bound & unbound)
    assert exports - bound - unbound == set(), "bind these in python/tav/_library.py, or list them in UNBOUND"
    assert (bound | unbound) - exports == set(), "not exports of include/tav.h (any more)"
    assert all(reason for reason in _library.UNBOUND.values())


def test_how_each_bound_export_is_called_is_decided_once():
    bound = set(_library._EXPORTS)
    assert _library.QUICK <= bound and _library.SHORT <= bound
    assert not _library.QUICK & _library.SHORT
