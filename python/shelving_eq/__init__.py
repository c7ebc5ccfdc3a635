"""The ShelvingEQ filter on numpy arrays: a low shelf followed by a high shelf, bit for bit the
module's own design and kernels, as the LV2 and LADSPA plug-ins and `shelving-eq process` run
them.

Usage:
  shelving_eq.process(x, rate, [low_freq=HZ], [low_gain=DB], [high_freq=HZ], [high_gain=DB])
  eq = shelving_eq.Equaliser(rate, channels=1, [parameters])
  eq.process(block) ...  eq.reset()  eq.response(frequencies)

Arrays:
  x             shaped (frames,) or (frames, channels), frames first as soundfile reads
                them; float64, float32, int32 or int16. The result is a new array of the
                same shape and dtype.

Parameters:
  low_freq HZ   Low-shelf corner, 20 Hz to half the rate (default 500)
  low_gain DB   Low-shelf gain, -20 to +20 dB (default -10)
  high_freq HZ  High-shelf corner, 20 Hz to half the rate (default 4000)
  high_gain DB  High-shelf gain, -20 to +20 dB (default +2)

The filter is a low shelf followed by a high shelf. A shelf's gain applies below (low) or
above (high) its corner; the corner is the midpoint of the shelf in dB, where the gain is half
of it. Values outside the ranges are clamped as the module clamps them (a frequency above half
the rate to half the rate, NaN to the lower bound), and an Equaliser's attributes read back the
value in use.

Bits:
  float32, float64  the plug-ins' mapping: x * 2^23 rounded to nearest, saturated (|x| >= 256),
                    NaN as 0; the same output as the LV2 plug-in and the tool on float files
  int16             the tool's 16-bit path: the same output as `shelving-eq process` on
                    16-bit PCM
  int32             the tool's 32-bit path (24 bits reach the filter)

Errors:
  TypeError         a dtype other than the four (convert with x.astype(numpy.float32))
  ValueError        a shape that does not match the channels, a rate that is not a positive
                    finite number, channels below 1, a frequency given to response() below 0
                    or above half the rate

Threads: the GIL is released while filtering; an Equaliser serves one call at a time, separate
ones run in parallel.

Examples:
  import shelving_eq, soundfile
  x, rate = soundfile.read("in.wav", dtype="float32")
  soundfile.write("out.wav", shelving_eq.process(x, rate, low_gain=-6, high_gain=4), rate,
                  subtype="FLOAT")

  eq = shelving_eq.Equaliser(48000, channels=2, high_gain=6)
  for block in soundfile.blocks("long.flac", blocksize=65536, dtype="int16", always_2d=True):
      out.write(eq.process(block))

  shelving_eq.Equaliser(44100).response([100, 1000, 10000])   # dB

See also: shelving-eq(1), docs/python.md (a folder of files on Dask distributed).
"""

from ._shelving_eq import Equaliser

__all__ = ["Equaliser", "process"]
__version__ = "1.0.0"


def process(x, rate, **parameters):
    """process(x, rate, *, low_freq=500.0, low_gain=-10.0, high_freq=4000.0, high_gain=2.0)

    Filters one whole array x, shaped (frames,) or (frames, channels), at the sample rate in Hz,
    and returns a new array of the same shape and dtype: Equaliser(rate, channels, **parameters)
    .process(x) with the channel count taken from x. The bits and the errors are
    Equaliser.process's; an unknown parameter is a TypeError naming the four.
    """
    unknown = sorted(set(parameters) - {"low_freq", "low_gain", "high_freq", "high_gain"})
    if unknown:
        raise TypeError(
            f"process() got unknown parameter {', '.join(unknown)}; "
            "it takes low_freq, low_gain, high_freq and high_gain"
        )
    shape = getattr(x, "shape", None)
    if shape is None:
        import numpy

        x = numpy.asarray(x)
        shape = x.shape
    channels = shape[1] if len(shape) == 2 else 1
    return Equaliser(rate, channels, **parameters).process(x)
