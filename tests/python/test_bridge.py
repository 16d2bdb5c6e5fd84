"""The asyncio bridge: work on the run time delivered to the calling loop's future."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import threading
import time
import weakref

import pytest

from velsar import errors

from conftest import run_python

probe = pytest.importorskip("_velsar_bridge_probe")


async def wait_until_no_sleeps():
    # The abort takes effect on a run-time thread; give it a bounded number of loop turns.
    for _ in range(1000):
        if probe.sleeps_running() == 0:
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the aborted work kept running")


@pytest.mark.parametrize("noop", ["noop", "noop_on_pool"])
async def test_an_awaited_noop_resolves_to_none(noop):
    # On the run time's workers, and on the blocking pool where local reads run.
    assert await getattr(probe, noop)() is None
    results = await asyncio.gather(*(getattr(probe, noop)() for _ in range(200)))
    assert results == [None] * 200


async def test_the_result_is_a_future_of_the_running_loop():
    future = probe.noop()
    assert isinstance(future, asyncio.Future)
    assert future.get_loop() is asyncio.get_running_loop()
    await future


async def test_results_are_built_and_delivered():
    value = [1, "a", {"k": b"\x00"}, frozenset({2})]
    assert await probe.convert(value) == value


async def test_many_awaits_at_once():
    results = await asyncio.gather(*(probe.convert(i) for i in range(500)))
    assert results == list(range(500))


async def wait_until_a_sleep_runs():
    for _ in range(1000):
        if probe.sleeps_running() > 0:
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the work never started")


@pytest.mark.parametrize("sleep", ["sleep", "sleep_on_pool"])
@pytest.mark.parametrize("started", [False, True])
async def test_cancelling_the_future_aborts_the_work(started, sleep):
    # A coroutine on the run time, and a plain function on the blocking pool (stopped at once).
    future = getattr(probe, sleep)(600.0)
    if started:
        await wait_until_a_sleep_runs()
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await wait_until_no_sleeps()


@pytest.mark.parametrize("sleep", ["sleep", "sleep_on_pool"])
async def test_a_timeout_cancels_the_work(sleep):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(getattr(probe, sleep)(600.0), 0.05)
    await wait_until_no_sleeps()


async def test_plain_work_on_the_pool_that_is_not_cancelled_runs_to_its_end():
    assert await probe.sleep_on_pool(0.01) is True


@pytest.mark.parametrize("throwing", ["throwing", "throwing_on_pool"])
async def test_a_result_builder_that_throws_fails_its_call_only(throwing):
    # More throwing calls than workers: none may leave its worker holding the interpreter lock.
    # (On the pool the work itself throws, before there is a result to build.)
    for _ in range(8):
        with pytest.raises(SystemError, match="could not be built"):
            await getattr(probe, throwing)()
    assert await probe.noop() is None
    assert await probe.noop_on_pool() is None


async def test_an_error_is_delivered_as_its_exception():
    with pytest.raises(errors.ClosedError, match="connection closed"):
        await probe.fail(9, "connection closed", None)


def test_calling_without_a_running_loop_raises_at_once():
    before = probe.sleeps_running()
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.sleep(600.0)
    assert probe.sleeps_running() == before


def loop_of_a_call():
    async def call():
        future = probe.noop_on_pool()
        assert future.get_loop() is asyncio.get_running_loop()
        await future
        return future.get_loop()

    return call


def run_in_new_thread(fn):
    result = []
    thread = threading.Thread(target=lambda: result.append(fn()))
    thread.start()
    thread.join()
    return result[0]


def test_each_call_takes_the_loop_running_in_its_thread_now():
    # A thread's running loop changes as loops start and stop in it; every call follows.
    call = loop_of_a_call()
    first = asyncio.run(call())
    second = asyncio.run(call())
    assert first is not second
    assert run_in_new_thread(lambda: asyncio.run(call())) not in (first, second)
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(call()) is loop
        assert loop.run_until_complete(call()) is loop
    finally:
        loop.close()
    # Stopped: the thread runs no loop any more, whichever loop its last call used.
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.noop_on_pool()

    async def nested_loop_in_another_thread():
        outer = asyncio.get_running_loop()
        inner = await asyncio.to_thread(lambda: asyncio.run(call()))
        assert inner is not outer
        assert await call() is outer

    asyncio.run(nested_loop_in_another_thread())


FORK_INSIDE_A_RUNNING_LOOP = """
import asyncio, os
import _velsar_bridge_probe as probe

async def main():
    await probe.noop_on_pool()
    pid = os.fork()
    if pid == 0:
        # The child runs no loop, although it inherits the parent's running coroutine.
        try:
            probe.noop_on_pool()
            os._exit(1)
        except RuntimeError as e:
            os._exit(0 if "no running event loop" in str(e) else 2)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status))
    await probe.noop_on_pool()

asyncio.run(main())
"""


def test_a_child_forked_inside_a_running_loop_has_no_running_loop():
    done = run_python(FORK_INSIDE_A_RUNNING_LOOP, check=False, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "child 0"), done.stderr


def test_a_loop_closed_before_the_result_arrives_is_tolerated():
    loop = asyncio.new_event_loop()

    async def start():
        return probe.sleep(0.01)

    future = loop.run_until_complete(start())
    loop.close()
    # The work finishes against the closed loop; the result is dropped without a crash.
    asyncio.run(wait_until_no_sleeps())
    assert not future.done()


EXIT_WITH_RESULTS_IN_FLIGHT = """
import asyncio
import _velsar_bridge_probe as probe

async def main():
    # Not awaited: the workers deliver while the loop closes and the interpreter finalises.
    return [probe.convert([list(range(200))] * 20) for _ in range(3000)]

futures = asyncio.run(main())
print("left", len(futures))
"""


@pytest.mark.parametrize("attempt", range(3))
def test_the_interpreter_exits_cleanly_with_results_in_flight(attempt):
    done = run_python(EXIT_WITH_RESULTS_IN_FLIGHT, check=False)
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, "left 3000", "")


EXIT_WITH_LOCAL_READS_IN_FLIGHT = """
import asyncio
from collections import namedtuple
from velsar import _velsar_postgres as ext

CURRENT = namedtuple("View", "kind value")("current", None)

async def main():
    peer = await ext.connect_local([ENDPOINT], database="db")
    db = await peer.db()
    # Not awaited: the reads run on the blocking pool, whose threads deliver while the loop
    # closes and the interpreter finalises.
    return [db.datoms(CURRENT, "eavt", (), 0) for _ in range(2000)]

futures = asyncio.run(main())
print("left", len(futures))
"""


def test_the_interpreter_exits_cleanly_with_local_reads_in_flight(devserver):
    # Each result needs the run-time objects, whose first fill the finalising interpreter may
    # end half way: the threads left waiting for it must not hold up the exit.
    server = devserver()
    code = EXIT_WITH_LOCAL_READS_IN_FLIGHT.replace("ENDPOINT", repr(server.endpoint()))
    done = run_python(code, check=False, timeout=120)
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, "left 2000", "")


@pytest.mark.parametrize("noop", ["noop", "noop_on_pool"])
def test_loops_in_several_threads_each_get_their_own_results(noop):
    # Each thread runs a loop of its own; works of all of them finish side by side, and each
    # result reaches the loop that asked for it.
    async def calls(tag):
        loop = asyncio.get_running_loop()
        for round_ in range(20):
            futures = [getattr(probe, noop)() for _ in range(10)]
            futures += [probe.convert([tag, round_, i]) for i in range(10)]
            assert all(f.get_loop() is loop for f in futures)
            results = await asyncio.gather(*futures)
            assert results == [None] * 10 + [[tag, round_, i] for i in range(10)]
        return tag

    done = []
    threads = [threading.Thread(target=lambda t=t: done.append(asyncio.run(calls(t))))
               for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(done) == list(range(6))


def test_a_loop_run_by_two_threads_in_turn_gets_every_result():
    loop = asyncio.new_event_loop()

    async def call(value):
        return await probe.convert(value)

    try:
        assert loop.run_until_complete(call(1)) == 1
        assert run_in_new_thread(lambda: loop.run_until_complete(call(2))) == 2
        assert loop.run_until_complete(call(3)) == 3
    finally:
        loop.close()


def test_results_left_for_a_closed_loop_are_released():
    # Results that reach a loop after it closed are never taken by it; a later call (on another
    # loop) drops them, so they do not keep their futures, and what they hold, for good.
    loop = asyncio.new_event_loop()

    async def start():
        return [probe.convert([i]) for i in range(50)]

    futures = loop.run_until_complete(start())
    refs = [weakref.ref(f) for f in futures]
    del futures
    loop.close()
    asyncio.run(asyncio.sleep(0.2))  # lets the works finish against the closed loop

    async def later_call():
        await probe.noop()

    for _ in range(100):
        asyncio.run(later_call())
        gc.collect()
        if all(r() is None for r in refs):
            break
    assert all(r() is None for r in refs)


@pytest.mark.parametrize("late", [False, True])
async def test_a_value_destroyed_after_resume_is_gone_one_turn_later(late):
    # What a result was built from is destroyed before the caller resumes, or, when the result
    # asks for it, by a callback right after: gone by the caller's next turn of the loop either
    # way, also for many results delivered together.
    before = probe.late_values()
    assert await probe.late_drop(late) == before + 1  # alive while the result was built
    assert probe.late_values() == before + (1 if late else 0)
    await asyncio.sleep(0)
    assert probe.late_values() == before
    results = await asyncio.gather(*(probe.late_drop(late) for _ in range(100)))
    assert len(results) == 100
    await asyncio.sleep(0)
    assert probe.late_values() == before


def wait_for_late_values(count):
    # The values go on a worker once it has handed its call's result over: give it a bounded
    # number of short waits, enough for a worker held up on a loaded machine.
    for _ in range(10_000):
        if probe.late_values() == count:
            return
        time.sleep(0.001)
    raise AssertionError(f"{probe.late_values()} values alive, not {count}")


@pytest.mark.parametrize("next_call", ["noop", "noop_on_pool"])
async def test_a_value_given_back_to_a_worker_goes_with_the_next_call(next_call):
    # A result's value is kept for the loop's next call, and destroyed by the thread that runs
    # that call's work (a run-time worker or a blocking-pool thread), not by the loop's.
    before = probe.late_values()
    probe.worker_drop_on_builder()
    assert await probe.worker_drop() == before + 1
    await asyncio.sleep(0)
    assert probe.late_values() == before + 1  # kept, not destroyed here
    await getattr(probe, next_call)()
    wait_for_late_values(before)
    assert probe.worker_drop_on_builder() == 0


async def test_values_given_back_to_workers_are_few_at_a_time():
    # Of many results delivered together a few are kept; the rest go at once, on the loop's
    # thread, and the kept ones with the next call.
    before = probe.late_values()
    results = await asyncio.gather(*(probe.worker_drop() for _ in range(100)))
    assert len(results) == 100
    assert before <= probe.late_values() <= before + 4
    await probe.noop_on_pool()
    wait_for_late_values(before)


def test_values_given_back_to_workers_go_with_a_loop_closed_first():
    async def call(name):
        return await getattr(probe, name)()

    before = probe.late_values()
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(call("worker_drop")) == before + 1
        assert probe.late_values() == before + 1
    finally:
        loop.close()
    # The next call, from another loop, finds the first one closed and drops what it kept.
    other = asyncio.new_event_loop()
    try:
        other.run_until_complete(call("noop"))
    finally:
        other.close()
    assert probe.late_values() == before


def test_a_value_left_for_after_resume_goes_with_a_loop_closed_first():
    loop = asyncio.new_event_loop()
    before = probe.late_values()

    async def start():
        return probe.late_drop(True)

    future = loop.run_until_complete(start())
    try:
        # One turn of the loop at a time, until the turn that delivers the result (which may be
        # the last turn of run_until_complete), which ends before the callback that destroys
        # the value runs.
        for _ in range(1000):
            if future.done():
                break
            time.sleep(0.001)
            loop.stop()
            loop.run_forever()
        assert future.result() == before + 1
        assert probe.late_values() == before + 1
    finally:
        loop.close()
    assert probe.late_values() == before


def test_a_future_is_resolved_in_the_context_of_its_call():
    # The future is resolved with the caller's context current, as a callback the loop runs in
    # that context would be; two calls with different values each see their own.
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    class RecordingFuture(asyncio.Future):
        def set_result(self, result):
            seen.append((result, var.get()))
            super().set_result(result)

    class RecordingLoop(asyncio.SelectorEventLoop):
        def create_future(self):
            return RecordingFuture(loop=self)

    async def call(value):
        var.set(value)
        return await probe.convert(value)

    async def main():
        return await asyncio.gather(call("a"), call("b"))

    loop = RecordingLoop()
    try:
        assert loop.run_until_complete(main()) == ["a", "b"]
    finally:
        loop.close()
    assert sorted(seen) == [("a", "a"), ("b", "b")]
