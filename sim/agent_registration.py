"""Registration of the stand-in agent with a management server that exists only here."""

import base64
import binascii
import json
import threading
import uuid

from agent_idp import basic_credentials, split_authorization
from sim_http import Reply, error_reply, json_reply

NOT_REGISTERED = {"cloud": False, "server": "", "tenantId": "", "tenantUUID": "", "clusterId": ""}
DEFAULT_TENANT = "t1"
ZMQ_ADDRESSES = ["tcp://127.0.0.1:5555"]
ZMQ_PUBLIC_KEY = "gateway-public-key"


def not_registered():
    return error_reply(404, "AGENT_CORE", "AGENT_NOT_REGISTERED", "the agent is not registered")


def bad_request(msg):
    return error_reply(400, "AGENT_CORE", "BAD_REQUEST", msg)


def refresh_token_is_well_formed(text):
    try:
        value = json.loads(text)
    except ValueError:
        return False
    required = ("clientId", "refreshToken", "serverUrl")
    return (isinstance(value, dict) and all(isinstance(value.get(n), str) for n in required)
            and isinstance(value.get("userId", ""), str))


class Registration:
    def __init__(self, idp):
        self.idp = idp
        self.lock = threading.Lock()  # guards current
        self.reset()

    def reset(self):
        with self.lock:
            self.current = None  # the registration reply members plus "addresses", "publicKey"

    def is_registered(self):
        with self.lock:
            return self.current is not None

    def set(self, value):
        """Control: a registration with the given members (defaults for the others), or none."""
        with self.lock:
            self.current = None if value is None else self._record(value)

    @staticmethod
    def _record(body):
        return {"cloud": bool(body.get("cloud", False)), "server": body.get("server", ""),
                "tenantId": body.get("tenantId") or DEFAULT_TENANT,
                "tenantUUID": body.get("tenantUUID") or str(uuid.uuid4()),
                "clusterId": body.get("clusterId", ""),
                "addresses": body.get("addresses", ZMQ_ADDRESSES),
                "publicKey": body.get("publicKey", ZMQ_PUBLIC_KEY)}

    @staticmethod
    def _reply_members(record):
        return {name: record[name] for name in NOT_REGISTERED}

    def _forwarded_is_valid(self, value):
        scheme, credentials = split_authorization(value)
        if scheme == "basic":
            pair = basic_credentials(credentials)
            return pair is not None and self.idp.user_is_valid(*pair)
        if scheme == "totp":
            try:
                text = base64.b64decode(credentials, validate=True).decode("utf-8")
            except (binascii.Error, ValueError):
                return False
            user, _, rest = text.partition(":")
            password, sep, code = rest.rpartition(":")
            return bool(sep and code) and self.idp.user_is_valid(user, password)
        if scheme == "bearer":
            return self.idp.user_token_is_valid(credentials)
        if scheme == "refreshtoken":
            return refresh_token_is_well_formed(credentials)
        return False

    # Endpoints ---------------------------------------------------------------------------

    def handle(self, request):
        if request.method == "GET":
            with self.lock:
                record = self.current
            return json_reply(self._reply_members(record) if record else NOT_REGISTERED)
        if request.method == "PUT":
            return self._register(request)
        return self._unregister(request)

    def _register(self, request):
        body = request.json_body()
        if not isinstance(body, dict):
            return bad_request("the body is no JSON object")
        forwarded = request.header("X-Forward-Authorization")
        if forwarded is None:
            # No credentials for the management server: renew the registration there is.
            with self.lock:
                record = self.current
            return json_reply(self._reply_members(record)) if record else not_registered()
        if not self._forwarded_is_valid(forwarded):
            return error_reply(401, "MANAGEMENT", "UNAUTHORIZED", "the management server refused the credentials")
        if not isinstance(body.get("server"), str) or not body["server"]:
            return bad_request("no server to register with")
        record = self._record({name: body[name] for name in ("cloud", "server", "tenantId", "clusterId")
                               if name in body})
        with self.lock:
            self.current = record
        return json_reply(self._reply_members(record))

    def _unregister(self, request):
        force = request.query_fields().get("force")
        if force not in ("true", "false"):
            return bad_request("force must be true or false")
        forwarded = request.header("X-Forward-Authorization")
        if forwarded is not None and not self._forwarded_is_valid(forwarded):
            return error_reply(401, "MANAGEMENT", "UNAUTHORIZED", "the management server refused the credentials")
        with self.lock:
            registered = self.current is not None
            self.current = None
        if not registered and force == "false":
            return not_registered()
        return json_reply({})

    def zmq(self, request):
        with self.lock:
            record = self.current
        if record is None:
            return Reply(200, "null", "application/json")
        return json_reply({"addresses": record["addresses"], "publicKey": record["publicKey"]})
