"""EDN value classes exchanged with the native client.

Each class is immutable, equal to another instance of the same class holding
equal fields, and hashable whenever its fields are (like a tuple: a ``Tagged``
holding a ``list`` compares fine but cannot be hashed).

The constructors store what they are given without checking it: the native
client decides what it accepts when it reads these objects (for example it
refuses an ``EntityId`` that is negative or of 2**63 or more), and it must be
possible to hand it such objects.

The classes are frozen dataclasses without ``slots``: on Python 3.11 a frozen
dataclass with ``slots=True`` answers an assignment to an unknown attribute
with a ``TypeError`` from ``super()`` instead of refusing it cleanly.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable

__all__ = ["Keyword", "Symbol", "EntityId", "EdnList", "Tagged"]


@dataclass(frozen=True)
class Keyword:
    """An EDN keyword; ``value`` is its text without the leading colon, e.g. ``"db/ident"``."""

    value: str


@dataclass(frozen=True)
class Symbol:
    """An EDN symbol; ``value`` is its text, e.g. ``"?e"``."""

    value: str


@dataclass(frozen=True)
class EntityId:
    """A database entity id; ``value`` is its number."""

    value: int


@dataclass(frozen=True, init=False)
class EdnList:
    """An EDN list (as opposed to a vector, which is a Python ``list``).

    ``items`` is a tuple of the elements, copied from any iterable at
    construction, so a list the caller keeps changing cannot change the
    ``EdnList``.
    """

    items: tuple[Any, ...]

    def __init__(self, items: Iterable[Any]) -> None:
        object.__setattr__(self, "items", tuple(items))


@dataclass(frozen=True)
class Tagged:
    """An EDN tagged value ``#tag value``; ``tag`` is the tag text without ``#``."""

    tag: str
    value: Any
