"""The package as users meet it: its version, its documentation and type hints, and an
offline pip install into a fresh virtual environment."""
import inspect
import os
import re
import shutil
import subprocess
import sys

import pytest

import tav
import tav.aio
import tav.config
from standins import SOURCE_DIR, library_environment


def test_the_version_is_the_library_version_and_the_header_version():
    with open(os.path.join(SOURCE_DIR, "include", "tav.h")) as header:
        header_version = re.search(r'#define TAV_VERSION "([0-9.]+)"', header.read()).group(1)
    assert tav.__version__ == header_version == tav.library_version()


def public_members():
    """(qualified name, object) of every public function, class, method and property."""
    for module in (tav, tav.config, tav.aio):
        for name in module.__all__:
            value = getattr(module, name)
            if inspect.ismodule(value) or name == "__version__":
                continue
            yield "%s.%s" % (module.__name__, name), value
            if inspect.isclass(value) and not issubclass(value, BaseException):
                for member_name, member in vars(value).items():
                    if not member_name.startswith("_") or member_name in ("__enter__", "__aenter__"):
                        yield "%s.%s.%s" % (module.__name__, name, member_name), member


def test_every_public_name_has_a_docstring_type_hints_and_a_pep8_name():
    for name, value in public_members():
        function = value.fget if isinstance(value, property) else getattr(value, "__func__", value)
        if inspect.isclass(function) and issubclass(function, tav.ServerType):
            continue
        short = name.rsplit(".", 1)[1]
        if inspect.isclass(function):
            assert re.fullmatch(r"_?[A-Z][A-Za-z0-9]*", short), name
            assert inspect.getdoc(function), name
            continue
        if not callable(function):
            continue  # class-level annotations of dataclasses and the like
        assert re.fullmatch(r"[a-z_][a-z0-9_]*", short), name
        assert function.__doc__ or short.startswith("__"), name
        hints = function.__annotations__
        assert "return" in hints, name
        parameters = [p for p in inspect.signature(function).parameters.values()
                      if p.name not in ("self", "cls") and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        assert all(p.name in hints for p in parameters), name
    assert os.path.exists(os.path.join(os.path.dirname(tav.__file__), "py.typed"))


NO_LIBRARY_CHILD = """
import importlib, os, pydoc, sys
import tav, tav.aio, tav.config
page = pydoc.render_doc(tav)
try:
    tav.library_version()
except tav.LibraryError as error:
    print("%s: %s" % (isinstance(error, ImportError), error))
"""


def test_import_and_pydoc_need_no_library_and_the_first_call_names_what_is_missing(tmp_path):
    environment = library_environment()
    environment["TAV_LIBRARY"] = str(tmp_path / "libtav.so.0")
    run = subprocess.run([sys.executable, "-c", NO_LIBRARY_CHILD], capture_output=True, text=True,
                         env=environment, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("True: tav: cannot load %s: " % environment["TAV_LIBRARY"]), run.stdout
    assert "install libtav0, or set TAV_LIBRARY" in run.stdout


def test_pydoc_shows_every_public_name_with_its_docstring():
    page = subprocess.run([sys.executable, "-m", "pydoc", "tav"], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(tav.__file__))),
                          timeout=120).stdout
    for name in tav.__all__:
        if name not in ("__version__", "config", "aio"):
            assert re.search(r"\b%s\b" % re.escape(name), page), name
    assert "Connects with single sign-on" in page and "fork()" in page


@pytest.mark.skipif(not os.path.exists("/usr/lib/python3/dist-packages/setuptools"),
                    reason="needs Debian's python3-setuptools")
def test_pip_installs_the_package_offline_into_a_fresh_virtual_environment(tmp_path):
    # A copy, since an in-tree build would leave build/ and *.egg-info in the source tree.
    source = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), str(source),
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests", "bench"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=300)
    environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON") and k != "PIP_INDEX_URL"}
    environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation",
                              str(source)], capture_output=True, text=True, env=environment, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr
    outside = tmp_path / "elsewhere"  # not next to the source tree
    outside.mkdir()
    run = subprocess.run([str(venv / "bin" / "python3"), "-c",
                          "import tav, os; print(tav.library_version()); print(os.path.dirname(tav.__file__))"],
                         capture_output=True, text=True, env=environment, cwd=str(outside), timeout=120)
    assert run.returncode == 0, run.stderr
    version, location = run.stdout.splitlines()
    assert version == tav.library_version()
    assert location.startswith(str(venv)) and os.path.exists(os.path.join(location, "py.typed"))
