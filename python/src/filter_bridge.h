// The Python package's only door into the filter: the plug-ins' instances (design and clamping as
// they apply them), their float <-> mix word mapping, the tool's 16-bit and 32-bit integer paths,
// and filter_span. The binding (module.cpp) sees none of the module's or the plug-ins' names, so a
// rename there is fixed here alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shelving_eq_python {

constexpr uint32_t kParameterCount = 4;  // LowFreq, LowGain, HighFreq, HighGain, in token order

// The module's defaults and the ends of its ranges, from its parameter table.
float parameter_default(uint32_t token);
bool parameter_is_frequency(uint32_t token);
const char* parameter_name(uint32_t token);
float min_freq_hz();
float min_gain_db();
float max_gain_db();

// One filter of one or two channels (a channel pair is one stereo instance, as the tool pairs
// them): the plug-ins' instance, designed at rate with the module's defaults applied and clamped.
struct Stage;
// Null for a rate the plug-ins refuse (not a positive finite float) or when memory runs out.
Stage* open_stage(double rate, bool stereo);
void close_stage(Stage* stage);
void reset_stage(Stage* stage);
// The four values as a plug-in's controls: clamped at the stage's rate, both shelves redesigned
// when any differs from the last applied.
void apply_parameters(Stage* stage, const float values[kParameterCount]);
// What the module uses for a parameter after apply_parameters: the clamped value.
float applied_parameter(const Stage* stage, uint32_t token);

enum class SampleType { kFloat64, kFloat32, kInt32, kInt16 };

// Filters frames of one or two channels (as the stage), read at in with strides in elements
// (frame_stride between frames, channel_stride from the left to the right channel) and written
// the same way at out, converting each sample as its type says:
//   float32, float64: the plug-ins' mapping (x * 2^23 rounded to nearest even, saturated, NaN 0;
//     back as the float word * 2^-23, widened for float64);
//   int16: the tool's 16-bit path (the sample times 256; back rounded half up, clipped);
//   int32: the tool's 32-bit path (shifted down by 8; back clipped to 24 bits, shifted up).
// Blocks of any length give the bits of one call. Takes no lock and needs no interpreter.
void filter_frames(Stage* stage, SampleType type, const void* in, ptrdiff_t in_frame_stride,
                   ptrdiff_t in_channel_stride, void* out, ptrdiff_t out_frame_stride,
                   ptrdiff_t out_channel_stride, size_t frames);

// The impulse response of a mono stage at the given parameters, as the tool's `response`
// measures it: a word of 2^22, then silence until 8192 zero words in a row (or 2^21 words),
// normalised to a unit impulse. Returns the length (at most capacity written to response).
size_t impulse_response(double rate, const float values[kParameterCount], double* response,
                        size_t capacity);
constexpr size_t kMaxImpulseWords = size_t{1} << 21;

}  // namespace shelving_eq_python
