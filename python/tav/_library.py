"""The ctypes declarations of libtav's exports, and the library, loaded at its first use.

``import tav`` needs no libtav: pydoc and type checkers run anywhere. The library is found at
the first call, in this order: the file TAV_LIBRARY names; the libtav.so.0 that was installed
with the package (a ``cmake --install`` puts the package and the library under one prefix);
the one the dynamic linker finds."""
import ctypes
import os
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_longlong, c_size_t, c_uint, c_ubyte, c_ushort,
                    c_void_p)
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import _location


class LibraryError(ImportError):
    """libtav cannot be loaded, or it is older than this binding: raised by the first call
    that needs it, not by ``import tav``."""


class ErrorRecord(Structure):
    """tav_error_t."""
    _fields_ = [("code", c_int), ("http_status", c_int), ("message", c_char_p), ("domain", c_char_p),
                ("server_code", c_char_p), ("debug_message", c_char_p)]


class RegisterInfo(Structure):
    """tav_register_info."""
    _fields_ = [("server", c_char_p), ("server_type", c_int), ("zmq_public_key", c_char_p),
                ("tenant_id", c_char_p), ("cluster_id", c_char_p), ("deployment_tag", c_char_p),
                ("oauth_client_secret", c_char_p), ("clean", c_ubyte), ("origin", c_char_p)]


class UnitEnvRecord(Structure):
    """tav_unit_env_t."""
    _fields_ = [("working_directory", c_char_p), ("library_directory", c_char_p), ("log_directory", c_char_p),
                ("temp_directory", c_char_p), ("config_directory", c_char_p)]


class UpstreamStatusRecord(Structure):
    """tav_upstream_status_t."""
    _fields_ = [("online", c_ubyte), ("connected", c_ubyte)]


class RegistrationRecord(Structure):
    """tav_registration_t."""
    _fields_ = [("registered", c_ubyte), ("server_type", c_int), ("server_address", c_char_p),
                ("cluster_id", c_char_p), ("tenant_id", c_char_p), ("tenant_uuid", c_char_p),
                ("zmq_gateway_address", c_char_p), ("zmq_gateway_public_key", c_char_p)]


class ProxyRecord(Structure):
    """tav_http_proxy_t."""
    _fields_ = [("http_proxy", c_char_p), ("https_proxy", c_char_p), ("no_proxy", c_char_p)]


class OwnedError(c_void_p):
    """The tav_error_t* an export returns. Freed when the object goes unless take_error()
    took it: KeyboardInterrupt may be raised between a call's return and the line that
    handles its record, which must not be lost then."""

    def __del__(self) -> None:
        if self.value:
            try:
                lib.tav_error_free(self.value)
            except Exception:  # the interpreter is shutting down: the process frees it
                pass


ERROR = OwnedError

LOG_CALLBACK = CFUNCTYPE(None, c_char_p, c_void_p)
RETRY_CALLBACK = CFUNCTYPE(c_ubyte, c_void_p, c_uint, c_void_p)
PROGRESS_CALLBACK = CFUNCTYPE(None, c_uint, c_uint, c_uint, c_uint, POINTER(c_ubyte), c_void_p)
HEADER_CALLBACK = CFUNCTYPE(None, c_char_p, c_char_p, c_void_p)
# The body pointer stays a plain address: c_char_p would stop at the first NUL byte.
BODY_CALLBACK = CFUNCTYPE(None, c_void_p, c_uint, c_void_p)
SCOPE_CALLBACK = CFUNCTYPE(c_ubyte, c_char_p, c_char_p, c_char_p, c_char_p, c_void_p)
TOKEN_CALLBACK = CFUNCTYPE(None, c_void_p, c_char_p, c_char_p, c_longlong)
BODY_SOURCE_CALLBACK = CFUNCTYPE(c_longlong, c_void_p, c_longlong, c_void_p, c_size_t)
RESPONSE_SINK_CALLBACK = CFUNCTYPE(c_int, c_void_p, c_longlong, c_void_p, c_size_t)

_P = c_void_p  # every handle is opaque
_OUT = POINTER(c_void_p)
_STRING_OUT = [c_char_p, c_uint, POINTER(c_uint)]

# name: (result type, argument types)
_EXPORTS: Dict[str, Tuple[Any, List[Any]]] = {
    "tav_error_free": (c_ubyte, [c_void_p]),
    "tav_error_code_name": (c_char_p, [c_int]),
    "tav_error_timed_out": (c_ubyte, [c_void_p]),
    "tav_version": (c_char_p, []),
    "tav_set_home": (ERROR, [c_char_p]),
    "tav_set_ipc_path": (ERROR, [c_char_p]),
    "tav_set_unit_name": (ERROR, [c_char_p]),
    "tav_set_log_function": (ERROR, [LOG_CALLBACK, c_void_p]),
    "tav_set_log_level": (ERROR, [c_int]),
    "tav_set_tls_verify_peer": (ERROR, [c_ubyte]),
    "tav_set_max_concurrent_requests": (ERROR, [c_ushort]),
    "tav_set_retry_policy": (ERROR, [c_uint, RETRY_CALLBACK, c_void_p]),
    "tav_set_reconnection_policy": (ERROR, [c_uint, RETRY_CALLBACK, c_void_p]),
    "tav_set_timeout": (ERROR, [c_uint]),
    "tav_get_home_path": (ERROR, _STRING_OUT),
    "tav_abort_new": (ERROR, [_OUT]),
    "tav_abort_free": (ERROR, [_P]),
    "tav_abort_bind_thread": (ERROR, [_P]),
    "tav_abort_set": (ERROR, [_P, c_ubyte]),
    "tav_http_request_alloc": (ERROR, [c_char_p, c_char_p, c_char_p, c_uint, _OUT]),
    "tav_http_request_free": (ERROR, [_P]),
    "tav_http_request_set_header": (ERROR, [_P, c_char_p, c_char_p]),
    "tav_http_request_set_retry_policy": (ERROR, [_P, c_uint, RETRY_CALLBACK, c_void_p]),
    "tav_http_request_set_reconnection_policy": (ERROR, [_P, c_uint, RETRY_CALLBACK, c_void_p]),
    "tav_http_request_set_timeout": (ERROR, [_P, c_uint]),
    "tav_http_request_set_progress_callback": (ERROR, [_P, PROGRESS_CALLBACK, c_void_p]),
    "tav_http_request_set_body_source": (ERROR, [_P, c_longlong, BODY_SOURCE_CALLBACK, c_void_p]),
    "tav_http_request_set_response_sink": (ERROR, [_P, RESPONSE_SINK_CALLBACK, c_void_p]),
    "tav_http_response_free": (ERROR, [_P]),
    "tav_http_response_get_status_code": (ERROR, [_P, POINTER(c_int)]),
    "tav_http_response_get_status_line": (ERROR, [_P] + _STRING_OUT),
    "tav_http_response_enum_headers": (ERROR, [_P, HEADER_CALLBACK, c_void_p]),
    "tav_http_response_get_body": (ERROR, [_P, BODY_CALLBACK, c_void_p]),
    "tav_generate_rsa_keypair": (ERROR, [_OUT]),
    "tav_load_rsa_keypair": (ERROR, [c_char_p, c_uint, c_char_p, c_uint, _OUT]),
    "tav_keypair_free": (ERROR, [_P]),
    "tav_keypair_get_private_key": (ERROR, [_P] + _STRING_OUT),
    "tav_keypair_get_public_key": (ERROR, [_P] + _STRING_OUT),
    "tav_connect_sso": (ERROR, [_OUT]),
    "tav_connect_basic": (ERROR, [c_char_p, c_char_p, _OUT]),
    "tav_connect_token": (ERROR, [c_char_p, _OUT]),
    "tav_connect_oauth2_client_credentials": (ERROR, [c_char_p, c_char_p, _OUT]),
    "tav_connect_keypair": (ERROR, [_P, _OUT]),
    "tav_client_destroy": (ERROR, [_P]),
    "tav_client_is_serverless": (ERROR, [_P, POINTER(c_ubyte)]),
    "tav_client_reconnect": (ERROR, [_P]),
    "tav_client_get_auth_token": (ERROR, [_P, c_char_p] + _STRING_OUT),
    "tav_client_get_global_auth_token": (ERROR, [_P, c_char_p] + _STRING_OUT),
    "tav_client_get_oauth2_client_id": (ERROR, [_P] + _STRING_OUT),
    "tav_client_get_oauth2_client_secret": (ERROR, [_P] + _STRING_OUT),
    "tav_client_verify_auth_token": (ERROR, [_P, c_char_p, c_uint, SCOPE_CALLBACK, c_void_p]),
    "tav_client_set_key_cache": (ERROR, [_P, c_uint]),
    "tav_client_set_key_cache_grace": (ERROR, [_P, c_uint]),
    "tav_client_set_token_cache": (ERROR, [_P, c_uint]),
    "tav_client_set_token_callback": (ERROR, [_P, TOKEN_CALLBACK, c_void_p]),
    "tav_client_ping": (ERROR, [_P]),
    "tav_client_notify_unit_ready": (ERROR, [_P, c_char_p, c_ushort]),
    "tav_client_notify_ready": (ERROR, [_P, c_ushort]),
    "tav_client_get_server_location": (ERROR, [_P] + _STRING_OUT),
    "tav_client_get_server_id": (ERROR, [_P] + _STRING_OUT),
    "tav_client_register_basic": (ERROR, [_P, c_char_p, c_char_p, POINTER(RegisterInfo)]),
    "tav_client_register_totp": (ERROR, [_P, c_char_p, c_char_p, c_char_p, POINTER(RegisterInfo)]),
    "tav_client_register_token": (ERROR, [_P, c_char_p, POINTER(RegisterInfo)]),
    "tav_client_register_refresh_token": (ERROR, [_P, c_char_p, c_char_p, c_char_p, c_char_p,
                                                  POINTER(RegisterInfo)]),
    "tav_client_refresh_registration": (ERROR, [_P]),
    "tav_client_get_is_registered": (ERROR, [_P, POINTER(c_ubyte)]),
    "tav_client_registration_get_server_type": (ERROR, [_P, POINTER(c_int)]),
    "tav_client_registration_get_server_address": (ERROR, [_P] + _STRING_OUT),
    "tav_client_registration_get_cluster_id": (ERROR, [_P] + _STRING_OUT),
    "tav_client_registration_get_tenant_id": (ERROR, [_P] + _STRING_OUT),
    "tav_client_registration_get_tenant_uuid": (ERROR, [_P] + _STRING_OUT),
    "tav_client_registration_get_zmq_gateway_address": (ERROR, [_P] + _STRING_OUT),
    "tav_client_registration_get_zmq_gateway_public_key": (ERROR, [_P] + _STRING_OUT),
    "tav_client_get_registration": (ERROR, [_P, POINTER(POINTER(RegistrationRecord))]),
    "tav_registration_free": (None, [POINTER(RegistrationRecord)]),
    "tav_client_unregister_basic": (ERROR, [_P, c_char_p, c_char_p, c_ubyte]),
    "tav_client_unregister_totp": (ERROR, [_P, c_char_p, c_char_p, c_char_p, c_ubyte]),
    "tav_client_unregister_token": (ERROR, [_P, c_char_p, c_ubyte]),
    "tav_client_unregister": (ERROR, [_P, c_ubyte]),
    "tav_client_set_retry_policy": (ERROR, [_P, c_uint, RETRY_CALLBACK, c_void_p]),
    "tav_client_set_reconnection_policy": (ERROR, [_P, c_uint, RETRY_CALLBACK, c_void_p]),
    "tav_client_http_roundtrip": (ERROR, [_P, _P, _OUT]),
    "tav_client_http_roundtrip_ex": (ERROR, [_P, _P, _OUT]),
    "tav_client_abort_all": (ERROR, [_P]),
    "tav_client_get_env": (ERROR, [_P, POINTER(POINTER(UnitEnvRecord))]),
    "tav_env_free": (None, [POINTER(UnitEnvRecord)]),
    "tav_client_get_upstream_status": (ERROR, [_P, POINTER(UpstreamStatusRecord)]),
    "tav_client_get_proxy_config": (ERROR, [_P, POINTER(POINTER(ProxyRecord))]),
    "tav_client_set_proxy_config": (ERROR, [_P, POINTER(ProxyRecord)]),
    "tav_proxy_free": (None, [POINTER(ProxyRecord)]),
    "tav_config_get_value": (ERROR, [c_char_p] + _STRING_OUT),
    "tav_config_set_value": (ERROR, [c_char_p, c_char_p]),
    "tav_config_delete_value": (ERROR, [c_char_p]),
}

# Exports of include/tav.h that the binding leaves out on purpose, each with the reason
# (python/tests/test_exports.py holds the header and the two lists against each other).
UNBOUND: Dict[str, str] = {}

# Exports that never block and take no lock of the library: called with the GIL held, since
# handing the GIL over for each of these short calls costs more than the call itself and
# stalls threads that share a client. Everything else (the client exports, configuration
# values under their file lock, key generation) releases the GIL while it runs.
QUICK = {
    "tav_error_free", "tav_error_code_name", "tav_error_timed_out", "tav_version",
    "tav_set_home", "tav_set_ipc_path", "tav_set_unit_name", "tav_set_log_function", "tav_set_log_level",
    "tav_set_tls_verify_peer", "tav_set_max_concurrent_requests", "tav_set_retry_policy",
    "tav_set_reconnection_policy", "tav_set_timeout", "tav_get_home_path",
    "tav_abort_new", "tav_abort_free", "tav_abort_bind_thread", "tav_abort_set",
    "tav_http_request_alloc", "tav_http_request_free", "tav_http_request_set_header",
    "tav_http_request_set_retry_policy", "tav_http_request_set_reconnection_policy",
    "tav_http_request_set_timeout", "tav_http_request_set_progress_callback", "tav_http_request_set_body_source",
    "tav_http_request_set_response_sink", "tav_http_response_free", "tav_http_response_get_status_code",
    "tav_http_response_get_status_line", "tav_http_response_enum_headers", "tav_http_response_get_body",
    "tav_load_rsa_keypair", "tav_keypair_free", "tav_keypair_get_private_key", "tav_keypair_get_public_key",
    "tav_env_free", "tav_proxy_free", "tav_registration_free",
}

# Exports that release the GIL but wait for no server and no lock: on the main thread they
# run without the watch that lets Ctrl-C end a call (python/tav/_interrupt.py).
SHORT = {
    "tav_client_destroy", "tav_client_is_serverless", "tav_client_get_server_location",
    "tav_client_get_oauth2_client_id", "tav_client_get_oauth2_client_secret", "tav_client_set_key_cache",
    "tav_client_set_retry_policy", "tav_client_set_reconnection_policy", "tav_client_abort_all",
    "tav_generate_rsa_keypair",
}


def library_path() -> str:
    """The library file the binding loads (see the module)."""
    named = os.environ.get("TAV_LIBRARY")
    if named:
        return named
    if _location.LIBRARY_DIR is not None:
        installed = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _location.LIBRARY_DIR,
                                                  "libtav.so.0"))
        if os.path.exists(installed):
            return installed
    return "libtav.so.0"


class _Library:
    """The exports as attributes; the first attribute read loads the library."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._loaded = False
        self._on_load: List[Callable[[], None]] = []

    def when_loaded(self, action: Callable[[], None]) -> None:
        """Runs ``action`` once the library is loaded (at once when it is)."""
        with self._lock:
            if not self._loaded:
                self._on_load.append(action)
                return
        action()

    def __getattr__(self, name: str) -> Any:
        # Reached only for what is not set yet: the exports before the library is loaded.
        if not name.startswith("tav_"):
            raise AttributeError(name)
        self._load()
        try:
            return self.__dict__[name]
        except KeyError:
            raise AttributeError(name) from None

    def _load(self) -> None:
        with self._lock:
            if self._loaded:
                return
            name = library_path()
            try:
                releasing = ctypes.CDLL(name)  # its calls release the GIL while they run
                holding = ctypes.PyDLL(name)  # the same library; its calls keep the GIL
            except OSError as error:
                raise LibraryError("tav: cannot load %s: %s (install libtav0, or set TAV_LIBRARY to the library "
                                   "file)" % (name, error)) from None
            functions = {}
            for export, (result, arguments) in _EXPORTS.items():
                try:
                    function = getattr(holding if export in QUICK else releasing, export)
                except AttributeError:
                    raise LibraryError("tav: %s lacks %s; it is older than this binding" % (name, export)) from None
                function.restype = result
                function.argtypes = arguments
                functions[export] = function
            self.__dict__.update(functions)
            self._loaded = True
            actions, self._on_load = self._on_load, []
        for action in actions:
            action()

    @property
    def loaded(self) -> bool:
        """Whether the library has been loaded."""
        return self._loaded


lib: Any = _Library()


def loaded_path() -> Optional[str]:
    """The file of the loaded library, or None before the first call."""
    return library_path() if lib.loaded else None
