"""The folder example of docs/python.md on a local Dask cluster of worker processes, against
`shelving-eq process IN... -o DIR`."""

import os
import subprocess
import sys

import numpy
import pytest
import soundfile

from conftest import FRAMES, float_signal, int16_signal, noise

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python", "examples"))
import filter_folder  # noqa: E402

PARAMETERS = {"low_freq": 120.0, "low_gain": 6.0, "high_freq": 7000.0, "high_gain": -4.0}

# name, samples, rate, soundfile subtype and format, dtype to compare
FILES = [
    ("voice.wav", lambda: int16_signal(FRAMES, 1, 1), 44100, "PCM_16", "WAV", "int16"),
    ("take.flac", lambda: int16_signal(FRAMES, 2, 2), 48000, "PCM_24", "FLAC", "int32"),
    ("mix.wav", lambda: float_signal(FRAMES, 6, 3), 44100, "FLOAT", "WAV", "float32"),
    ("stem.aiff", lambda: noise(FRAMES, 2, 4, 0.2), 96000, "PCM_16", "AIFF", "int16"),
    ("short.caf", lambda: noise(5, 3, 5, 0.2), 8000, "DOUBLE", "CAF", "float64"),
]


@pytest.fixture
def local_client(tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    import dask

    scratch = tmp_path / "dask"
    scratch.mkdir()
    # Workers and their spill space stay in the test's folder.
    monkeypatch.setenv("TMPDIR", str(scratch))
    with dask.config.set({"temporary-directory": str(scratch)}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None, local_directory=str(scratch),
                                           host="127.0.0.1")
        client = distributed.Client(cluster)
        try:
            yield client
        finally:
            client.close()
            cluster.close()


def test_a_folder_on_a_local_cluster_equals_the_tools_batch(tool, tmp_path, local_client):
    source = tmp_path / "in"
    source.mkdir()
    paths = []
    for name, make, rate, subtype, container, _ in FILES:
        samples = make()
        if samples.dtype == numpy.int16 and subtype == "PCM_24":
            samples = samples.astype(numpy.int32) << 16
        soundfile.write(source / name, samples, rate, subtype=subtype, format=container)
        paths.append(str(source / name))
    broken = source / "broken.wav"
    broken.write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk")
    paths.append(str(broken))

    results = filter_folder.filter_folder(local_client, paths, str(tmp_path / "dask-out"),
                                          **PARAMETERS)
    assert set(results) == set(paths)
    assert [p for p, error in results.items() if error] == [str(broken)]

    options = []
    for name, value in PARAMETERS.items():
        options += ["--" + name.replace("_", "-"), repr(value)]
    batch = subprocess.run([tool, "process", *paths[:-1], "-o", str(tmp_path / "tool-out"), "-q",
                            *options], capture_output=True)
    assert batch.returncode == 0, batch.stderr
    for name, _, rate, subtype, _, dtype in FILES:
        ours = soundfile.read(tmp_path / "dask-out" / name, dtype=dtype, always_2d=True)
        theirs = soundfile.read(tmp_path / "tool-out" / name, dtype=dtype, always_2d=True)
        assert ours[1] == theirs[1] == rate
        assert soundfile.info(tmp_path / "dask-out" / name).subtype == subtype
        assert ours[0].tobytes() == theirs[0].tobytes(), name
