// The extension module _shelving_eq: the Equaliser over numpy arrays. Everything that touches the
// filter goes through filter_bridge.h; here are the shapes, dtypes, errors and the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "python/src/filter_bridge.h"
#include "tools/shelving-eq/analysis/response_db.h"

namespace py = pybind11;
using namespace shelving_eq_python;

namespace {

constexpr const char* kDtypes = "float64, float32, int32 or int16 (as soundfile reads them)";

// Stage is an incomplete type here, so a plain delete could not destroy it; close_stage frees both
// the wrapper and its instance.
struct StageDeleter {
  void operator()(Stage* stage) const { close_stage(stage); }
};
using StagePtr = std::unique_ptr<Stage, StageDeleter>;

std::string shape_text(const py::array& x) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < x.ndim(); ++d) {
    text += std::to_string(x.shape(d));
    // Follows Python's way of writing tuples: one dimension gives (5,), two give (5, 2), and none
    // gives ().
    text += x.ndim() == 1 ? "," : d + 1 < x.ndim() ? ", " : "";
  }
  return text + ")";
}

// The sample type of an array, or a TypeError naming the dtypes that work.
SampleType sample_type_of(const py::array& x) {
  const py::dtype dtype = x.dtype();
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  const bool native = dtype.attr("isnative").cast<bool>();
  // Matching by kind and size accepts a 4-byte signed integer whether numpy calls it C int or
  // long. Unsigned, 8-byte integer and byte-swapped arrays fall through to the error.
  if (native && kind == 'f' && size == 8) return SampleType::kFloat64;
  if (native && kind == 'f' && size == 4) return SampleType::kFloat32;
  if (native && kind == 'i' && size == 4) return SampleType::kInt32;
  if (native && kind == 'i' && size == 2) return SampleType::kInt16;
  throw py::type_error("x has dtype " + py::str(py::handle(dtype)).cast<std::string>() +
                       (native ? "" : " (not in the machine's byte order)") +
                       "; the equaliser takes " + kDtypes +
                       ": convert with x.astype(numpy.float32), or read with "
                       "soundfile.read(..., dtype='float32')");
}

double checked_rate(double rate) {
  // Tested as the float the filter will use: 1e-50 is positive as a double but narrows to 0, and
  // 1e39 narrows to infinity, so both are refused. The negated comparison also catches NaN. The
  // double itself is returned unchanged.
  const auto as_float = static_cast<float>(rate);
  if (!(as_float > 0.0f) || !std::isfinite(as_float)) {
    throw py::value_error("rate " + py::repr(py::float_(rate)).cast<std::string>() +
                          " Hz cannot be used: give a positive finite sample rate in Hz, "
                          "e.g. 44100 or 48000");
  }
  return rate;
}

// Spreads the channels over stages: stage i filters channels 2i and 2i + 1, and an odd last
// channel has a mono stage. All stages get the same rate and parameters, so stage 0 can answer for
// the clamped values. Methods that touch the stages after construction release the GIL first and
// then take lock_; on the way out the lock is dropped before the GIL is taken again, so no thread
// holds the lock while waiting for the GIL.
class Equaliser {
 public:
  Equaliser(double rate, py::ssize_t channels, float low_freq, float low_gain, float high_freq,
            float high_gain)
      : rate_(checked_rate(rate)), channels_(channels) {
    // At least one channel means at least one stage, which read_back and set_parameter rely on
    // when they use stages_[0].
    if (channels < 1) {
      throw py::value_error("channels " + std::to_string(channels) +
                            " cannot be used: give 1 or more (2 for stereo)");
    }
    values_[0] = low_freq;
    values_[1] = low_gain;
    values_[2] = high_freq;
    values_[3] = high_gain;
    // Channels in pairs through stereo stages, a lone last one through a mono stage: each
    // channel comes out as a mono run of it alone would, as the tool pairs them.
    for (py::ssize_t first = 0; first < channels; first += 2) {
      // Stereo when a second channel exists: 3 channels give a stereo stage for 0 and 1, then a
      // mono one for 2.
      Stage* stage = open_stage(rate_, first + 1 < channels);
      // The rate has already passed checked_rate, so null is reported as a lack of memory.
      if (stage == nullptr) throw std::bad_alloc();
      stages_.emplace_back(stage);
      apply_parameters(stage, values_);
    }
    read_back();
  }

  double rate() const { return rate_; }
  py::ssize_t channels() const { return channels_; }

  // Returns the clamped value, which may differ from the one last set.
  float parameter(uint32_t token) const { return clamped_[token]; }

  // values_ and clamped_ change only with the GIL held, so that readers need no lock; the stages
  // only under the lock, beside no call.
  void set_parameter(uint32_t token, float value) {
    values_[token] = value;
    float values[kParameterCount];
    // Copied while the GIL is held, because another thread may change values_ as soon as it is
    // released.
    std::copy(values_, values_ + kParameterCount, values);
    float clamped[kParameterCount];
    {
      // Released before waiting for the lock: a process call in another thread can hold it for a
      // long time, and waiting with the GIL would stall the whole interpreter.
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> hold(lock_);
      // Each stage takes all four values, not just the changed one, so the channels stay filtered
      // alike.
      for (auto& stage : stages_) apply_parameters(stage.get(), values);
      for (uint32_t t = 0; t < kParameterCount; ++t)
        clamped[t] = applied_parameter(stages_[0].get(), t);
    }
    // The block above has ended, so the GIL is held again, as a write to clamped_ requires.
    std::copy(clamped, clamped + kParameterCount, clamped_);
  }

  void reset() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& stage : stages_) reset_stage(stage.get());
  }

  py::array process(const py::object& input) {
    // An array is used as it is; anything else goes through numpy.asarray, so a list of Python
    // floats is filtered as float64.
    py::array x = py::isinstance<py::array>(input)
                      ? input.cast<py::array>()
                      : py::module_::import("numpy").attr("asarray")(input).cast<py::array>();
    const SampleType type = sample_type_of(x);
    // One dimension is accepted only by a one-channel equaliser; otherwise the array must have
    // two, the second equal to the channel count. A zero-dimensional array fails as well.
    if (x.ndim() == 1 ? channels_ != 1 : x.ndim() != 2 || x.shape(1) != channels_) {
      const std::string want = channels_ == 1 ? "(frames,) or (frames, 1)"
                                              : "(frames, " + std::to_string(channels_) + ")";
      throw py::value_error("x has shape " + shape_text(x) + "; an equaliser of " +
                            std::to_string(channels_) + " channel" + (channels_ == 1 ? "" : "s") +
                            " takes " + want + ", frames first as soundfile reads them");
    }
    const auto item = static_cast<py::ssize_t>(x.itemsize());
    // A view whose strides are no whole number of samples is copied once into C order.
    for (py::ssize_t d = 0; d < x.ndim(); ++d) {
      // numpy strides are in bytes while filter_frames takes elements. An int16 field in a packed
      // 3-byte record has stride 3, which no element count can express.
      if (x.strides(d) % item != 0) {
        x = py::module_::import("numpy").attr("ascontiguousarray")(x).cast<py::array>();
        break;
      }
    }
    const auto frames = static_cast<size_t>(x.shape(0));
    std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    py::array out(x.dtype(), shape);
    // Signed division, so a reversed float32 view with stride -4 gives -1 and is read backwards
    // without a copy.
    const ptrdiff_t in_frame = x.strides(0) / item;
    const ptrdiff_t in_channel = x.ndim() == 2 ? x.strides(1) / item : 0;
    // The output is a fresh C-order array: channels lie side by side and a frame spans all of
    // them.
    const ptrdiff_t out_frame = x.ndim() == 2 ? channels_ : 1;
    // Byte pointers, since the sample type is known only at run time; offsets below are therefore
    // multiplied by item. They are fetched before the GIL is released, and x and out keep the
    // memory alive meanwhile.
    const auto* in_base = static_cast<const char*>(x.data());
    auto* out_base = static_cast<char*>(out.mutable_data());
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> hold(lock_);
      for (size_t pair = 0; pair < stages_.size(); ++pair) {
        const auto first = static_cast<ptrdiff_t>(2 * pair);
        // For the second stage of a C-order float32 array with 3 channels, first is 2 and both
        // sides start 8 bytes in. That stage is mono, so it ignores the channel strides and writes
        // only its own column.
        filter_frames(stages_[pair].get(), type, in_base + first * in_channel * item, in_frame,
                      in_channel, out_base + first * item, out_frame, 1, frames);
      }
    }
    return out;
  }

  py::array_t<double> response(const py::object& frequencies) const {
    auto freqs = py::module_::import("numpy")
                     .attr("asarray")(frequencies, py::dtype::of<double>())
                     .cast<py::array_t<double>>();
    const auto count = static_cast<size_t>(freqs.size());
    const double* f = freqs.data();
    for (size_t i = 0; i < count; ++i) {
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(f[i] >= 0.0 && f[i] <= rate_ / 2)) {
        throw py::value_error("frequency " + py::repr(py::float_(f[i])).cast<std::string>() +
                              " cannot be measured: give frequencies in Hz from 0 to half the "
                              "rate (" +
                              py::repr(py::float_(rate_ / 2)).cast<std::string>() + ")");
      }
    }
    std::vector<py::ssize_t> shape(freqs.shape(), freqs.shape() + freqs.ndim());
    py::array_t<double> db(shape);
    double* out = db.mutable_data();
    float values[kParameterCount];
    // The values as given are enough: impulse_response clamps them at the same rate through
    // apply_parameters. The copy is taken before the GIL is released.
    std::copy(values_, values_ + kParameterCount, values);
    {
      // No lock is needed: the measurement runs on a stage of its own and reads only the local
      // copy and rate_, which does not change after construction.
      py::gil_scoped_release release;
      // Sized for the longest possible response, 2^21 doubles or 16 MiB, because the length is
      // known only after the run.
      std::vector<double> impulse(kMaxImpulseWords);
      // The response is written before resize runs, since its argument is evaluated first; resize
      // then only shortens the vector to the returned length.
      impulse.resize(impulse_response(rate_, values, impulse.data(), impulse.size()));
      for (size_t i = 0; i < count; ++i)
        out[i] = shelving_eq_tool::response_db(impulse, f[i], rate_);
    }
    return db;
  }

  // Shows the clamped parameters: a low_freq of 5 appears as 20.0. Floats are widened to double
  // for printing, so 0.1 appears as 0.10000000149011612.
  std::string repr() const {
    auto text = "Equaliser(rate=" + py::repr(py::float_(rate_)).cast<std::string>() +
                ", channels=" + std::to_string(channels_);
    for (uint32_t token = 0; token < kParameterCount; ++token) {
      text += ", ";
      text += kAttributeNames[token];
      text += "=" + py::repr(py::float_(parameter(token))).cast<std::string>();
    }
    return text + ")";
  }

  // In token order, like values_ and kParameterDocs: the index ties an attribute to its parameter,
  // so the three must be reordered together.
  static constexpr const char* kAttributeNames[kParameterCount] = {"low_freq", "low_gain",
                                                                   "high_freq", "high_gain"};

 private:
  // Called only from the constructor, when no other thread can reach the object, so it takes no
  // lock.
  void read_back() {
    for (uint32_t token = 0; token < kParameterCount; ++token)
      clamped_[token] = applied_parameter(stages_[0].get(), token);
  }

  // Kept as the caller's double; response uses it for the half-rate limit and for the measurement.
  double rate_;
  py::ssize_t channels_;
  float values_[kParameterCount];   // as given, before clamping
  float clamped_[kParameterCount];  // what the module uses
  std::vector<StagePtr> stages_;
  mutable std::mutex lock_;  // one call at a time on the histories
};

const char* const kParameterDocs[kParameterCount] = {
    "Low-shelf corner in Hz, 20 Hz to half the rate (default 500). Reads back the value the "
    "module uses: clamped to that range, NaN to 20. A change takes effect from the next call.",
    "Low-shelf gain in dB, -20 to +20 (default -10). Reads back the clamped value (NaN: -20). A "
    "change takes effect from the next call.",
    "High-shelf corner in Hz, 20 Hz to half the rate (default 4000). Reads back the value the "
    "module uses: clamped to that range, NaN to 20. A change takes effect from the next call.",
    "High-shelf gain in dB, -20 to +20 (default +2). Reads back the clamped value (NaN: -20). A "
    "change takes effect from the next call.",
};

}  // namespace

PYBIND11_MODULE(_shelving_eq, m) {
  m.doc() = "The filter itself; see the shelving_eq package for its documentation.";
  py::class_<Equaliser> eq(
      m, "Equaliser",
      R"(Equaliser(rate, channels=1, *, low_freq=500.0, low_gain=-10.0, high_freq=4000.0, high_gain=2.0)

The module's two-band shelving equaliser (a low shelf, then a high shelf) at a
sample rate, for arrays of `channels` channels, shaped (frames,) or
(frames, channels) as soundfile reads them. Each instance keeps the filter's
history of every channel from one process() call to the next, so blocks of any
length give the bits of one call over the whole signal; reset() clears it.

rate       sample rate in Hz: a positive finite number (ValueError otherwise)
channels   1 or more; channels go in pairs through stereo instances of the
           filter and a lone last one through a mono instance, and every
           channel comes out as a mono run of it alone would, bit for bit
low_freq, low_gain, high_freq, high_gain
           the four parameters (see their attributes); unset ones keep the
           module's defaults: 500 Hz -10 dB, 4000 Hz +2 dB

One Equaliser serves one call at a time (calls from several threads wait
for each other); separate Equalisers filter in parallel, the GIL released.)");
  // The defaults are read from the module's parameter table at import, so the signature follows
  // that table. The four parameters can be given by keyword only.
  eq.def(py::init<double, py::ssize_t, float, float, float, float>(), py::arg("rate"),
         py::arg("channels") = 1, py::kw_only(), py::arg("low_freq") = parameter_default(0),
         py::arg("low_gain") = parameter_default(1), py::arg("high_freq") = parameter_default(2),
         py::arg("high_gain") = parameter_default(3));
  eq.def_property_readonly("rate", &Equaliser::rate, "The sample rate in Hz, as given.");
  eq.def_property_readonly("channels", &Equaliser::channels, "The channel count, as given.");
  for (uint32_t token = 0; token < kParameterCount; ++token) {
    eq.def_property(
        Equaliser::kAttributeNames[token],
        [token](const Equaliser& self) { return self.parameter(token); },
        [token](Equaliser& self, float value) { self.set_parameter(token, value); },
        kParameterDocs[token]);
  }
  // Bound without a call guard for the GIL: process needs it for the numpy work at both ends and
  // releases it itself around the filtering.
  eq.def("process", &Equaliser::process, py::arg("x"),
         R"(process(x) -> numpy.ndarray

Filters x, shaped (frames,) or (frames, channels), and returns a new array of
the same shape and dtype; x is not changed. The histories carry on from the
previous call. The GIL is released while filtering.

Bits, per dtype (a sample x at full scale +-1 is the mix word x * 2^23):
  float32, float64  the LV2 and LADSPA plug-ins' mapping: x * 2^23 rounded to
                    nearest (ties to even), saturated at the 32-bit word range
                    (|x| >= 256), NaN as 0; out as the word as a float times
                    2^-23 (float64: that float, widened). float32 output equals
                    the LV2 plug-in's and `shelving-eq process` on a float WAV,
                    bit for bit; float64 the same for input a float32 holds.
  int16             the tool's 16-bit path (the host's PCM16 merge at volume
                    256): the sample times 256; out rounded half up to 16 bits
                    and clipped, equal to `shelving-eq process` on 16-bit PCM.
  int32             the tool's 32-bit path: shifted down by 8 (24 bits of it
                    reach the filter); out clipped to 24 bits, shifted up by 8.

Raises TypeError for another dtype and ValueError for a shape that does not
match the equaliser's channels.)");
  eq.def("reset", &Equaliser::reset,
         "reset()\n\nClears the histories of every channel: the next call starts a new signal. "
         "The parameters stay.");
  eq.def("response", &Equaliser::response, py::arg("frequencies"),
         R"(response(frequencies) -> numpy.ndarray

The magnitude response in dB at each frequency (Hz, 0 to half the rate; any
array shape), measured through the filter as `shelving-eq response` measures
it: an impulse of 2^22 through both stages at the current parameters, run until
its output stays zero for 8192 words, and its DFT at each frequency. The
histories of process() are not touched. ValueError for a frequency below 0,
above half the rate or NaN.)");
  eq.def("__repr__", &Equaliser::repr);
}
