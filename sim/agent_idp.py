"""Identity provider of the stand-in agent core: OAuth2 clients, access tokens, the key set."""

import base64
import binascii
import secrets
import threading
import time

import jwt

import agent_keys
from sim_http import error_reply, form_fields, json_reply, text

DEFAULT_SCOPE = [{"tid": "t1", "role": "agent"}]
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
TOKEN_LIFETIME_S = 3600


def unauthorized():
    return error_reply(401, "AGENT_CORE", "UNAUTHORIZED", "the caller is not authenticated")


def scope_entries(text):
    """Scope claim for a requested scope: space-separated "tid[:role[:rn[:rp]]]" entries."""
    entries = []
    for item in text.split():
        parts = item.split(":")
        entry = {"tid": parts[0], "role": parts[1] if len(parts) > 1 else "agent"}
        for name, value in zip(("rn", "rp"), parts[2:4]):
            entry[name] = value
        entries.append(entry)
    return entries


def split_authorization(value):
    """("bearer", "abc") for "Bearer abc"; the scheme in lower case."""
    scheme, _, credentials = (value or "").partition(" ")
    return scheme.lower(), credentials.strip()


def basic_credentials(encoded):
    """(user, password) from base64 "user:password", or None."""
    try:
        user, sep, password = base64.b64decode(encoded, validate=True).decode("utf-8").partition(":")
    except (binascii.Error, ValueError):
        return None
    return (user, password) if sep else None


class IdentityProvider:
    def __init__(self, keys):
        self.keys = keys
        self.lock = threading.Lock()  # guards every field below
        self.clients = {}     # client id -> secret, registered at "/idp/clients"
        self.tokens = {}      # access token -> claims, for every token issued and not revoked
        self.reset()

    def reset(self):
        """Forgets what the controls changed; issued clients and tokens stay."""
        with self.lock:
            self.users = {}          # user -> password
            self.bearers = set()     # tokens "/idp/clients" accepts besides issued ones
            self.public_keys = []    # keys whose "pki." assertions "/idp/clients" accepts
            self.added_clients = {}  # client id -> secret, added by control
            self.reject_clients = False
            self.token_lifetime_s = TOKEN_LIFETIME_S  # of the tokens issued from now on

    # Checks used by other endpoints ------------------------------------------------------

    def token_is_valid(self, token):
        """Issued, not revoked and not expired."""
        with self.lock:
            claims = self.tokens.get(token)
        return claims is not None and time.time() <= claims["exp"]

    def bearer_is_valid(self, request):
        scheme, token = split_authorization(request.header("Authorization"))
        return scheme == "bearer" and self.token_is_valid(token)

    def user_is_valid(self, user, password):
        with self.lock:
            return user in self.users and self.users[user] == password

    def user_token_is_valid(self, token):
        with self.lock:
            return token in self.bearers or token in self.tokens

    # Endpoints ---------------------------------------------------------------------------

    def register_client(self, request):
        if not self._caller_is_known(request):
            return unauthorized()
        client_id = "client-" + secrets.token_hex(8)
        client_secret = secrets.token_hex(16)
        with self.lock:
            self.clients[client_id] = client_secret
        return json_reply({"client_id": client_id, "client_secret": client_secret})

    def _caller_is_known(self, request):
        authorization = request.header("Authorization")
        if authorization is None:
            return request.listener == "unix"  # single sign-on: the socket is the proof
        scheme, credentials = split_authorization(authorization)
        if scheme == "basic":
            pair = basic_credentials(credentials)
            return pair is not None and self.user_is_valid(*pair)
        if scheme != "bearer":
            return False
        if self.user_token_is_valid(credentials):
            return True
        return credentials.startswith("pki.") and self._assertion_is_valid(credentials[4:])

    def _assertion_is_valid(self, assertion):
        """base64("<unit>:<number>") "." base64(RS256 signature of that message)."""
        message_part, _, signature_part = assertion.partition(".")
        try:
            message = base64.b64decode(message_part, validate=True)
            signature = base64.b64decode(signature_part, validate=True)
        except (binascii.Error, ValueError):
            return False
        _, sep, number = message.rpartition(b":")
        if not sep or not number.isdigit() or not 1 <= int(number) <= 65535:
            return False
        with self.lock:
            candidates = list(self.public_keys)
        shared = self.keys.shared_public_key()
        if shared is not None:
            candidates.insert(0, shared)
        return any(agent_keys.verify_signature(key, message, signature) for key in candidates)

    def issue_token(self, request):
        fields = form_fields(text(request.body))
        grant = fields.get("grant_type", "")
        if grant == "client_credentials":
            return self._client_credentials(fields)
        if grant == JWT_BEARER:
            return self._exchange(fields)
        return error_reply(400, "ACCESS", "UNSUPPORTED_GRANT_TYPE", "unknown grant type")

    def _client_credentials(self, fields):
        client_id = fields.get("client_id", "")
        with self.lock:
            known = dict(self.clients, **self.added_clients)
            rejected = self.reject_clients
        if rejected or client_id not in known or known[client_id] != fields.get("client_secret"):
            return error_reply(401, "ACCESS", "InvalidClient", "unknown client or wrong secret")
        scope = scope_entries(fields.get("scope", "")) or DEFAULT_SCOPE
        return self._token_reply({"sub": client_id, "scope": scope})

    def _exchange(self, fields):
        with self.lock:
            original = self.tokens.get(fields.get("assertion", ""))
        if original is None:
            return error_reply(400, "ACCESS", "INVALID_GRANT", "unknown assertion")
        scope = scope_entries(fields.get("scope", "")) or original["scope"]
        return self._token_reply({"sub": original["sub"], "scope": scope, "global": True})

    def _token_reply(self, claims):
        now = time.time()
        with self.lock:
            lifetime = self.token_lifetime_s
        # Whole seconds unless a short lifetime was asked for: "exp" then keeps its fraction.
        exp = now + lifetime if lifetime < 60 else int(now) + lifetime
        claims = dict(claims, iat=int(now), exp=exp, jti=secrets.token_hex(8))
        token = jwt.encode(claims, self.keys.signing["k1"].private_key, algorithm="RS256",
                           headers={"kid": "k1"})
        with self.lock:
            self.tokens[token] = claims
        return json_reply({"access_token": token, "token_type": "bearer",
                           "expires_in": int(lifetime)})

    # Controls ----------------------------------------------------------------------------

    def control(self, method, path, body):
        if method != "POST":
            return None
        if path == "/control/users":
            with self.lock:
                self.users[body["user"]] = body["password"]
        elif path == "/control/bearers":
            with self.lock:
                self.bearers.add(body["token"])
        elif path == "/control/public-keys":
            key = agent_keys.load_public_key(body["pem"])
            with self.lock:
                self.public_keys.append(key)
        elif path == "/control/clients":
            with self.lock:
                self.added_clients[body["client_id"]] = body["client_secret"]
        elif path == "/control/reject-clients":
            with self.lock:
                self.reject_clients = bool(body["reject"])
        elif path == "/control/token-lifetime":
            seconds = body.get("seconds")
            if seconds is not None and (not isinstance(seconds, (int, float)) or seconds < 0):
                return json_reply({"error": "seconds must be a number of 0 or more, or null"}, 400)
            with self.lock:
                self.token_lifetime_s = TOKEN_LIFETIME_S if seconds is None else seconds
        elif path == "/control/revoke-tokens":
            with self.lock:
                self.tokens = {}
        elif path == "/control/sign":
            key = self.keys.signing.get(body.get("key", "k1"))
            if key is None or not isinstance(body.get("header", {}), dict):
                return json_reply({"error": "unknown key, or the header is no object"}, 400)
            return json_reply({"token": key.sign(body["claims"], body.get("header", {}))})
        else:
            return None
        return json_reply({})
