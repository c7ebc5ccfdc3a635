"""The Equaliser's parameters, response, errors and documentation."""

import json
import pydoc
import subprocess

import numpy
import pytest

import shelving_eq
from conftest import noise

NAN = float("nan")
INF = float("inf")

# attribute, value given, rate, value read back: the module's clamp.
CLAMPS = [
    ("low_freq", 500.0, 44100, 500.0),
    ("low_freq", 30000.0, 44100, 22050.0),
    ("low_freq", 10.0, 44100, 20.0),
    ("low_freq", -5.0, 44100, 20.0),
    ("low_freq", NAN, 44100, 20.0),
    ("low_freq", INF, 44100, 22050.0),
    ("high_freq", 5000.0, 8000, 4000.0),
    ("high_freq", 1e40, 96000, 48000.0),  # beyond a float: infinite, then clamped
    ("high_freq", 12345.678, 48000, numpy.float32(12345.678)),
    ("low_gain", 25.0, 44100, 20.0),
    ("low_gain", -30.0, 44100, -20.0),
    ("high_gain", NAN, 44100, -20.0),
    ("high_gain", -INF, 44100, -20.0),
    ("high_gain", 1.5, 44100, 1.5),
]


@pytest.mark.parametrize("name,value,rate,expected", CLAMPS)
def test_attributes_read_back_the_clamped_value(name, value, rate, expected):
    assert getattr(shelving_eq.Equaliser(rate, 2, **{name: value}), name) == expected
    eq = shelving_eq.Equaliser(rate, 2)
    setattr(eq, name, value)
    assert getattr(eq, name) == expected
    # What is read back is what filters: the same bits as an equaliser given that value.
    x = noise(3000, 2, seed=1)
    assert eq.process(x).tobytes() == shelving_eq.Equaliser(
        rate, 2, **{name: float(expected)}).process(x).tobytes()


def test_defaults_are_the_modules():
    eq = shelving_eq.Equaliser(44100)
    assert (eq.low_freq, eq.low_gain, eq.high_freq, eq.high_gain) == (500.0, -10.0, 4000.0, 2.0)
    assert (eq.rate, eq.channels) == (44100.0, 1)
    assert repr(eq) == ("Equaliser(rate=44100.0, channels=1, low_freq=500.0, low_gain=-10.0, "
                        "high_freq=4000.0, high_gain=2.0)")


@pytest.mark.parametrize("rate,parameters", [(44100, {}), (48000, {"low_freq": 100.0,
                                              "low_gain": 12.0, "high_freq": 8000.0,
                                              "high_gain": -6.0}),
                                             (96000, {"low_freq": 20.0, "high_gain": 20.0})])
def test_response_is_the_tools(tool, rate, parameters):
    options = []
    for name, value in parameters.items():
        options += ["--" + name.replace("_", "-"), repr(value)]
    report = json.loads(subprocess.run([tool, "response", "--rate", str(rate), "--json",
                                        *options], check=True, capture_output=True).stdout)
    freqs = numpy.array([p["frequency_hz"] for p in report["curve"]])
    measured = numpy.array([p["both_db"] for p in report["curve"]])
    ours = shelving_eq.Equaliser(rate, **parameters).response(freqs)
    assert ours.shape == freqs.shape
    assert numpy.max(numpy.abs(ours - measured)) < 1e-9
    # Any shape of frequencies, and the histories of process() are not touched.
    eq = shelving_eq.Equaliser(rate, **parameters)
    x = noise(4000, 1, seed=2)
    head = eq.process(x[:2000])
    grid = eq.response(freqs[:6].reshape(2, 3))
    assert grid.shape == (2, 3) and numpy.array_equal(grid.ravel(), ours[:6])
    assert numpy.array_equal(numpy.concatenate([head, eq.process(x[2000:])]),
                             shelving_eq.Equaliser(rate, **parameters).process(x))


BAD_DTYPES = [numpy.int64, numpy.uint8, numpy.uint16, numpy.int8, numpy.float16, numpy.complex64,
              numpy.bool_, object, numpy.dtype(">f4"), numpy.dtype(">i2")]


@pytest.mark.parametrize("dtype", BAD_DTYPES, ids=str)
def test_an_unsupported_dtype_is_a_type_error_naming_those_that_work(dtype):
    x = numpy.zeros((10, 2), dtype=dtype)
    with pytest.raises(TypeError, match="float64, float32, int32 or int16"):
        shelving_eq.Equaliser(44100, 2).process(x)
    with pytest.raises(TypeError, match="float64, float32, int32 or int16"):
        shelving_eq.process(x, 44100)


# channels of the equaliser, the array's shape, what the message says would work
BAD_SHAPES = [
    (2, (100,), r"\(frames, 2\)"),
    (1, (100, 2), r"\(frames,\) or \(frames, 1\)"),
    (6, (100, 5), r"\(frames, 6\)"),
    (1, (), r"\(frames,\)"),
    (2, (10, 2, 1), r"\(frames, 2\)"),
]


@pytest.mark.parametrize("channels,shape,works", BAD_SHAPES)
def test_a_shape_that_does_not_fit_is_a_value_error_naming_what_would(channels, shape, works):
    with pytest.raises(ValueError, match=works):
        shelving_eq.Equaliser(44100, channels).process(numpy.zeros(shape, numpy.float32))


@pytest.mark.parametrize("rate", [0, -44100, NAN, INF, 1e39, 1e-46])
def test_a_rate_the_module_refuses_is_a_value_error(rate):
    with pytest.raises(ValueError, match="positive finite sample rate"):
        shelving_eq.Equaliser(rate)
    with pytest.raises(ValueError, match="positive finite sample rate"):
        shelving_eq.process(numpy.zeros(10), rate)


OTHER_ERRORS = [
    (lambda: shelving_eq.Equaliser(44100, 0), ValueError, "give 1 or more"),
    (lambda: shelving_eq.Equaliser(44100, -2), ValueError, "give 1 or more"),
    (lambda: shelving_eq.Equaliser("44100"), TypeError, ""),
    (lambda: shelving_eq.Equaliser(44100, low_gian=3), TypeError, ""),
    (lambda: shelving_eq.process(numpy.zeros(10), 44100, gain=3), TypeError,
     "low_freq, low_gain, high_freq and high_gain"),
    (lambda: shelving_eq.Equaliser(44100).response([100, -1]), ValueError, "0 to half the rate"),
    (lambda: shelving_eq.Equaliser(44100).response([NAN]), ValueError, "0 to half the rate"),
    (lambda: shelving_eq.Equaliser(44100).response([22051]), ValueError, r"\(22050.0\)"),
    (lambda: shelving_eq.Equaliser(44100).response(["a"]), ValueError, ""),
    (lambda: setattr(shelving_eq.Equaliser(44100), "low_gain", "loud"), TypeError, ""),
    (lambda: setattr(shelving_eq.Equaliser(44100), "rate", 48000), AttributeError, ""),
]


@pytest.mark.parametrize("call,error,message", OTHER_ERRORS)
def test_other_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_lists_are_taken_as_arrays():
    assert shelving_eq.process([0.5, -0.25, 0.0], 44100).dtype == numpy.float64
    assert numpy.array_equal(shelving_eq.process([0.5, -0.25, 0.0], 44100),
                             shelving_eq.process(numpy.array([0.5, -0.25, 0.0]), 44100))


def test_help_reads_like_the_tools():
    text = pydoc.render_doc(shelving_eq, renderer=pydoc.plaintext)
    for words in ["Usage:", "Parameters:", "low_freq HZ", "20 Hz to half the rate",
                  "-20 to +20 dB", "Bits:", "Errors:", "Examples:", "TypeError", "ValueError"]:
        assert words in text
    for method in [shelving_eq.Equaliser.process, shelving_eq.Equaliser.reset,
                   shelving_eq.Equaliser.response, shelving_eq.process]:
        assert len(method.__doc__) > 80
    assert "the tool's 16-bit path" in shelving_eq.Equaliser.process.__doc__
    assert "plug-ins' mapping" in shelving_eq.Equaliser.process.__doc__


def test_the_stubs_name_everything_the_package_has():
    import ast
    import os

    stubs = ast.parse(open(os.path.join(os.path.dirname(shelving_eq.__file__),
                                        "__init__.pyi")).read())
    names = {node.name for node in stubs.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert names == {"Equaliser", "process"}
    equaliser = next(n for n in stubs.body if isinstance(n, ast.ClassDef))
    members = {getattr(n, "name", None) or getattr(getattr(n, "target", None), "id", None)
               for n in equaliser.body}
    public = {m for m in dir(shelving_eq.Equaliser) if not m.startswith("_")}
    assert public <= members
