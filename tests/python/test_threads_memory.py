"""Threads and memory: the GIL released while filtering, equalisers on several threads at once,
and no growth over many calls."""

import sys
import threading
import tracemalloc

import numpy

import shelving_eq
from conftest import noise


def test_python_runs_while_another_thread_is_inside_process():
    big = numpy.zeros((1 << 22, 2), dtype=numpy.float32)
    eq = shelving_eq.Equaliser(48000, 2)
    started, finished = threading.Event(), threading.Event()
    call_line = sys._getframe().f_lineno + 5

    def filter_big():
        started.set()
        # This line's number is call_line.
        eq.process(big)
        finished.set()

    worker = threading.Thread(target=filter_big)
    old_interval = sys.getswitchinterval()
    # No forced switches: a thread gives up the GIL only by itself (waiting, or a call that
    # releases it), so this thread runs on only once the worker has let go of it.
    sys.setswitchinterval(1e6)
    try:
        worker.start()
        started.wait()
        frame = sys._current_frames().get(worker.ident)
        where = (frame.f_code.co_name, frame.f_lineno) if frame is not None else None
        done_then = finished.is_set()
    finally:
        sys.setswitchinterval(old_interval)
    worker.join()
    assert where == ("filter_big", call_line) and not done_then


def test_equalisers_on_several_threads_give_the_bits_of_one_after_the_other():
    signals = [noise(300000, channels, seed=channels) for channels in (1, 2, 6, 2)]
    settings = [{"low_gain": 6.0}, {"high_freq": 9000.0}, {}, {"low_freq": 60.0}]
    expected = [shelving_eq.Equaliser(44100, x.shape[1], **p).process(x)
                for x, p in zip(signals, settings)]
    results = [None] * len(signals)
    barrier = threading.Barrier(len(signals))

    def run(i):
        eq = shelving_eq.Equaliser(44100, signals[i].shape[1], **settings[i])
        barrier.wait()
        results[i] = numpy.concatenate([eq.process(signals[i][a:a + 30000])
                                        for a in range(0, 300000, 30000)])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert got.tobytes() == want.tobytes()


def test_one_equaliser_shared_by_threads_serves_one_call_at_a_time():
    # Each call carries the histories on: whatever the order, the blocks put back in the order
    # they ran are one signal.
    x = noise(4000, 2, seed=3)
    eq = shelving_eq.Equaliser(44100, 2)
    order, lock = [], threading.Lock()

    def run(block):
        out = eq.process(x)
        with lock:
            order.append(out)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    whole = shelving_eq.Equaliser(44100, 2).process(numpy.concatenate([x] * 8))
    outputs = {o.tobytes() for o in order}
    blocks = {whole[i * 4000:(i + 1) * 4000].tobytes() for i in range(8)}
    assert outputs == blocks


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_no_memory_growth_over_ten_thousand_calls():
    eq = shelving_eq.Equaliser(44100, 2)
    arrays = {dtype: (noise(1000, 2, seed=4) * 1000).astype(dtype)
              for dtype in (numpy.float64, numpy.float32, numpy.int32, numpy.int16)}
    for x in arrays.values():  # warm up: first allocations, caches
        for _ in range(100):
            eq.process(x)
    tracemalloc.start()
    before_traced = tracemalloc.get_traced_memory()[0]
    before_rss = resident_bytes()
    for i in range(10000):
        x = arrays[list(arrays)[i % 4]]
        eq.process(x)
    grown_traced = tracemalloc.get_traced_memory()[0] - before_traced
    grown_rss = resident_bytes() - before_rss
    tracemalloc.stop()
    # A leak of one output a call would be 40-80 MB over the run; the margins are generous.
    assert grown_traced < 1 << 20
    assert grown_rss < 8 << 20
