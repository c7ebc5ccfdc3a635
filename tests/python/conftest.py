"""Where the built tool and LV2 bundle are (scripts/python.sh sets them), and the signals the tests
share."""

import os
import shutil
import subprocess

import numpy
import pytest

MONO_URI = "http://shelving-eq.localhost/lv2/mono"
STEREO_URI = "http://shelving-eq.localhost/lv2/stereo"

# Longer than every piece and chunk on the way: the package's 4096 words, the tool's 16384-frame
# reads and its threaded path past 65536 frames.
FRAMES = 70001


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("SHELVING_EQ_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("SHELVING_EQ_TOOL names no built shelving-eq (scripts/python.sh sets it)")
    return path


@pytest.fixture(scope="session")
def lv2apply():
    bundle_dir = os.environ.get("SHELVING_EQ_LV2_DIR")
    program = shutil.which("lv2apply")
    if not bundle_dir or program is None:
        pytest.skip("lv2apply (lilv-utils) or SHELVING_EQ_LV2_DIR missing")

    def run(uri, source, target, parameters):
        controls = []
        for name, value in parameters.items():
            controls += ["-c", name, repr(float(value))]
        env = dict(os.environ, LV2_PATH=bundle_dir)
        subprocess.run([program, "-i", str(source), "-o", str(target), *controls, uri],
                       check=True, env=env, capture_output=True)

    return run


def noise(frames, channels, seed, scale=0.5):
    rng = numpy.random.default_rng(seed)
    return (rng.standard_normal((frames, channels)) * scale).astype(numpy.float32)


def float_signal(frames, channels, seed):
    """Noise with the values that test the mapping: beyond full scale, past the word range
    (|x| >= 256), infinities, NaN and the smallest steps, in every channel."""
    x = noise(frames, channels, seed)
    extremes = numpy.array([1.5, -7.0, 255.99998, 256.0, -256.0, 1e30, -numpy.inf, numpy.inf,
                            numpy.nan, 2.0**-24, -(2.0**-25), 0.99999994], dtype=numpy.float32)
    for c in range(channels):
        places = x[100 + 37 * c:100 + 37 * c + 7000:500, c]
        places[:] = numpy.resize(extremes, places.shape[0])
    return x


def int16_signal(frames, channels, seed):
    """Noise near full scale with both ends of the range, so that a boost clips."""
    rng = numpy.random.default_rng(seed)
    x = rng.integers(-20000, 20000, size=(frames, channels), dtype=numpy.int16)
    x[50::997] = 32767
    x[51::997] = -32768
    return x
