"""Exception classes raised by the native client.

Every failure of the extension module reaches Python as an instance of one of
the ten classes below, built as ``cls(message, grpc_code=code)``: ``message``
is the complete human-readable text and ``grpc_code`` is the gRPC status code
number when the failure is a gRPC status, ``None`` otherwise. All ten derive
from ``VelsarError``, so ``except VelsarError`` catches any of them.
"""

from __future__ import annotations

__all__ = [
    "VelsarError",
    "ConnectionFailedError",
    "AuthenticationError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "TransactionError",
    "DecodeError",
    "StorageError",
    "FuelExhaustedError",
    "ClosedError",
]


class VelsarError(Exception):
    """Base class of every error the native client raises.

    ``str(err)`` is the message unchanged and ``err.args == (message,)``;
    ``err.grpc_code`` is the gRPC status code (an ``int``) or ``None``.
    """

    def __init__(self, message: str, *, grpc_code: int | None = None) -> None:
        super().__init__(message)
        self.grpc_code = grpc_code

    def __repr__(self) -> str:
        name = type(self).__qualname__
        if self.grpc_code is None:
            return f"{name}({self.args[0]!r})"
        return f"{name}({self.args[0]!r}, grpc_code={self.grpc_code!r})"


class ConnectionFailedError(VelsarError):
    """A channel could not connect or exchange; also DEADLINE_EXCEEDED and UNAVAILABLE."""


class AuthenticationError(VelsarError):
    """The server refused the credentials (UNAUTHENTICATED)."""


class PermissionDeniedError(VelsarError):
    """The caller may not perform the operation (PERMISSION_DENIED)."""


class ProtocolError(VelsarError):
    """A server answered in a way the client cannot use, or with an unexpected status."""


class QueryError(VelsarError):
    """The query engine refused or failed a query (also INVALID_ARGUMENT)."""


class TransactionError(VelsarError):
    """The transactor refused the transaction (FAILED_PRECONDITION, ABORTED)."""


class DecodeError(VelsarError):
    """A value could not be encoded or decoded, or an argument cannot be used."""


class StorageError(VelsarError):
    """Reading the database's storage or the segment cache failed."""


class FuelExhaustedError(VelsarError):
    """A query ran out of fuel (also RESOURCE_EXHAUSTED)."""


class ClosedError(VelsarError):
    """The peer or connection was closed before or during the call."""
