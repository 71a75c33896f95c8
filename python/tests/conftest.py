"""Fixtures of the binding's tests: the stand-in services and a scratch home directory.

The tests load the library named by TAV_LIBRARY (the build tree's, when run by ctest)."""
import os
import sys

import pytest

_TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(_TESTS), _TESTS]  # the package of this tree, the drivers

import tav  # noqa: E402
from standins import AgentSim, MgmtSim  # noqa: E402


@pytest.fixture(scope="session")
def agent_process():
    sim = AgentSim()
    yield sim
    sim.stop()


@pytest.fixture()
def home(tmp_path, monkeypatch):
    """A fresh home directory, also for the library's configuration files."""
    monkeypatch.delenv("VEL_SERVERLESS", raising=False)
    monkeypatch.setenv("VELNOR_HOME", str(tmp_path))
    tav.set_home(str(tmp_path))
    yield tmp_path
    tav.set_home("")


@pytest.fixture()
def agent(agent_process, home):
    """The agent-core stand-in, reset, with the library pointed at its socket."""
    agent_process.reset()
    tav.set_ipc_path(agent_process.socket_path)
    tav.set_unit_name("unit-a")
    tav.set_retry_policy(0)
    tav.set_reconnection_policy(15000)
    yield agent_process
    tav.set_ipc_path("")


@pytest.fixture()
def client(agent):
    with tav.Client.connect_sso() as connected:
        yield connected


@pytest.fixture(scope="session")
def management():
    sim = MgmtSim()
    yield sim
    sim.stop()
