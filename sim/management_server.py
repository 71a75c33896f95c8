#!/usr/bin/python3
"""Stand-in for the management server and its identity provider, over HTTP and HTTPS.

Serverless clients look up accounts, obtain tokens, register, confirm and delete agents here.
The state (users, tokens, OAuth2 clients, registrations) lives as long as the process or until
a reset.
"""

import base64
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_http  # noqa: E402
from management_cert import make_test_certificate  # noqa: E402
from sim_http import error_reply, json_reply  # noqa: E402

TOKEN_PATHS = ("/api/2/idp/token", "/idp/token")
REGISTRATIONS = "/api/agent_manager/v2/agent_registrations"
AGENTS = "/api/agent_manager/v2/agents/"
PROBE_PATHS = ("/.ping", "/idp/authorize")
DEFAULT_TENANT_ID = "6f1c2a80-0d4e-4c1b-9a3e-5b7d2e9f0a11"
IDP_NAME = "management-idp"
GATEWAY_ADDRESSES = ["tcp://127.0.0.1:5555"]
GATEWAY_PUBLIC_KEY = "gateway-public-key"


def bearer_token(request):
    """The token of an "Authorization: bearer ..." line (scheme in any case), or None."""
    scheme, _, token = (request.header("Authorization") or "").partition(" ")
    return token.strip() if scheme.lower() == "bearer" and token.strip() else None


def expiring_token(lifetime_s):
    """A compact JWT whose payload holds "exp" (now + lifetime_s) and a random "jti"; its
    signature part is random too: nothing here checks it."""
    def part(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    claims = {"exp": time.time() + lifetime_s, "jti": secrets.token_hex(8)}
    return ".".join([part(b'{"alg":"none"}'), part(json.dumps(claims).encode()), part(secrets.token_bytes(16))])


def unauthorized(message):
    return error_reply(401, "IDP", "Unauthorized", message)


class ManagementServer(sim_http.Service):
    def __init__(self, work_dir):
        self.work_dir = work_dir
        self.certificate, self.key = make_test_certificate(work_dir)
        self.https_port = 0
        self.lock = threading.Lock()  # guards the state fields set in reset()
        self.reset()

    def reset(self):
        with self.lock:
            self.users = {}          # login -> (password, totp code or "")
            self.user_tokens = {}    # token -> login ("" for tokens added by control)
            self.clients = {}        # client id -> secret
            self.client_tokens = {}  # token -> client id
            self.registrations = {}  # registration id -> {"agent_id", "client_id", "confirmed"}
            self.agents = {}         # agent id -> registration id
            self.account_server_url = None  # None: the HTTP listener's base URL
            self.idp_address = None         # None: the base URL of the listener asked
            self.token_lifetime_s = None    # None: client tokens are random and never expire

    # Listeners ---------------------------------------------------------------------------

    def attach(self, server):
        super().attach(server)
        # Joins the core's listeners, so that it is recorded, scripted, stopped and started
        # like the plain one.
        server.listeners.append(sim_http.Listener("https", self._https_socket, server))

    def _https_socket(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.https_port))
        self.https_port = sock.getsockname()[1]  # kept when the listeners start again
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate, self.key)
        # The handshake runs on the connection's own thread at its first read, so a client
        # that rejects the certificate costs only its own connection.
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)

    def http_url(self):
        return "http://127.0.0.1:%d" % self.server.port

    def https_url(self):
        return "https://127.0.0.1:%d" % self.https_port

    def base_url(self, request):
        return self.https_url() if request.listener == "https" else self.http_url()

    def ready_info(self):
        return {"https_port": self.https_port, "certificate": self.certificate}

    # Endpoints ---------------------------------------------------------------------------

    def handle(self, request):
        path, method = request.path, request.method
        if path in PROBE_PATHS and method in ("HEAD", "GET"):
            return sim_http.Reply(200)
        if path == "/api/1/accounts" and method == "GET":
            return self.account(request)
        if path in TOKEN_PATHS and method == "POST":
            return self.token(request)
        if path == REGISTRATIONS and method == "POST":
            return self.register(request)
        if path.startswith(REGISTRATIONS + "/") and method == "PUT":
            return self.confirm(request, path[len(REGISTRATIONS) + 1:])
        if path.startswith(AGENTS) and method == "DELETE":
            return self.delete_agent(request, path[len(AGENTS):])
        return None

    def account(self, request):
        with self.lock:
            if request.query_fields().get("login") not in self.users:
                return error_reply(404, "ACCOUNTS", "NotFound", "no such account")
            return json_reply({"server_url": self.account_server_url or self.http_url()})

    def token(self, request):
        fields = sim_http.form_fields(sim_http.text(request.body))
        grant = fields.get("grant_type")
        if grant == "password":
            return self.password_grant(fields)
        if grant == "client_credentials":
            return self.client_credentials_grant(fields)
        return error_reply(400, "IDP", "UnsupportedGrantType", "unsupported grant type")

    def password_grant(self, fields):
        login = fields.get("username")
        with self.lock:
            known = self.users.get(login)
            if known is None or known[0] != fields.get("password"):
                return unauthorized("wrong user name or password")
            if known[1] and known[1] != fields.get("totp_code"):
                return unauthorized("wrong one-time code")
            token = secrets.token_urlsafe(24)
            self.user_tokens[token] = login
        return json_reply({"token_type": "bearer", "access_token": token, "expires_in": 3600})

    def client_credentials_grant(self, fields):
        client_id = fields.get("client_id")
        with self.lock:
            if client_id not in self.clients or self.clients[client_id] != fields.get("client_secret"):
                return unauthorized("unknown client")
            lifetime = self.token_lifetime_s
            token = secrets.token_urlsafe(24) if lifetime is None else expiring_token(lifetime)
            self.client_tokens[token] = client_id
        if lifetime is None:
            return json_reply({"token_type": "bearer", "access_token": token})
        return json_reply({"token_type": "bearer", "access_token": token, "expires_in": int(lifetime)})

    def register(self, request):
        body = request.json_body()
        if not isinstance(body, dict) or not isinstance(body.get("id"), str):
            return error_reply(400, "AGENT_MANAGER", "BadRequest", "no agent id in the body")
        agent_id = body["id"]
        with self.lock:
            if bearer_token(request) not in self.user_tokens:
                return unauthorized("unknown token")
            self._forget_agent(agent_id)  # registering again replaces the earlier registration
            client_id = str(uuid.uuid4())
            # An agent that brings a client secret of its own keeps it.
            self.clients[client_id] = body.get("oauth_client_secret") or secrets.token_urlsafe(24)
            registration_id = str(uuid.uuid4())
            self.registrations[registration_id] = {"agent_id": agent_id, "client_id": client_id,
                                                   "confirmed": False}
            self.agents[agent_id] = registration_id
            idp_address = self.base_url(request) if self.idp_address is None else self.idp_address
            reply = {
                "oauth": {"client_id": client_id, "client_secret": self.clients[client_id]},
                "tenant": {"id": body.get("tenant_id") or DEFAULT_TENANT_ID},
                "registration_id": registration_id,
                "idp": {"address": idp_address, "name": IDP_NAME},
                "zmq_gateway": {"addresses": GATEWAY_ADDRESSES, "public_key": GATEWAY_PUBLIC_KEY},
            }
        return json_reply(reply)

    def confirm(self, request, registration_id):
        with self.lock:
            registration = self.registrations.get(registration_id)
            if registration is None:
                return error_reply(404, "AGENT_MANAGER", "NotFound", "no such registration")
            if self.client_tokens.get(bearer_token(request)) != registration["client_id"]:
                return unauthorized("not the token of this registration's client")
            registration["confirmed"] = True
        return json_reply({})

    def delete_agent(self, request, agent_id):
        with self.lock:
            if bearer_token(request) not in self.user_tokens:
                return unauthorized("unknown token")
            if agent_id not in self.agents:
                return error_reply(404, "AGENT_MANAGER", "NotFound", "no such agent")
            self._forget_agent(agent_id)
        return json_reply({})

    def _forget_agent(self, agent_id):
        """Drops the agent's registration, its client and that client's tokens (lock held)."""
        registration = self.registrations.pop(self.agents.pop(agent_id, None), None)
        if registration is None:
            return
        client_id = registration["client_id"]
        self.clients.pop(client_id, None)
        self.client_tokens = {t: c for t, c in self.client_tokens.items() if c != client_id}

    # Controls ----------------------------------------------------------------------------

    def control(self, method, path, body):
        with self.lock:
            if (method, path) == ("POST", "/control/users"):
                self.users[body["login"]] = (body["password"], body.get("totp", ""))
            elif (method, path) == ("POST", "/control/user-tokens"):
                self.user_tokens[body["token"]] = ""
            elif (method, path) == ("POST", "/control/clients"):
                self.clients[body["client_id"]] = body["client_secret"]
            elif (method, path) == ("POST", "/control/account-server-url"):
                self.account_server_url = body["url"]
            elif (method, path) == ("POST", "/control/idp-address"):
                self.idp_address = body["address"]
            elif (method, path) == ("POST", "/control/token-lifetime"):
                seconds = body.get("seconds")
                if seconds is not None and (not isinstance(seconds, (int, float)) or seconds < 0):
                    return json_reply({"error": "seconds must be a number of 0 or more, or null"}, 400)
                self.token_lifetime_s = seconds
            elif (method, path) == ("GET", "/control/agents"):
                return json_reply({"agents": self._agent_list()})
            else:
                return None
        return json_reply({})

    def _agent_list(self):
        agents = []
        for agent_id, registration_id in self.agents.items():
            registration = self.registrations[registration_id]
            client_id = registration["client_id"]
            agents.append({"id": agent_id, "registration_id": registration_id,
                           "client_id": client_id, "client_secret": self.clients[client_id],
                           "confirmed": registration["confirmed"]})
        return agents


if __name__ == "__main__":
    sim_http.run(ManagementServer, "Stand-in management server and identity provider")
