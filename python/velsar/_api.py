"""Helpers and result records the native client builds its results with.

The extension module calls these positionally, in the field order of each
record, and returns what they give unchanged.
"""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any

__all__ = ["_unix_millis", "_TxReportData", "Datom", "DbStats"]

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_ONE_MILLISECOND = timedelta(milliseconds=1)


def _unix_millis(moment: datetime) -> int:
    """Return the whole milliseconds from the Unix epoch to ``moment``, rounded down.

    A naive ``moment`` (no ``tzinfo``, or one whose ``utcoffset`` is ``None``)
    is taken as UTC. The arithmetic is exact integer arithmetic on the
    microseconds, so 1969-12-31 23:59:59.999999 UTC gives -1, not 0.
    """
    if not isinstance(moment, datetime):
        raise TypeError(
            f"expected a datetime.datetime, got {type(moment).__qualname__}"
        )
    if moment.utcoffset() is None:
        moment = moment.replace(tzinfo=timezone.utc)
    return (moment - _EPOCH) // _ONE_MILLISECOND


@dataclass(frozen=True)
class _TxReportData:
    """What a transaction did.

    ``basis_before`` is the basis t before it, ``basis_t`` its own t,
    ``tx_instant`` its aware UTC instant, ``tempids`` a dict from tempid text
    to entity id, ``db_after`` the database value once it was applied.
    """

    basis_before: int
    basis_t: int
    tx_instant: datetime
    tempids: dict[str, int]
    db_after: Any


@dataclass(frozen=True)
class Datom:
    """One datom: entity ``e``, attribute ``a``, value ``v``, transaction ``tx``, ``added`` flag."""

    e: int
    a: int
    v: Any
    tx: int
    added: bool


@dataclass(frozen=True)
class DbStats:
    """Counts of one database value at basis ``basis_t``."""

    basis_t: int
    datom_count: int
    entity_count: int
    attribute_count: int
