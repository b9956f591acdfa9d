"""Fault injection at the Reader level over ptys. In every case: no crash, no
hang, and every frame is delivered exactly once, counted by dropped(), or
logged as a bad chunk; and once the Reader is stopped, every frame it was
given to send is counted exactly once in stats()."""

import os
import random
import re
import threading
import time


import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, assert_sends_accounted, io_threads, poll_all, wait_until

DIAGNOSTIC = re.compile(r"^kelpo-schema: (COBS decode failed|frame decode dropped)", re.M)
SUPPRESSED = re.compile(r"^kelpo-schema: (\d+) diagnostics suppressed$", re.M)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_device_vanishes_and_comes_back_fifty_times(tmp_path):
    link = tmp_path / "ttyGS0"
    current = PtyDevice()
    link.symlink_to(current.path)
    r = _creader.Reader(str(link))
    r.start()
    delivered = []
    polled = replies = 0
    try:
        for cycle in range(50):
            current.release_slave()
            for k in range(3):  # some reach this device, the rest die with it
                r.send(2, cycle * 3 + k, 0, b"reply")
                replies += 1
            sent = [ref.encode_framed(1, cycle * 10 + k, cycle, b"cycle %d" % cycle) for k in range(10)]
            deadline = time.monotonic() + PATIENCE
            got = []
            # The first frame may go to the old device until the reopen.
            while not got and time.monotonic() < deadline:
                current.write(sent[0])
                got = r.poll_batch(100)
            current.write(b"".join(sent[1:]))
            want = {cycle * 10 + k for k in range(10)}
            while {f.seq for f in got} != want and time.monotonic() < deadline:
                got += r.poll_batch(100)
            # Every copy of the first frame that was written arrives; the rest once each.
            assert {f.seq for f in got} == want, cycle
            polled += len(got)
            delivered += [f.seq for f in got if f.seq != cycle * 10]

            # The next device appears behind the same path, then this one dies.
            following = PtyDevice()
            replacement = tmp_path / "ttyGS0.next"
            replacement.symlink_to(following.path)
            replacement.replace(link)
            current.close()
            current = following
        assert wait_until(lambda: r.stats()["link_deaths"] >= 50)  # every device's loss was seen
    finally:
        r.stop()
        current.close()
    assert len(delivered) == len(set(delivered))  # nothing twice
    assert r.dropped() == 0
    stats = assert_sends_accounted(r, replies)
    polled += len(r.poll_batch(0))
    assert stats["frames_in"] == polled
    # Each link that opened died, except perhaps the last, which stop() closed.
    assert stats["opens"] - stats["link_deaths"] in (0, 1), stats
    assert not stats["connected"]


def test_peer_stops_reading_then_resumes(capfd):
    dev = PtyDevice()
    r = _creader.Reader(dev.path)
    r.start()
    dev.release_slave()
    try:
        # Fill the pty until the Reader cannot write, then keep sending for
        # longer than the 3 s stall timeout, staying inside the 512-frame lane.
        payload = bytes(1000)
        sent = 0
        start = time.monotonic()
        while time.monotonic() - start < 4.5:
            if sent < 400:
                r.send(2, sent, sent, payload)
                sent += 1
            time.sleep(0.005)
        err = capfd.readouterr().err
        assert err.count("link stalled") == 1, err
        frames = dev.read_frames(sent)
        assert [f[1] for f in frames] == list(range(sent))  # all of it, in order
        r.send(2, sent, 0, b"after")
        assert [f[1] for f in dev.read_frames(1)] == [sent]
        deadline = time.monotonic() + PATIENCE
        while "link recovered" not in err and time.monotonic() < deadline:
            time.sleep(0.05)
            err += capfd.readouterr().err
        assert err.count("kelpo-schema: link stalled (no reader for 3000 ms) \u2014 shedding bulk/decimatable\n") == 1
        assert err.count("kelpo-schema: link recovered (0 frames door-dropped while stalled)\n") == 1
    finally:
        r.stop()
        dev.close()
    stats = assert_sends_accounted(r, sent + 1)
    assert (stats["frames_out"], stats["stalls"]) == (sent + 1, 1)


def test_garbage_and_bad_checksums_between_good_frames(capfd):
    rng = random.Random(7)
    pieces = []
    for n in range(300):
        frame = ref.encode_framed(3, n, n, rng.randbytes(rng.randrange(200)))
        kind = rng.randrange(4)
        if kind == 0:
            pieces.append(rng.randbytes(rng.randrange(1, 300)))  # line noise, zeros and all
        elif kind == 1:
            bad = bytearray(frame)
            bad[rng.randrange(len(bad) - 1)] ^= 1 << rng.randrange(8)  # one flipped bit
            frame = bytes(bad)
        pieces.append(frame)
    stream = b"".join(pieces) + b"\x00"
    expected, _ = _creader.deframe(stream)  # the codec's own verdict on the stream
    counts = _creader.Deframer()
    assert [f.seq for f in counts.feed(stream)] == [f.seq for f in expected]
    stats = counts.stats()
    expected_bad = stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"]
    chunks = sum(1 for c in stream.split(b"\x00") if c)
    assert expected_bad == chunks - len(expected)
    capfd.readouterr()

    dev = PtyDevice()
    r = _creader.Reader(dev.path)
    r.start()
    try:
        for at in range(0, len(stream), 4096):
            dev.write(stream[at : at + 4096])
        got = poll_all(r, len(expected))
        assert [(f.seq, bytes(f.payload)) for f in got] == [(f.seq, bytes(f.payload)) for f in expected]
        time.sleep(0.2)
        r.stop()  # reports what the rate limit held back
        # Every bad chunk is either a line of its own or counted in a summary.
        err = capfd.readouterr().err
        assert len(DIAGNOSTIC.findall(err)) + sum(map(int, SUPPRESSED.findall(err))) == expected_bad
        assert r.dropped() == 0
    finally:
        r.stop()
        dev.close()
    stats = r.stats()
    assert (stats["frames_in"], stats["bytes_in"]) == (len(expected), len(stream))
    assert stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"] == expected_bad
    assert stats["bad_frame"] > 0 and stats["overflow_bytes"] == 0


def test_peer_that_never_sends_a_delimiter_keeps_memory_bounded(capfd):
    dev = PtyDevice()
    r = _creader.Reader(dev.path)
    r.start()
    try:
        dev.write(ref.encode_framed(1, 1, 0, b"before"))
        assert [f.seq for f in poll_all(r, 1)] == [1]
        before = rss_bytes()
        junk = bytes(random.Random(1).randrange(1, 256) for _ in range(1 << 16))
        for _ in range(320):  # 20 MiB without a zero byte
            dev.write(junk)
        dev.write(b"\x00" + ref.encode_framed(1, 2, 0, b"after"))
        assert [f.seq for f in poll_all(r, 1)] == [2]
        grown = rss_bytes() - before
        assert grown < 16 << 20, f"resident memory grew by {grown} bytes"
        err = capfd.readouterr().err
        assert err.count("kelpo-schema: receive buffer overflow") == 1, err
        assert r.stats()["overflow_bytes"] == 320 * len(junk)  # every byte before the zero
    finally:
        r.stop()
        dev.close()


def test_one_mebibyte_payloads_both_ways():
    dev = PtyDevice()
    r = _creader.Reader(dev.path)
    r.start()
    try:
        payloads = [random.Random(n).randbytes(1 << 20) for n in range(3)]
        writer = threading.Thread(
            target=lambda: [dev.write(ref.encode_framed(8, n, n, p)) for n, p in enumerate(payloads)]
        )
        writer.start()
        got = poll_all(r, 3)
        writer.join()
        assert [bytes(f.payload) for f in got] == payloads
        for n, p in enumerate(payloads):
            r.send(9, n, n, p)
        assert [f[3] for f in dev.read_frames(3)] == payloads
    finally:
        r.stop()
        dev.close()


def test_send_while_the_link_is_down(tmp_path):
    link = tmp_path / "ttyGS0"
    r = _creader.Reader(str(link))  # nothing there yet
    r.start()
    for n in range(100):
        r.send(1, n, n, b"into the void")
    sent = 100
    dev = PtyDevice()
    try:
        link.symlink_to(dev.path)
        # The watchdog retries a device that never opened 10 s after its
        # first attempt; what was queued for no link is discarded then,
        # never written to the device that finally opens.
        deadline = time.monotonic() + 30
        frames = []
        while not frames and time.monotonic() < deadline:
            r.send(1, 1000, 0, b"hello")
            sent += 1
            frames = dev.read_frames(1, timeout=0.2)
        assert frames and {f[1] for f in frames} == {1000}
    finally:
        r.stop()
        dev.close()
    stats = assert_sends_accounted(r, sent)
    assert stats["out_discarded"] >= 100 and stats["frames_out"] >= 1


def test_start_stop_and_deletion_race_from_several_threads():
    dev = PtyDevice()
    before = io_threads()
    readers = [_creader.Reader(dev.path) for _ in range(3)]
    sent = [0] * len(readers)
    count_lock = threading.Lock()
    errors = []

    def send(i):
        readers[i].send(1, 1, 1, b"x")
        with count_lock:
            sent[i] += 1

    def churn(seed):
        rng = random.Random(seed)
        try:
            for _ in range(150):
                i = rng.randrange(len(readers))
                r = readers[i]
                rng.choice([r.start, r.stop, lambda: r.poll_batch(rng.randrange(3)), lambda: send(i)])()
        except Exception as error:  # noqa: BLE001 - any exception is the failure
            errors.append(error)

    threads = [threading.Thread(target=churn, args=(seed,)) for seed in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(PATIENCE * 3)
    assert not any(t.is_alive() for t in threads), "a start/stop race hung"
    assert errors == []
    for r, count in zip(readers, sent):
        r.start()
        r.stop()  # what a stopped Reader was sent is written or discarded now
        assert_sends_accounted(r, count)
    del readers[:]  # deleting started readers joins their threads
    assert wait_until(lambda: io_threads() == before)
    dev.close()


def test_four_threads_polling_share_the_frames_exactly_once():
    dev = PtyDevice()
    r = _creader.Reader(dev.path, max_depth=1 << 16)
    r.start()
    total = 20000
    received = [[] for _ in range(4)]
    done = threading.Event()

    def poll(into):
        while not done.is_set():
            into += [f.seq for f in r.poll_batch(50, 64)]

    pollers = [threading.Thread(target=poll, args=(into,)) for into in received]
    for t in pollers:
        t.start()
    try:
        stream = b"".join(ref.encode_framed(1, n, 0, b"p") for n in range(total))
        for at in range(0, len(stream), 4096):
            dev.write(stream[at : at + 4096])
        assert wait_until(lambda: sum(map(len, received)) + r.dropped() >= total)
    finally:
        done.set()
        for t in pollers:
            t.join()
        r.stop()
        dev.close()
    seqs = [s for into in received for s in into]
    assert len(seqs) == len(set(seqs))  # exactly once
    assert len(seqs) + r.dropped() == total
    stats = r.stats()
    assert (stats["frames_in"], stats["inbox_dropped"]) == (total, r.dropped())
    for into in received:
        assert into == sorted(into)  # each poller sees arrival order
