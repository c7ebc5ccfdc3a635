"""The package's output against the tool's OUT and the LV2 plug-in's, bit for bit, and the bits it
keeps however the signal is split and laid out."""

import subprocess

import numpy
import pytest
import soundfile

import shelving_eq
from conftest import FRAMES, MONO_URI, STEREO_URI, float_signal, int16_signal, noise

PARAMETER_SETS = {
    "defaults": {},
    "bass cut, treble lift": {"low_freq": 100.0, "low_gain": 12.0, "high_freq": 8000.0,
                              "high_gain": -6.0},
    "the bounds": {"low_freq": 20.0, "low_gain": -20.0, "high_freq": 20000.0, "high_gain": 20.0},
    "one corner for both": {"low_freq": 1000.0, "low_gain": 20.0, "high_freq": 1000.0,
                            "high_gain": -20.0},
}
LAYOUTS = [(1, 44100), (2, 48000), (6, 44100)]
CONTROL_NAMES = {"low_freq": "LowFreq", "low_gain": "LowGain", "high_freq": "HighFreq",
                 "high_gain": "HighGain"}
OPTION_NAMES = {"low_freq": "--low-freq", "low_gain": "--low-gain", "high_freq": "--high-freq",
                "high_gain": "--high-gain"}


def run_tool(tool, source, target, parameters):
    options = []
    for name, value in parameters.items():
        options += [OPTION_NAMES[name], repr(float(value))]
    subprocess.run([tool, "process", str(source), str(target), "-q", *options], check=True)


def words_to_pcm16(floats):
    """The LV2 plug-in's float output as the tool's 16-bit OUT makes it: the word, rounded half up
    to 16 bits, clipped."""
    words = numpy.rint(floats.astype(numpy.float64) * 2.0**23).astype(numpy.int64)
    return numpy.clip((words >> 8) + ((words >> 7) & 1), -32768, 32767).astype(numpy.int16)


def lv2_output(lv2apply, tmp_path, x, rate, parameters):
    """The plug-in on every channel: mono on one, stereo on each pair, mono on a lone last one."""
    controls = {CONTROL_NAMES[k]: v for k, v in parameters.items()}
    out = numpy.empty_like(x)
    for first in range(0, x.shape[1], 2):
        width = min(2, x.shape[1] - first)
        source, target = tmp_path / f"lv2-in-{first}.wav", tmp_path / f"lv2-out-{first}.wav"
        soundfile.write(source, x[:, first:first + width], rate, subtype="FLOAT")
        lv2apply(STEREO_URI if width == 2 else MONO_URI, source, target, controls)
        out[:, first:first + width] = soundfile.read(target, dtype="float32", always_2d=True)[0]
    return out


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("channels,rate", LAYOUTS, ids=["mono", "stereo", "6 channels"])
@pytest.mark.parametrize("name", PARAMETER_SETS)
def test_float_matches_the_tool_and_the_lv2_plugin(tool, lv2apply, tmp_path, channels, rate,
                                                   name):
    parameters = PARAMETER_SETS[name]
    x = float_signal(FRAMES, channels, seed=channels)
    soundfile.write(tmp_path / "in.wav", x, rate, subtype="FLOAT")
    run_tool(tool, tmp_path / "in.wav", tmp_path / "out.wav", parameters)
    by_tool = soundfile.read(tmp_path / "out.wav", dtype="float32", always_2d=True)[0]
    by_plugin = lv2_output(lv2apply, tmp_path, x, rate, parameters)
    assert same_bits(by_tool, by_plugin)

    ours = shelving_eq.process(x, rate, **parameters)
    assert same_bits(ours, by_tool)
    # float64 input that a float holds gives the same words, and its output the same floats.
    ours64 = shelving_eq.process(x.astype(numpy.float64), rate, **parameters)
    assert same_bits(ours64, by_tool.astype(numpy.float64))


@pytest.mark.parametrize("channels,rate", LAYOUTS, ids=["mono", "stereo", "6 channels"])
@pytest.mark.parametrize("name", PARAMETER_SETS)
def test_int16_matches_the_tool_and_the_lv2_plugin(tool, lv2apply, tmp_path, channels, rate,
                                                   name):
    parameters = PARAMETER_SETS[name]
    x = int16_signal(FRAMES, channels, seed=10 + channels)
    soundfile.write(tmp_path / "in.wav", x, rate, subtype="PCM_16")
    run_tool(tool, tmp_path / "in.wav", tmp_path / "out.wav", parameters)
    by_tool = soundfile.read(tmp_path / "out.wav", dtype="int16", always_2d=True)[0]
    by_plugin = lv2_output(lv2apply, tmp_path, x.astype(numpy.float32) / 32768, rate, parameters)
    assert same_bits(by_tool, words_to_pcm16(by_plugin))

    assert same_bits(shelving_eq.process(x, rate, **parameters), by_tool)


@pytest.mark.parametrize("subtype,dtype", [("PCM_24", "int32"), ("PCM_32", "int32"),
                                           ("DOUBLE", "float64")])
def test_wider_files_match_the_tool(tool, tmp_path, subtype, dtype):
    x = noise(FRAMES, 2, seed=3, scale=0.3).astype(numpy.float64)
    x[50::997], x[51::997] = 1.0 - 2.0**-31, -1.0  # both ends, boosted past them below
    soundfile.write(tmp_path / "in.wav", x, 48000, subtype=subtype)
    parameters = PARAMETER_SETS["the bounds"]
    run_tool(tool, tmp_path / "in.wav", tmp_path / "out.wav", parameters)
    by_tool = soundfile.read(tmp_path / "out.wav", dtype=dtype, always_2d=True)[0]
    samples = soundfile.read(tmp_path / "in.wav", dtype=dtype, always_2d=True)[0]
    assert same_bits(shelving_eq.process(samples, 48000, **parameters), by_tool)


def double_signal(frames, channels, seed):
    """Noise with doubles no float holds: ties between words (odd and even, both signs), the top
    and bottom of the word range, and beyond."""
    x = noise(frames, channels, seed, 0.3).astype(numpy.float64)
    step = 2.0**-23
    edges = numpy.array([0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 1e6 + 0.5, -(1e6 + 0.5), 3.0000001,
                         2**31 - 0.5, 2**31 - 1.5, 2**31 - 0.5000001, -(2**31) - 0.5,
                         -(2**31) - 0.5000001, 2**31, 2**40]) * step
    edges = numpy.concatenate([edges, [numpy.nan, numpy.inf, -numpy.inf, 1e300, -1e300, 5e-324,
                                       -0.0, 0.1 + 1e-17]])
    for c in range(channels):
        places = x[11 + 3 * c::401, c][:len(edges) * 8]
        places[:] = numpy.resize(edges, places.shape[0])
    return x


@pytest.mark.parametrize("channels", [1, 2, 3])
def test_doubles_no_float_holds_match_the_tool(tool, tmp_path, channels):
    # The tool reads a DOUBLE file as doubles: the same rounding to words as the package's float64
    # path, on the four-at-a-time conversion and the one-at-a-time rest.
    x = double_signal(FRAMES - 2, channels, seed=12)
    soundfile.write(tmp_path / "in.wav", x, 44100, subtype="DOUBLE")
    run_tool(tool, tmp_path / "in.wav", tmp_path / "out.wav", {})
    by_tool = soundfile.read(tmp_path / "out.wav", dtype="float64", always_2d=True)[0]
    assert same_bits(shelving_eq.process(x, 44100), by_tool)
    assert same_bits(shelving_eq.process(numpy.asfortranarray(x), 44100), by_tool)


DTYPE_SIGNALS = {
    "float64": lambda ch: double_signal(FRAMES, ch, 5),
    "float32": lambda ch: float_signal(FRAMES, ch, 5),
    "int32": lambda ch: (numpy.clip(noise(FRAMES, ch, 5, 0.3), -1, 0.99) * 2.0**31).astype(
        numpy.int32),
    "int16": lambda ch: int16_signal(FRAMES, ch, 5),
}
SPLITS = {
    "one frame at a time, then the rest": [1, 1, 1],
    "around a piece (4096 words)": [4095, 1, 4096, 4097],
    "around a stereo piece (2048 frames)": [2047, 2049, 2048],
    "empty blocks between": [0, 10, 0, 0, 333],
    "uneven": [7, 511, 13, 30000, 3],
}


@pytest.mark.parametrize("dtype", DTYPE_SIGNALS)
@pytest.mark.parametrize("channels", [1, 2, 3, 6])
@pytest.mark.parametrize("split", SPLITS)
def test_any_block_split_gives_the_bits_of_one_call(dtype, channels, split):
    x = DTYPE_SIGNALS[dtype](channels)
    whole = shelving_eq.Equaliser(44100, channels, low_gain=6.0).process(x)
    eq = shelving_eq.Equaliser(44100, channels, low_gain=6.0)
    bounds = numpy.cumsum([0] + SPLITS[split])
    blocks = [eq.process(x[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
    blocks.append(eq.process(x[bounds[-1]:]))
    assert same_bits(numpy.concatenate(blocks), whole)


def test_reset_starts_a_new_signal_and_keeps_the_parameters():
    x = noise(5000, 2, seed=8)
    eq = shelving_eq.Equaliser(48000, 2, high_gain=9.0)
    first = eq.process(x)
    assert not same_bits(eq.process(x), first)  # the histories carried on
    eq.reset()
    assert same_bits(eq.process(x), first)


def test_a_parameter_change_applies_from_the_next_call_on_the_same_histories():
    x = noise(6000, 2, seed=9)
    eq = shelving_eq.Equaliser(48000, 2)
    head = eq.process(x[:3000])
    eq.high_gain = 9.0
    tail = eq.process(x[3000:])
    assert same_bits(head, shelving_eq.process(x[:3000], 48000))
    # Against a fresh equaliser at the new value the tail differs only through the histories.
    fresh = shelving_eq.Equaliser(48000, 2, high_gain=9.0).process(x)[3000:]
    assert not same_bits(tail, fresh)
    assert numpy.allclose(tail[3000:], fresh[3000:], atol=1e-6)


LAYOUT_VIEWS = {
    "Fortran order": lambda x: numpy.asfortranarray(x),
    "every other frame": lambda x: x[::2],
    "frames reversed": lambda x: x[::-1],
    "channels reversed": lambda x: x[:, ::-1],
    "columns of a wider array": lambda x: numpy.concatenate([x, x], axis=1)[:, 1:1 + x.shape[1]],
}


@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("view", LAYOUT_VIEWS)
def test_any_layout_gives_the_bits_of_a_contiguous_copy(channels, view):
    x = LAYOUT_VIEWS[view](float_signal(9000, channels, seed=4))
    expected = shelving_eq.process(numpy.ascontiguousarray(x), 44100)
    got = shelving_eq.process(x, 44100)
    assert got.flags.c_contiguous and same_bits(got, expected)


def test_mono_arrays_of_either_shape_agree_and_the_input_is_kept():
    x = float_signal(5000, 1, seed=6)
    kept = x.copy()
    x.setflags(write=False)
    two_d = shelving_eq.process(x, 44100)
    one_d = shelving_eq.process(x[:, 0], 44100)
    assert two_d.shape == (5000, 1) and one_d.shape == (5000,)
    assert same_bits(one_d, two_d[:, 0]) and same_bits(x, kept)
    assert shelving_eq.process(x[:0], 44100).shape == (0, 1)
