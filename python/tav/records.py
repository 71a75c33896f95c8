"""Plain records the client hands back: registration, unit environment, upstream status, proxy."""
import enum
from dataclasses import dataclass


class ServerType(enum.IntEnum):
    """The kind of management server (tav_server_type)."""
    CLOUD = 0
    ON_PREMISES = 1


@dataclass(frozen=True)
class Registration:
    """The agent's registration with its management server, as the service reports it.
    When ``registered`` is False the other fields are empty."""
    registered: bool
    server_type: ServerType
    server: str
    cluster_id: str
    tenant_id: str
    tenant_uuid: str
    zmq_gateway_address: str
    zmq_gateway_public_key: str


@dataclass(frozen=True)
class UnitEnv:
    """The folders of a unit."""
    working_directory: str
    library_directory: str
    log_directory: str
    temp_directory: str
    config_directory: str


@dataclass(frozen=True)
class UpstreamStatus:
    """The agent's link to the management server."""
    online: bool
    connected: bool


@dataclass(frozen=True)
class Proxy:
    """Proxy settings; ``no_proxy`` lists hosts separated by ","."""
    http: str = ""
    https: str = ""
    no_proxy: str = ""
