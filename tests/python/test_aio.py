"""creader.aio over a pty peer: waits through the event loop, never blocks
it, and loses nothing when cancelled."""

import asyncio
import select
import threading
import time

import pytest

import _creader
from creader import aio
from creader.testing import VirtualDevice
from ptys import PATIENCE, wait_until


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


# ---- Sending, flushing and waiting for the link, through the loop ----

PATIENCE_MS = int(PATIENCE * 1000)


def test_sends_wait_for_room_in_the_loop_and_all_arrive_in_order():
    count = 3000
    payload = bytes(500)
    sent = [0]
    received = []
    threads_while_waiting = []

    def drain_once_sends_wait(device):
        """The device reads nothing until a send has waited 0.3 s (how many
        frames fit before that depends on how the lanes were batched)."""
        while sent[0] < count:
            before = sent[0]
            time.sleep(0.3)
            if sent[0] == before:
                threads_while_waiting.append(threading.active_count())
                break
        received.extend(drain(device, count))

    async def main(device):
        ticks = [0]
        ticker = asyncio.create_task(ticking(ticks))
        async with aio.open(device.path) as reader:
            assert await aio.wait_connected(reader, PATIENCE_MS)
            threading.Thread(target=drain_once_sends_wait, args=(device,), daemon=True).start()
            threads = threading.active_count()
            for seq in range(count):
                await aio.send(reader, 1, seq, 0, payload, timeout_ms=PATIENCE_MS)
                sent[0] = seq + 1
            assert await aio.flush(reader, PATIENCE_MS)
            stats = reader.stats()
        ticker.cancel()
        return ticks[0], stats, threads

    with VirtualDevice(max_received_bytes=64 * 1024) as device:
        ticks, stats, threads = asyncio.run(asyncio.wait_for(main(device), PATIENCE * 2))
        assert wait_until(lambda: len(received) == count)
    assert threads_while_waiting and threads_while_waiting[0] <= threads  # no thread per wait
    assert [f.seq for f in received] == list(range(count))
    assert (stats["frames_out"], stats["out_evicted"], stats["out_queued"]) == (count, 0, 0)
    assert ticks >= 5  # the loop ran other tasks while sends waited (0.3 s at least)


def drain(device, count):
    frames = []
    deadline = time.monotonic() + PATIENCE
    while len(frames) < count and time.monotonic() < deadline:
        frames += device.frames(100)
    return frames


async def fill_send_queue(reader):
    """Queues frames until the send queue stays full (the device reads no more);
    returns how many."""
    seq = 0
    while True:
        while reader.try_send(1, seq, 0, bytes(1000)):
            seq += 1
        await asyncio.sleep(0.2)  # whatever the pty and the device still take
        if not reader.try_send(1, seq, 0, bytes(1000)):
            return seq
        seq += 1


def test_progress_wakes_the_loops_of_every_thread_waiting_on_one_reader():
    """Loops in two threads wait on one Reader. The progress comes while one
    loop is busy, and a loop in another thread waits on the Reader before the
    busy one has looked: that wait must leave the wake-up in the descriptor
    for the busy loop, which would otherwise sleep on to the next progress
    (here none: the progress is the Reader's stop, which makes room in the
    send queue) or its time-out."""
    with VirtualDevice(max_received_bytes=16 * 1024) as device:
        reader = _creader.Reader(device.path)
        reader.start()
        assert reader.wait_connected(PATIENCE_MS)
        queued = asyncio.run(fill_send_queue(reader))  # the device reads no more
        busy, resume = threading.Event(), threading.Event()
        answers = []

        async def busy_loop():
            waiter = asyncio.create_task(aio.send(reader, 2, 0, 0, b"waits for room", timeout_ms=PATIENCE_MS))
            await asyncio.sleep(0)  # the waiter's first step: it waits for progress
            busy.set()
            resume.wait(PATIENCE)  # busy: this loop looks at no descriptor meanwhile
            await waiter
            answers.append("sent")

        thread = threading.Thread(target=asyncio.run, args=(busy_loop(),))
        thread.start()
        try:
            assert busy.wait(PATIENCE)
            reader.stop()  # gives up what the device would not take: room
            progress_fd = reader._progress_fd()
            assert select.select([progress_fd], [], [], PATIENCE)[0]  # the wake-up is there
            assert not asyncio.run(aio.wait_connected(reader, 0))  # a loop in this thread waits too
            assert select.select([progress_fd], [], [], 0)[0]  # and leaves the wake-up where it was
        finally:
            resume.set()
            thread.join()
    assert answers == ["sent"] and queued


def test_a_cancelled_or_timed_out_send_queues_nothing():
    async def main(device):
        async with aio.open(device.path) as reader:
            assert await aio.wait_connected(reader, PATIENCE_MS)
            queued = await fill_send_queue(reader)
            waiting = asyncio.create_task(aio.send(reader, 2, 0, 0, b"cancelled", timeout_ms=PATIENCE_MS))
            await asyncio.sleep(0.1)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            start = time.monotonic()
            with pytest.raises(TimeoutError, match="nothing was queued"):
                await aio.send(reader, 2, 1, 0, b"timed out", timeout_ms=150)
            waited = time.monotonic() - start
            before = reader.stats()["out_queued"]
            received = drain(device, queued)  # now the device reads everything
            assert await aio.flush(reader, PATIENCE_MS)
            return queued, before, waited, received + device.frames(300), reader.stats()

    with VirtualDevice(max_received_bytes=16 * 1024) as device:
        queued, before, waited, received, stats = asyncio.run(asyncio.wait_for(main(device), PATIENCE * 2))
    assert 0.13 < waited < PATIENCE
    assert [f.seq for f in received] == list(range(queued))  # and nothing of stream 2
    assert (stats["frames_out"], stats["out_evicted"]) == (queued, 0)


def test_flush_and_wait_connected_answer_like_the_readers_own():
    async def main(device):
        loop = asyncio.get_running_loop()
        missing = _creader.Reader("/nonexistent/ttyACM7")
        missing.start()
        try:
            start = time.monotonic()
            assert not await aio.wait_connected(missing, 150)
            assert time.monotonic() - start > 0.13
        finally:
            missing.stop()

        async with aio.open(device.path) as reader:
            assert await aio.wait_connected(reader, PATIENCE_MS)
            assert await aio.flush(reader, 0)  # nothing queued: True at once
            queued = await fill_send_queue(reader)  # the device reads no more
            start = time.monotonic()
            assert not await aio.flush(reader, 150)
            assert time.monotonic() - start > 0.13
            assert len(drain(device, queued)) == queued
            assert await aio.flush(reader, PATIENCE_MS)
            device.unplug()
            assert wait_until(lambda: not reader.stats()["connected"])
            loop.call_later(0.2, device.replug)
            start = time.monotonic()
            assert await aio.wait_connected(reader, PATIENCE_MS)
            replugged_after = time.monotonic() - start
            await aio.send(reader, 1, 1, 0, b"after", timeout_ms=PATIENCE_MS)
            assert await aio.flush(reader, PATIENCE_MS)
            # Cancelled waits leave no watch behind.
            waiter = asyncio.create_task(aio.flush(reader, PATIENCE_MS))
            waiter.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiter
            assert not loop.remove_reader(reader._progress_fd())
        return replugged_after

    with VirtualDevice(max_received_bytes=16 * 1024) as device:
        replugged_after = asyncio.run(asyncio.wait_for(main(device), PATIENCE * 2))
        assert [bytes(f.payload) for f in device.frames(PATIENCE_MS)] == [b"after"]
    assert 0.15 < replugged_after < PATIENCE


def test_poll_columns_awaits_frames_and_times_out_empty(virtual_device):
    async def main():
        async with aio.open(virtual_device.path) as reader:
            start = time.monotonic()
            assert len(await aio.poll_columns(reader, 150)) == 0
            waited = time.monotonic() - start
            asyncio.get_running_loop().call_later(0.1, virtual_device.write, frames_of(range(5)))
            columns = await aio.poll_columns(reader, PATIENCE_MS, max_frames=3)
            rest = await aio.poll_columns(reader, PATIENCE_MS)
        return waited, columns.seq.tolist() + rest.seq.tolist()

    waited, seqs = asyncio.run(asyncio.wait_for(main(), PATIENCE))
    assert 0.13 < waited < PATIENCE and seqs == list(range(5))


def test_leaving_open_writes_out_what_was_sent_without_blocking_the_loop():
    async def main(device):
        ticks = [0]
        ticker = asyncio.create_task(ticking(ticks))
        async with aio.open(device.path) as reader:
            for seq in range(200):
                await aio.send(reader, 1, seq, 0, bytes(1000), timeout_ms=PATIENCE_MS)
            # The device reads nothing for a while: leaving waits in the loop.
            threading.Timer(0.5, lambda: got.extend(drain(device, 200))).start()
            start_ticks = ticks[0]
        stopped = reader.stats()
        ticker.cancel()
        return ticks[0] - start_ticks, stopped

    got = []
    with VirtualDevice(max_received_bytes=16 * 1024) as device:
        ticks, stopped = asyncio.run(asyncio.wait_for(main(device), PATIENCE * 2))
        assert wait_until(lambda: len(got) == 200)
    assert [f.seq for f in got] == list(range(200))
    assert (stopped["connected"], stopped["frames_out"], stopped["out_discarded"]) == (False, 200, 0)
    assert ticks >= 10


def test_a_sender_that_never_waits_still_gives_the_loop_turns(virtual_device):
    async def main():
        turns = [0]

        def count():
            turns[0] += 1
            loop.call_soon(count)

        loop = asyncio.get_running_loop()
        async with aio.open(virtual_device.path, max_depth=64) as reader:
            loop.call_soon(count)
            sent = 0
            start = time.monotonic()
            while time.monotonic() - start < 0.2:  # the queue has room all along: no send waits
                await aio.send(reader, 1, sent, 0, b"", timeout_ms=PATIENCE_MS)
                sent += 1
                if sent % 100 == 0:
                    await aio.flush(reader, PATIENCE_MS)
        return turns[0]

    assert asyncio.run(asyncio.wait_for(main(), PATIENCE)) > 20


def test_careless_arguments_raise_before_anything_is_queued():
    async def main():
        reader = _creader.Reader("/nonexistent/ttyGS9")
        for call in (
            aio.send(reader, 1, 0, 0, b"", timeout_ms=1.5),
            aio.send(reader, -1, 0, 0, b"", timeout_ms=10),
            aio.send(reader, 1, 0, 0, 7, timeout_ms=10),
            aio.flush(reader, "10"),
            aio.wait_connected(reader, None),
            aio.poll_columns(reader, 1.0),
        ):
            with pytest.raises(TypeError):
                await call
        assert reader.stats()["out_queued"] == 0
        with pytest.raises(TypeError):
            async with aio.open(7):
                pass

    asyncio.run(main())
