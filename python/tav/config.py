"""Values in the service's configuration files under the home directory.

A key is a configuration name ("velnor", "info", "reg", "http-proxy", "oauth"), "/" and a
path of map keys, where "name[i]" addresses element i of a sequence, for example
"velnor/agent/display-name". These functions may be called from any thread; a change holds
the files' lock from load to save, so writers in other processes do not overwrite it."""
import ctypes
from typing import Any, Optional

from ._calls import call, read_string, text
from ._library import ProxyRecord, lib
from .errors import Error, InvalidArgument
from .records import Proxy

__all__ = ["KeyNotFound", "get", "set", "delete", "proxy", "set_proxy"]


class KeyNotFound(InvalidArgument, KeyError):
    """A key with no value (code 6): both a tav.InvalidArgument and a KeyError."""

    def __str__(self) -> str:
        return Error.__str__(self)  # KeyError would quote it


def _missing_or_same(error: InvalidArgument) -> InvalidArgument:
    # The library tells a missing value from a bad key only by its message.
    if error.message.endswith("parameter is not found"):
        return KeyNotFound(error.message, code=error.code)
    return error


def get(key: str) -> str:
    """The string at ``key``; KeyNotFound when there is none, InvalidArgument for a bad key
    or an unparsable file, InternalError for a value that is not a string or a file that
    cannot be read."""
    try:
        return read_string(lib.tav_config_get_value, text(key, "key"))
    except InvalidArgument as error:
        raise _missing_or_same(error) from None


def set(key: str, value: str) -> None:  # noqa: A001 - the name mirrors tav_config_set_value
    """Writes ``value`` as a string at ``key`` and saves the file."""
    call(lib.tav_config_set_value, text(key, "key"), text(value, "value"))


def delete(key: str) -> None:
    """Removes the value at ``key`` and saves the file; KeyNotFound when a parent is missing."""
    try:
        call(lib.tav_config_delete_value, text(key, "key"))
    except InvalidArgument as error:
        raise _missing_or_same(error) from None


def _read_proxy(client: Any) -> Proxy:
    """The proxy settings through a client handle, or from the files when it is None."""
    out = ctypes.POINTER(ProxyRecord)()
    try:
        call(lib.tav_client_get_proxy_config, client, ctypes.byref(out))
        record = out.contents
        return Proxy(*(value.decode("utf-8", "surrogateescape") if value else ""
                       for value in (record.http_proxy, record.https_proxy, record.no_proxy)))
    finally:
        if out:  # also when Ctrl-C ended a call that had succeeded
            lib.tav_proxy_free(out)


def _write_proxy(client: Any, http: Optional[str], https: Optional[str], no_proxy: Optional[str]) -> None:
    """Changes the proxy settings through a client handle, or in the files when it is None."""
    record = ProxyRecord(text(http, "http", optional=True), text(https, "https", optional=True),
                         text(no_proxy, "no_proxy", optional=True))
    call(lib.tav_client_set_proxy_config, client, ctypes.byref(record))


def proxy() -> Proxy:
    """The proxy settings kept in the configuration files ("var/velnor/http-proxy.yaml")."""
    return _read_proxy(None)


def set_proxy(http: Optional[str] = None, https: Optional[str] = None, no_proxy: Optional[str] = None) -> None:
    """Changes the proxy settings in the configuration files; None means ""."""
    _write_proxy(None, http, https, no_proxy)
