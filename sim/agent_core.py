#!/usr/bin/python3
"""Stand-in for the agent-core service: its HTTP API on a UNIX socket and a loopback port."""

import os
import secrets
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agent_idp  # noqa: E402
import agent_keys  # noqa: E402
import agent_registration  # noqa: E402
import sim_http  # noqa: E402
from sim_http import error_reply, json_reply, text  # noqa: E402

UNITS_PREFIX = "/api/agent/v1/units/"
FOLDERS = (("workingDirectory", "work"), ("libraryDirectory", "lib"), ("logDirectory", "log"),
           ("tempDirectory", "tmp"), ("configDirectory", "config"))
NO_PROXY = {"http": "", "https": "", "noProxy": ""}


def bad_request(msg):
    return error_reply(400, "AGENT_CORE", "BAD_REQUEST", msg)


def folders(base):
    return {member: os.path.join(base, name) for member, name in FOLDERS}


class AgentCore(sim_http.Service):
    def __init__(self, work_dir):
        self.work_dir = work_dir
        self.agent_id = "agent-" + secrets.token_hex(6)
        self.own_folders = folders(os.path.join(work_dir, "agent"))
        for path in self.own_folders.values():
            os.makedirs(path, exist_ok=True)
        self.keys = agent_keys.KeyRing(self.own_folders["tempDirectory"])
        self.idp = agent_idp.IdentityProvider(self.keys)
        self.registration = agent_registration.Registration(self.idp)
        self.lock = threading.Lock()  # guards location, proxy and units
        # Exact paths: (method -> handler, whether a bearer token is needed).
        self.routes = {
            "/api/agent/v1/status": ({"GET": self.status}, False),
            "/api/agent/v1/env": ({"GET": self.env}, False),
            "/api/agent/v1/env/proxy": ({"POST": self.set_proxy}, True),
            "/api/agent/v1/id": ({"GET": self.agent_id_reply}, True),
            "/api/agent/v1/registration": ({"GET": self.registration.handle,
                                            "PUT": self.registration.handle,
                                            "DELETE": self.registration.handle}, True),
            "/api/agent/v1/registration/zmq": ({"GET": self.registration.zmq}, True),
            "/idp/clients": ({"POST": self.idp.register_client}, False),
            "/idp/token": ({"POST": self.idp.issue_token}, False),
            "/idp/keys": ({"GET": lambda request: json_reply(self.keys.jwks())}, True),
        }
        self.reset()

    def reset(self):
        with self.lock:
            self.location = None  # None: the TCP listener's own address
            self.proxy = dict(NO_PROXY)
            self.units = {}       # unit name -> location it reported
        self.idp.reset()
        self.registration.reset()

    def ready_info(self):
        return {"agent_id": self.agent_id, "temp_directory": self.own_folders["tempDirectory"]}

    # Endpoints ---------------------------------------------------------------------------

    def handle(self, request):
        path = request.path
        if path == "/echo" or path.startswith("/echo/"):
            return self.echo(request)
        if path.startswith(UNITS_PREFIX):
            methods, protected = {"PUT": self.unit_ready}, True
        elif path in self.routes:
            methods, protected = self.routes[path]
        else:
            return None
        if request.method not in methods:
            return error_reply(405, "AGENT_CORE", "METHOD_NOT_ALLOWED", request.method + " " + path)
        if protected and not self.idp.bearer_is_valid(request):
            return agent_idp.unauthorized()
        return methods[request.method](request)

    def status(self, request):
        with self.lock:
            reply = {"location": self.location or "http://127.0.0.1:%d" % self.server.port}
        if self.registration.is_registered():
            reply["upstream"] = {"online": True, "connected": True}
        return json_reply(reply)

    def env(self, request):
        unit = request.query_fields().get("unit", "")
        reply = folders(os.path.join(self.work_dir, "units", unit)) if unit else dict(self.own_folders)
        with self.lock:
            reply["proxy"] = dict(self.proxy)
        return json_reply(reply)

    def set_proxy(self, request):
        body = request.json_body()
        if not isinstance(body, dict):
            return bad_request("the body is no JSON object")
        proxy = {name: body.get(name, "") for name in NO_PROXY}
        if not all(isinstance(value, str) for value in proxy.values()):
            return bad_request("proxy members must be strings")
        with self.lock:
            self.proxy = proxy
        return json_reply({})

    def agent_id_reply(self, request):
        return json_reply({"id": self.agent_id})

    def unit_ready(self, request):
        name = urllib.parse.unquote(request.path[len(UNITS_PREFIX):], encoding="latin-1")
        body = request.json_body()
        if not name or not isinstance(body, dict) or not isinstance(body.get("location"), str):
            return bad_request("a unit name and a JSON object with a string location are needed")
        with self.lock:
            self.units[name] = body["location"]
        return json_reply({})

    def echo(self, request):
        return json_reply({"method": request.method, "target": request.target,
                           "headers": request.headers, "body": text(request.body)})

    # Controls ----------------------------------------------------------------------------

    def control(self, method, path, body):
        if (method, path) == ("POST", "/control/location"):
            with self.lock:
                self.location = body["location"]
            return json_reply({})
        if (method, path) == ("GET", "/control/units"):
            with self.lock:
                return json_reply({"units": dict(self.units)})
        if (method, path) == ("POST", "/control/registration"):
            registration = body.get("registration")
            if registration is not None and not isinstance(registration, dict):
                return json_reply({"error": "registration must be an object or null"}, 400)
            self.registration.set(registration)
            return json_reply({})
        return self.idp.control(method, path, body)


if __name__ == "__main__":
    sim_http.run(AgentCore, "Stand-in agent-core service")
