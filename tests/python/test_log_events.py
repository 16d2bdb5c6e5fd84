"""Log events of the native layers reach Python's logging."""

from __future__ import annotations

import asyncio
import logging

import pytest

probe = pytest.importorskip("_velsar_bridge_probe")

TRACE, DEBUG, INFO, WARN, ERROR = range(5)


async def records_of(caplog, name, count=1):
    """The records of logger `name` once `count` have arrived: events reach logging on a thread
    of their own, independently of the awaitable that emitted them."""
    for _ in range(5000):
        records = [r for r in caplog.records if r.name == name]
        if len(records) >= count:
            return records
        await asyncio.sleep(0.001)
    return [r for r in caplog.records if r.name == name]


@pytest.mark.parametrize(
    "level, python_level",
    [(TRACE, logging.DEBUG), (DEBUG, logging.DEBUG), (INFO, logging.INFO),
     (WARN, logging.WARNING), (ERROR, logging.ERROR)],
)
async def test_an_event_is_a_record_of_its_targets_logger(caplog, level, python_level):
    caplog.set_level(logging.DEBUG, logger="velsar.peer")
    await probe.log("velsar.peer", level, "reconnected", {"endpoint": "http://127.0.0.1:1", "attempt": "2"})
    records = await records_of(caplog, "velsar.peer")
    assert len(records) == 1
    record = records[0]
    assert record.levelno == python_level
    assert record.getMessage() == "reconnected"
    assert record.endpoint == "http://127.0.0.1:1"
    assert record.attempt == "2"


async def test_a_field_that_logging_refuses_drops_the_event_quietly(caplog):
    caplog.set_level(logging.DEBUG, logger="velsar.store")
    # "message" is reserved by LogRecord; logging raises KeyError, which must not escape.
    await probe.log("velsar.store", INFO, "opened", {"message": "x"})
    await probe.log("velsar.store", INFO, "after", {})
    # Events are emitted in order, so once "after" is there the refused one had its turn.
    assert [r.getMessage() for r in await records_of(caplog, "velsar.store")] == ["after"]


async def test_a_segment_cache_warning_reaches_logging(caplog):
    # The warning the segment cache emits on a failed admission, sent the way the cache sends it.
    caplog.set_level(logging.DEBUG, logger="velsar_store::segment_cache")
    segment_id = "ab" * 32
    await probe.segment_cache_warning("segment cache admission failed", "No space left on device",
                                      segment_id)
    records = await records_of(caplog, "velsar_store::segment_cache")
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.WARNING, "segment cache admission failed")]
    assert records[0].error == "No space left on device"
    assert records[0].segment_id == segment_id
