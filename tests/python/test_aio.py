"""creader.aio over a pty peer: waits through the event loop, never blocks
it, and loses nothing when cancelled."""

import asyncio
import threading
import time

import pytest

import _creader
from creader import aio
from ptys import PATIENCE


def frames_of(seqs):
    return b"".join(_creader.encode(1, n, 0, b"a%d" % n) for n in seqs)


async def ticking(counter):
    while True:
        await asyncio.sleep(0.01)
        counter[0] += 1


def test_frames_arrive_while_the_loop_keeps_running_and_end_at_stop(device, reader):
    async def main():
        loop = asyncio.get_running_loop()
        ticks = [0]
        ticker = asyncio.create_task(ticking(ticks))
        threads = threading.active_count()
        loop.call_later(0.2, device.write, frames_of(range(0, 5)))
        loop.call_later(0.4, device.write, frames_of(range(5, 10)))
        got = []
        async for frame in aio.frames(reader):
            got.append(frame.seq)
            assert threading.active_count() == threads  # no thread per wait
            if len(got) == 10:
                loop.call_later(0.1, reader.stop)
        ticker.cancel()
        return got, ticks[0]

    got, ticks = asyncio.run(asyncio.wait_for(main(), PATIENCE))
    assert got == list(range(10))
    assert ticks >= 10  # the loop ran other tasks throughout


def test_cancelling_waits_loses_nothing_and_leaves_no_watch_behind(device, reader):
    async def main():
        loop = asyncio.get_running_loop()
        waiters = [
            asyncio.create_task(aio.poll_batch(reader, 60_000)),
            asyncio.create_task(anext(aio.frames(reader))),
        ]
        await asyncio.sleep(0.1)
        for task in waiters:
            task.cancel()
        for task in waiters:
            with pytest.raises(asyncio.CancelledError):
                await task
        assert not loop.remove_reader(reader.fileno())  # already unwatched

        device.write(frames_of(range(6)))
        got = []
        while len(got) < 6:
            got += await aio.poll_batch(reader, 5000)
        return got

    got = asyncio.run(asyncio.wait_for(main(), PATIENCE))
    assert [f.seq for f in got] == list(range(6))


def test_leaving_the_async_loop_early_leaves_the_rest_in_the_reader(device, reader):
    async def main():
        device.write(frames_of(range(10)))
        got = []
        async for frame in aio.frames(reader):
            got.append(frame.seq)
            if len(got) == 3:
                break
        await asyncio.sleep(0.2)  # the rest has surely arrived
        return got, [f.seq for f in await aio.poll_batch(reader, 0)]

    first, rest = asyncio.run(asyncio.wait_for(main(), PATIENCE))
    assert first + rest == list(range(10)) and len(first) == 3


def test_waiters_on_one_reader_share_the_descriptor(device, reader):
    async def main():
        takers = [asyncio.create_task(aio.poll_batch(reader, 60_000, max_frames=1)) for _ in range(3)]
        await asyncio.sleep(0.1)
        device.write(frames_of(range(3)))
        return await asyncio.gather(*takers)

    batches = asyncio.run(asyncio.wait_for(main(), PATIENCE))
    assert sorted(f.seq for batch in batches for f in batch) == [0, 1, 2]


def test_poll_batch_times_out_and_does_not_wait_once_stopped(reader):
    async def main():
        start = time.monotonic()
        assert await aio.poll_batch(reader, 150) == []
        waited = time.monotonic() - start
        assert await aio.poll_batch(reader, 0) == []
        reader.stop()
        start = time.monotonic()
        assert await aio.poll_batch(reader, 60_000) == []
        return waited, time.monotonic() - start

    waited, after_stop = asyncio.run(asyncio.wait_for(main(), PATIENCE))
    assert 0.13 < waited < PATIENCE and after_stop < PATIENCE / 2
    with pytest.raises(TypeError):
        asyncio.run(aio.poll_batch(reader, 1.5))


def test_frames_of_a_reader_never_started_raises():
    async def main():
        async for _ in aio.frames(_creader.Reader("/nonexistent/ttyGS9")):
            pass

    with pytest.raises(RuntimeError, match="not started"):
        asyncio.run(main())
