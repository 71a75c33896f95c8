#!/usr/bin/python3
"""Stand-in for the agent-core service: its HTTP API on a UNIX socket and a loopback port."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_http  # noqa: E402
from sim_http import json_reply  # noqa: E402


class AgentCore(sim_http.Service):
    def __init__(self, work_dir):
        self.work_dir = work_dir
        self.lock = threading.Lock()  # guards the state fields below
        self.reset()

    def reset(self):
        with self.lock:
            self.location = None  # None: the TCP listener's own address
            self.registration = None

    # Endpoints ---------------------------------------------------------------------------

    def handle(self, request):
        if request.path == "/api/agent/v1/status" and request.method == "GET":
            return self.status()
        return None

    def status(self):
        with self.lock:
            reply = {"location": self.location or "http://127.0.0.1:%d" % self.server.port}
            if self.registration is not None:
                reply["upstream"] = {"online": True, "connected": True}
        return json_reply(reply)

    # Controls ----------------------------------------------------------------------------

    def control(self, method, path, body):
        if (method, path) == ("POST", "/control/location"):
            with self.lock:
                self.location = body["location"]
            return json_reply({})
        return None


if __name__ == "__main__":
    sim_http.run(AgentCore, "Stand-in agent-core service")
