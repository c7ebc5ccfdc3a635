#!/usr/bin/python3
"""The Python package against the textbook shelves in scipy (sosfilt, in the package's layout and
in its own fastest one) and torchaudio, on 10 minutes of 44.1 kHz stereo and an hour of mono,
float64 and float32, in blocks of 512 and 4096 frames and whole arrays. Each round runs every
contender once, in turn; the table gives the median of the rounds in M frames/s and the ratio of
each to ours. Then the package's peak memory on a whole array against the output's size.

  PYTHONPATH=build/native/python taskset -c 2,3 bench/python_bench.py [--rounds 5] [--quick]
  bench/python_bench.py --threads [--rounds 5]
  bench/python_bench.py --dask [--files 200] [--workers 1 2 4 8] [--work DIR]

--dask times the folder example of docs/python.md (python/examples/filter_folder.py) on a local
cluster of each size, for files of 10 s of 16-bit stereo (the median of --rounds runs). One core per contender: torch runs on
one thread.
"""

import argparse
import math
import os
import statistics
import sys
import tempfile
import time
import tracemalloc

import numpy

import shelving_eq

RATE = 44100
PARAMETERS = {"low_freq": 500.0, "low_gain": -10.0, "high_freq": 4000.0, "high_gain": 2.0}


def textbook_sos(rate, low_freq, low_gain, high_freq, high_gain):
    """The two shelves (slope 1) as second-order sections, in double precision."""
    sections = []
    for high, freq, gain in ((False, low_freq, low_gain), (True, high_freq, high_gain)):
        a = 10 ** (gain / 40)
        w0 = 2 * math.pi * freq / rate
        cw, beta = math.cos(w0), math.sqrt(2 * a) * math.sin(w0)
        s = 1 if high else -1
        b = [a * ((a + 1) + s * (a - 1) * cw + beta), -2 * s * a * ((a - 1) + s * (a + 1) * cw),
             a * ((a + 1) + s * (a - 1) * cw - beta)]
        den = [(a + 1) - s * (a - 1) * cw + beta, 2 * s * ((a - 1) - s * (a + 1) * cw),
               (a + 1) - s * (a - 1) * cw - beta]
        sections.append([v / den[0] for v in b] + [1.0] + [v / den[0] for v in den[1:]])
    return numpy.array(sections)


def blocks_of(frames, block):
    return [(0, frames)] if block is None else [(a, min(a + block, frames))
                                                for a in range(0, frames, block)]


def ours(x, block):
    eq = shelving_eq.Equaliser(RATE, x.shape[1], **PARAMETERS)
    for a, b in blocks_of(x.shape[0], block):
        eq.process(x[a:b])


def sosfilt_frames_first(x, block, sos):
    from scipy import signal

    zi = numpy.zeros((sos.shape[0], 2, x.shape[1]), dtype=x.dtype)
    for a, b in blocks_of(x.shape[0], block):
        _, zi = signal.sosfilt(sos, x[a:b], axis=0, zi=zi)


def sosfilt_channels_first(xt, block, sos):
    from scipy import signal

    zi = numpy.zeros((sos.shape[0], xt.shape[0], 2), dtype=xt.dtype)
    for a, b in blocks_of(xt.shape[1], block):
        _, zi = signal.sosfilt(sos, xt[:, a:b], axis=-1, zi=zi)


def torchaudio_shelves(tensor):
    import torchaudio.functional as F

    # torchaudio's shelves take a Q: 1/sqrt(2) is slope 1.
    y = F.bass_biquad(tensor, RATE, PARAMETERS["low_gain"], PARAMETERS["low_freq"], 0.707)
    F.treble_biquad(y, RATE, PARAMETERS["high_gain"], PARAMETERS["high_freq"], 0.707)


def bench_table(rounds, quick):
    sos = textbook_sos(RATE, **PARAMETERS)
    try:
        import torch
        import torchaudio  # noqa: F401

        torch.set_num_threads(1)
    except ImportError:
        torch = None
    signals = [("10 min stereo", 600 * RATE, 2), ("1 h mono", 3600 * RATE, 1)]
    if quick:
        signals = [(name, frames // 20, ch) for name, frames, ch in signals]
    rng = numpy.random.default_rng(1)
    print("| signal | dtype | block | ours | sosfilt (frames, ch) axis 0 | ratio | "
          "sosfilt (ch, frames) axis -1 | ratio | torchaudio | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, frames, channels in signals:
        for dtype in (numpy.float64, numpy.float32):
            x = (rng.standard_normal((frames, channels)) * 0.25).astype(dtype)
            xt = numpy.ascontiguousarray(x.T)
            tensor = torch.from_numpy(xt) if torch is not None else None
            for block in (512, 4096, None):
                contenders = {
                    "ours": lambda: ours(x, block),
                    "same": lambda: sosfilt_frames_first(x, block, sos.astype(dtype)),
                    "fast": lambda: sosfilt_channels_first(xt, block, sos.astype(dtype)),
                }
                # torchaudio's lfilter keeps no state between calls: whole arrays only.
                if tensor is not None and block is None:
                    contenders["torch"] = lambda: torchaudio_shelves(tensor)
                times = {key: [] for key in contenders}
                for r in range(rounds):
                    order = list(contenders) if r % 2 == 0 else list(reversed(contenders))
                    for key in order:
                        start = time.perf_counter()
                        contenders[key]()
                        times[key].append(time.perf_counter() - start)
                speed = {k: frames / statistics.median(v) / 1e6 for k, v in times.items()}
                cells = [f"{speed['ours']:.1f}"]
                for key in ("same", "fast", "torch"):
                    if key in speed:
                        cells += [f"{speed[key]:.1f}", f"{speed['ours'] / speed[key]:.2f}x"]
                    else:
                        cells += ["-", "-"]
                print(f"| {name} | {numpy.dtype(dtype).name} | {block or 'whole'} | "
                      + " | ".join(cells) + " |", flush=True)
            tracemalloc.start()
            shelving_eq.process(x, RATE, **PARAMETERS)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            print(f"|   | peak memory of one whole call: {peak / x.nbytes:.3f} output arrays "
                  f"({peak / 2**20:.0f} MiB) |", flush=True)


def bench_threads(rounds):
    """Two equalisers on two threads against the same two calls one after the other (the GIL is
    released while filtering: on two free cores the pair takes about as long as one call)."""
    import threading

    x = (numpy.random.default_rng(3).standard_normal((600 * RATE, 2)) * 0.25).astype(numpy.float32)
    eqs = [shelving_eq.Equaliser(RATE, 2, **PARAMETERS) for _ in range(2)]

    def in_turn():
        for eq in eqs:
            eq.process(x)

    def at_once():
        threads = [threading.Thread(target=eq.process, args=(x,)) for eq in eqs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    times = {"one after the other": [], "two threads": []}
    for r in range(rounds):
        for name, run in (list(times.items()) if r % 2 == 0 else reversed(list(times.items()))):
            start = time.perf_counter()
            (in_turn if name == "one after the other" else at_once)()
            run.append(time.perf_counter() - start)
    for name, values in times.items():
        print(f"two calls on 10 min stereo float32, {name}: {statistics.median(values):.3f} s")


def bench_dask(files, workers, work, rounds):
    import soundfile
    from distributed import Client, LocalCluster

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "examples"))
    import filter_folder

    with tempfile.TemporaryDirectory(dir=work) as folder:
        source = os.path.join(folder, "in")
        os.mkdir(source)
        rng = numpy.random.default_rng(2)
        x = rng.integers(-12000, 12000, size=(10 * RATE, 2), dtype=numpy.int16)
        paths = []
        for i in range(files):
            path = os.path.join(source, f"take-{i:03d}.wav")
            soundfile.write(path, numpy.roll(x, i, axis=0), RATE, subtype="PCM_16")
            paths.append(path)
        print(f"{files} files of 10 s 16-bit stereo ({files * x.nbytes / 2**20:.0f} MiB)")
        for n in workers:
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                              dashboard_address=None, local_directory=folder) as cluster, \
                    Client(cluster) as client:
                client.wait_for_workers(n)
                out = os.path.join(folder, f"out-{n}")
                runs, failed = [], 0
                for _ in range(rounds):
                    start = time.perf_counter()
                    results = filter_folder.filter_folder(client, paths, out, **PARAMETERS)
                    runs.append(time.perf_counter() - start)
                    failed += sum(1 for error in results.values() if error)
                seconds = statistics.median(runs)
                print(f"{n} workers: {seconds:.2f} s ({files / seconds:.0f} files/s; runs "
                      f"{', '.join(f'{r:.2f}' for r in runs)}), {failed} failed", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="signals a twentieth as long")
    parser.add_argument("--dask", action="store_true")
    parser.add_argument("--threads", action="store_true",
                        help="two equalisers on two threads against one after the other")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--work", default=None, help="folder for the Dask run's files")
    args = parser.parse_args()
    if args.dask:
        bench_dask(args.files, args.workers, args.work, max(args.rounds, 1))
    elif args.threads:
        bench_threads(max(args.rounds, 1))
    else:
        bench_table(max(args.rounds, 1), args.quick)


if __name__ == "__main__":
    main()
