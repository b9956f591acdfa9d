"""One asyncio program, eight Readers on eight VirtualDevices: 100,000 frames
each way per device, and the event loop's latency throughout.

    .venv/bin/python bench/aio_many_bench.py [--devices 8] [--frames 100000] [--payload 32]
                                             [--devices-in-process]

The asyncio program opens a Reader per device with creader.aio.open, sends its
frames with aio.send and takes the device's frames with aio.poll_columns, both
at once; every frame is checked (stream, sequence, count) on both sides.

The boards are played in the asyncio program's own process, as a test suite
plays them: each VirtualDevice moves its bytes on its own thread, and a task
per board in the same loop emits the board's frames (write with no waiting)
and takes and checks the frames the application sent (frames(0,
max_frames=...), decoded only as far as asked). --devices-in-another-process
plays them on threads of a second process instead, at the lowest priority, as
boards would be other hardware that costs the host nothing.

Loop latency: every millisecond a probe schedules a callback with call_soon and
records how long it took to run; the figures are per second of the run (p50,
p99, max) and over the whole run. The machine is shared: the figures are what
this run saw.
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import _creader  # noqa: E402
import numpy  # noqa: E402
from creader import aio  # noqa: E402
from creader.testing import VirtualDevice  # noqa: E402

DEVICE_STREAM = 2  # what the boards send
APP_STREAM = 1  # what the application sends
CHUNK_FRAMES = 250


def _lowest_priority() -> None:
    """This thread, and the threads it starts, at nice 19 (Linux: per thread)."""
    os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), 19)


def play_board(device: VirtualDevice, frames: int, payload: bytes, go: threading.Event, result: dict) -> None:
    """One board: emits `frames` frames while it takes the application's, checking both."""
    blob = b"".join(_creader.encode(DEVICE_STREAM, seq, 0, payload) for seq in range(frames))
    frame_bytes = len(blob) // frames

    def emit() -> None:
        _lowest_priority()
        go.wait()
        for start in range(0, len(blob), CHUNK_FRAMES * frame_bytes):
            device.write(blob[start : start + CHUNK_FRAMES * frame_bytes])

    _lowest_priority()
    writer = threading.Thread(target=emit)
    writer.start()
    expected = 0
    deadline = time.monotonic() + 600
    while expected < frames and time.monotonic() < deadline:
        for frame in device.frames(100):
            if (frame.stream_id, frame.seq, bytes(frame.payload)) != (APP_STREAM, expected, payload):
                result["error"] = f"board got stream {frame.stream_id} seq {frame.seq}, wanted seq {expected}"
                return
            expected += 1
    writer.join()
    result["received"] = expected
    result["bad_frames"] = device.stats()["bad_frames"]


class LoopBoard:
    """A board played by a task of the application's own loop, a bounded step at
    a time: a chunk of its frames out if there is room, some of the application's
    frames taken and checked."""

    def __init__(self, device: VirtualDevice, frames: int, payload: bytes):
        self.device = device
        self.frames = frames
        self.payload = payload
        blob = b"".join(_creader.encode(DEVICE_STREAM, seq, 0, payload) for seq in range(frames))
        step = CHUNK_FRAMES * (len(blob) // frames)
        self.chunks = [blob[start : start + step] for start in range(0, len(blob), step)]
        self.result: dict = {"received": 0}

    async def play(self) -> None:
        emitted = 0
        received = 0
        while emitted < len(self.chunks) or received < self.frames:
            if emitted < len(self.chunks):
                try:
                    self.device.write(self.chunks[emitted], timeout_ms=0)
                    emitted += 1
                except TimeoutError:
                    pass
            taken = self.device.frames(0, max_frames=100)
            if [f.seq for f in taken] != list(range(received, received + len(taken))) or any(
                f.stream_id != APP_STREAM or f.payload != self.payload for f in taken
            ):
                self.result["error"] = f"board got frames out of order or changed after {received}"
                return
            received += len(taken)
            self.result["received"] = received
            await asyncio.sleep(0.001 if not taken else 0)
        self.result["bad_frames"] = self.device.stats()["bad_frames"]


def run_boards(count: int, frames: int, payload: bytes, paths_out, go, results_out) -> None:
    """The boards, each on its own threads; reports their paths, then their results.
    The boards stand in for other hardware, which would cost the host no CPU:
    their threads run at the lowest priority, so that they take what the
    application leaves rather than compete with it."""
    _lowest_priority()
    devices = [VirtualDevice() for _ in range(count)]
    results = [{} for _ in devices]
    go_event = threading.Event()
    boards = [
        threading.Thread(target=play_board, args=(device, frames, payload, go_event, result))
        for device, result in zip(devices, results)
    ]
    for board in boards:
        board.start()
    paths_out.send([device.path for device in devices])
    go.wait()
    go_event.set()
    for board in boards:
        board.join()
    results_out.send(results)
    for device in devices:
        device.close()


async def run_application(path: str, frames: int, payload: bytes) -> dict:
    async with aio.open(path, max_depth=frames + 1024) as reader:
        if not await aio.wait_connected(reader, 30_000):
            raise RuntimeError(f"{path}: never opened")
        received = 0

        async def receive() -> None:
            nonlocal received
            while received < frames:
                columns = await aio.poll_columns(reader, 30_000)
                if not len(columns):
                    raise RuntimeError(f"{path}: nothing for 30 s after {received} frames")
                seqs = numpy.frombuffer(columns.seq, dtype=numpy.uint32)
                in_order = seqs[0] == received and (len(seqs) == 1 or bool((numpy.diff(seqs) == 1).all()))
                streams = numpy.frombuffer(columns.stream_id, dtype=numpy.uint32)
                if not in_order or not bool((streams == DEVICE_STREAM).all()):
                    raise RuntimeError(f"{path}: frames out of order or lost after {received}")
                received += len(seqs)

        receiving = asyncio.create_task(receive())
        start = time.monotonic()
        for seq in range(frames):
            await aio.send(reader, APP_STREAM, seq, 0, payload, timeout_ms=30_000)
        if not await aio.flush(reader, 30_000):
            raise RuntimeError(f"{path}: flush failed")
        sent_s = time.monotonic() - start
        await receiving
        stats = reader.stats()
    return {"sent_s": sent_s, "received": received, "stats": stats}


class LoopProbe:
    """Every millisecond: the time from a call_soon to its callback."""

    def __init__(self) -> None:
        self.samples: list[tuple[float, float]] = []  # (when, latency s)
        self.loop_cpu_s = 0.0  # the loop thread's CPU time over the run
        self._running = True

    def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._tick()

    def stop(self) -> None:
        self._running = False

    def _tick(self) -> None:
        if not self._running:
            return
        scheduled = time.perf_counter()
        self._loop.call_soon(self._record, scheduled)
        self._loop.call_later(0.001, self._tick)

    def _record(self, scheduled: float) -> None:
        now = time.perf_counter()
        self.samples.append((scheduled, now - scheduled))


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


async def application(
    paths: list[str], frames: int, payload: bytes, go, boards: list[LoopBoard]
) -> tuple[list[dict], LoopProbe, float]:
    probe = LoopProbe()
    probe.start()
    go()
    start = time.monotonic()
    cpu = time.thread_time()
    playing = [asyncio.create_task(board.play()) for board in boards]
    results = await asyncio.gather(*(run_application(path, frames, payload) for path in paths))
    await asyncio.gather(*playing)
    elapsed = time.monotonic() - start
    probe.loop_cpu_s = time.thread_time() - cpu
    probe.stop()
    return list(results), probe, elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--devices", type=int, default=8)
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--payload", type=int, default=32)
    parser.add_argument("--devices-in-another-process", action="store_true")
    args = parser.parse_args()
    payload = bytes(range(256)) * (args.payload // 256) + bytes(range(args.payload % 256))

    if args.devices_in_another_process:
        ctx = multiprocessing.get_context("spawn")
        paths_recv, paths_send = ctx.Pipe(duplex=False)
        results_recv, results_send = ctx.Pipe(duplex=False)
        go = ctx.Event()
        process = ctx.Process(
            target=run_boards, args=(args.devices, args.frames, payload, paths_send, go, results_send)
        )
        process.start()
        paths = paths_recv.recv()
        results, probe, elapsed = asyncio.run(application(paths, args.frames, payload, go.set, []))
        board_results = results_recv.recv()
        process.join()
    else:
        devices = [VirtualDevice() for _ in range(args.devices)]
        boards = [LoopBoard(device, args.frames, payload) for device in devices]
        paths = [device.path for device in devices]
        results, probe, elapsed = asyncio.run(application(paths, args.frames, payload, lambda: None, boards))
        board_results = [board.result for board in boards]
        for device in devices:
            device.close()

    where = "a second process" if args.devices_in_another_process else "tasks of the same loop"
    print(f"command: {' '.join([os.path.basename(sys.executable), *sys.argv])}")
    print(f"{args.devices} Readers in one asyncio loop, boards on {where}, {args.frames} frames each way per device, "
          f"{args.payload}-byte payloads; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    print()
    print(f"{'device':>6} {'sent':>8} {'received':>9} {'board got':>9} {'dropped':>8} {'evicted':>8} {'send s':>7}")
    ok = True
    for n, (result, board) in enumerate(zip(results, board_results)):
        stats = result["stats"]
        lost = stats["inbox_dropped"] + stats["out_evicted"] + stats["out_discarded"]
        ok &= result["received"] == args.frames and board.get("received") == args.frames and not lost
        ok &= "error" not in board
        print(f"{n:>6} {stats['frames_out']:>8} {result['received']:>9} {board.get('received', board.get('error')):>9} "
              f"{stats['inbox_dropped']:>8} {stats['out_evicted']:>8} {result['sent_s']:>7.2f}")
    total = 2 * args.devices * args.frames
    print(f"\nall frames both ways in {elapsed:.2f} s ({total / elapsed:,.0f} frames/s through the loop); "
          f"the loop's thread ran {probe.loop_cpu_s:.2f} s of them")

    latencies = [latency for _, latency in probe.samples]
    start = probe.samples[0][0]
    windows: dict[int, list[float]] = {}
    for when, latency in probe.samples:
        windows.setdefault(int(when - start), []).append(latency)
    print(f"\nloop latency (call_soon to run), {len(latencies)} samples:")
    print(f"{'second':>6} {'samples':>8} {'p50 ms':>7} {'p99 ms':>7} {'max ms':>7}")
    for second, values in sorted(windows.items()):
        print(f"{second:>6} {len(values):>8} {1e3 * statistics.median(values):>7.3f} "
              f"{1e3 * percentile(values, 0.99):>7.3f} {1e3 * max(values):>7.3f}")
    p99 = percentile(latencies, 0.99)
    worst_window = max(percentile(values, 0.99) for values in windows.values())
    print(f"{'all':>6} {len(latencies):>8} {1e3 * statistics.median(latencies):>7.3f} {1e3 * p99:>7.3f} "
          f"{1e3 * max(latencies):>7.3f}")
    worst = sorted(probe.samples, key=lambda sample: -sample[1])[:5]
    print("slowest: " + ", ".join(f"{1e3 * latency:.2f} ms at {when - start:.3f} s" for when, latency in worst))
    print(f"\nworst one-second p99: {1e3 * worst_window:.3f} ms; frames all there and in order: {ok}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
