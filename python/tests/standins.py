"""Drivers of the stand-in services under sim/ for the binding's tests and benchmarks: each
runs as a separate process, is scripted through its control port and reports what it
received."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import urllib.request
from typing import Any, Dict, List, Optional

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_READY_TIMEOUT_S = 30
_CONTROL_TIMEOUT_S = 30
# Proxies from the environment never apply to the control channel.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class StandIn:
    """One stand-in process (sim/<script>), started with a fresh work dir."""

    def __init__(self, script: str, socket_name: str = "") -> None:
        self.work_dir = tempfile.mkdtemp(prefix="tav-sim-")
        self.socket_path = os.path.join(self.work_dir, socket_name) if socket_name else ""
        log = open(os.path.join(self.work_dir, "sim.log"), "wb")
        # -I: the caller's PYTHON* variables must not change what the stand-in loads.
        self._process = subprocess.Popen(
            ["/usr/bin/python3", "-I", os.path.join(SOURCE_DIR, "sim", script), "--work-dir", self.work_dir,
             "--remove-work-dir", "--socket", self.socket_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        log.close()
        try:
            self.ready = self._read_ready_line()
        except BaseException:
            self.stop()
            raise
        self.port: int = self.ready["port"]
        self._control_port: int = self.ready["control_port"]

    def _read_ready_line(self) -> Dict[str, Any]:
        assert self._process.stdout is not None
        readable, _, _ = select.select([self._process.stdout], [], [], _READY_TIMEOUT_S)
        line = self._process.stdout.readline() if readable else b""
        if not line:
            with open(os.path.join(self.work_dir, "sim.log"), "rb") as log:
                raise RuntimeError("stand-in did not start: %s" % log.read().decode(errors="replace"))
        return json.loads(line)

    def stop(self) -> None:
        """Ends the process and removes its work dir."""
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for stream in (self._process.stdin, self._process.stdout):
            if stream:
                stream.close()
        shutil.rmtree(self.work_dir, ignore_errors=True)

    def control(self, method: str, path: str, body: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        """Sends a control request and returns its JSON answer."""
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self._control_port, path), method=method,
                                         data=None if body is None else json.dumps(body).encode())
        with _opener.open(request, timeout=_CONTROL_TIMEOUT_S) as reply:
            return json.loads(reply.read() or b"{}")

    def script(self, pattern: str, **reply: Any) -> None:
        """Scripts the answer to targets matching ``pattern`` (see sim/README.md)."""
        self.control("POST", "/control/scripts", {"pattern": pattern, "reply": reply})

    def requests(self, prefix: str = "") -> List[Dict[str, Any]]:
        """Recorded requests whose target starts with ``prefix``; strings hold one code
        point per byte."""
        return [r for r in self.control("GET", "/control/requests")["requests"] if r["target"].startswith(prefix)]

    def reset(self) -> None:
        """Forgets scripts, recorded requests and state set by controls."""
        self.control("POST", "/control/reset")


class AgentSim(StandIn):
    """The agent-core service (sim/agent_core.py) on a UNIX socket and a loopback port."""

    def __init__(self) -> None:
        super().__init__("agent_core.py", "velnor.sock")

    @property
    def location(self) -> str:
        """The base address the status reply reports."""
        return "http://127.0.0.1:%d" % self.port

    def sign(self, claims: Dict[str, Any], key: str = "k1") -> str:
        """A token of ``claims`` signed with one of the stand-in's keys."""
        return self.control("POST", "/control/sign", {"claims": claims, "key": key, "header": {}})["token"]

    def agent_token(self, tenant: str = "t1", role: str = "agent", lifetime_s: int = 3600) -> str:
        """A valid token with one scope entry."""
        return self.sign({"sub": "u", "exp": int(time.time()) + lifetime_s,
                          "scope": [{"tid": tenant, "role": role}]})


class MgmtSim(StandIn):
    """The management server and identity provider (sim/management_server.py)."""

    def __init__(self) -> None:
        super().__init__("management_server.py")

    @property
    def http_url(self) -> str:
        """Its plain HTTP base address."""
        return "http://127.0.0.1:%d" % self.port

    def agents(self) -> List[Dict[str, Any]]:
        """Registered agents, in the order they registered."""
        return self.control("GET", "/control/agents")["agents"]


def library_environment() -> Dict[str, str]:
    """The environment a child process needs to import tav from this source tree."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.path.join(SOURCE_DIR, "python")
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    return environment
