import os
from typing import Literal, overload

from . import aio as aio
from ._remote import RemoteStore as RemoteStore
from ._vantorel import (
    SEMANTIC_AVAILABLE as SEMANTIC_AVAILABLE,
    SERVER_AVAILABLE as SERVER_AVAILABLE,
    BusyError as BusyError,
    CorruptionError as CorruptionError,
    DedupMode as DedupMode,
    HealthStats as HealthStats,
    InvalidArgumentError as InvalidArgumentError,
    IOError as IOError,
    NormalizationMode as NormalizationMode,
    NotFoundError as NotFoundError,
    Options as Options,
    ReadOnlyError as ReadOnlyError,
    Store as Store,
    StoreInUseError as StoreInUseError,
    TimedOutError as TimedOutError,
    VantorelError as VantorelError,
    WriteBatch as WriteBatch,
    copy as copy,
    __version__ as __version__,
)

__all__ = [
    "VantorelError",
    "NotFoundError",
    "InvalidArgumentError",
    "IOError",
    "CorruptionError",
    "BusyError",
    "TimedOutError",
    "ReadOnlyError",
    "StoreInUseError",
    "DedupMode",
    "NormalizationMode",
    "Options",
    "HealthStats",
    "Store",
    "WriteBatch",
    "SEMANTIC_AVAILABLE",
    "SERVER_AVAILABLE",
    "open",
    "copy",
    "connect",
    "RemoteStore",
    "ServerConnectionError",
]

class ServerConnectionError(IOError, ConnectionError): ...

@overload
def open(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    options: Options | None = None,
    *,
    read_only: bool = False,
    shared: Literal[False] = False,
    **settings: object,
) -> Store: ...
@overload
def open(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    *,
    shared: Literal[True],
    idle_exit: float | None = None,
) -> RemoteStore: ...
def connect(
    address: str | os.PathLike[str],
    *,
    password: str | None = None,
    timeout: float | None = None,
    tls_ca_file: str | None = None,
    tls_cert_file: str | None = None,
    tls_key_file: str | None = None,
) -> RemoteStore: ...
