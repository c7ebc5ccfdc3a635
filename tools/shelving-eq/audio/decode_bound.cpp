#include "tools/shelving-eq/audio/decode_bound.h"

#include <algorithm>

namespace shelving_eq_tool {

namespace {

struct SamplesPerByte {
  int64_t samples;
  int64_t bytes;
};

// Upper bounds, headers counted as audio: a block of IMA or MS ADPCM holds fewer than 2 samples
// a byte, GSM 6.10 160 in 33 bytes; the codecs whose frames can say "silence for a while" in a
// few bytes (FLAC, ALAC, Vorbis, Opus, MPEG) get a bound far above any real stream's.
SamplesPerByte samples_per_byte(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG)
    return {65536, 1};  // their subtypes name what they decode to
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_DPCM_8: return {1, 1};
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_DPCM_16: return {1, 2};
    case SF_FORMAT_PCM_24: return {1, 3};
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return {1, 4};
    case SF_FORMAT_DOUBLE: return {1, 8};
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_40:
    case SF_FORMAT_NMS_ADPCM_32: return {2, 1};
    case SF_FORMAT_G723_24:
    case SF_FORMAT_NMS_ADPCM_24: return {3, 1};
    case SF_FORMAT_NMS_ADPCM_16: return {4, 1};
    case SF_FORMAT_GSM610: return {5, 1};
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_DWVW_N: return {8, 1};
    default: return {65536, 1};
  }
}

}  // namespace

int64_t most_frames_in(int64_t bytes, int format, int channels) {
  const SamplesPerByte rate = samples_per_byte(format);
  const int64_t limit = INT64_MAX / 2 / rate.samples;
  const int64_t samples = std::min(std::max<int64_t>(bytes, 0), limit) * rate.samples / rate.bytes;
  // A decoder's last block may be padded out past the bytes that hold it.
  constexpr int64_t kLastBlockFrames = 1 << 16;
  return samples / std::max(channels, 1) + kLastBlockFrames;
}

}  // namespace shelving_eq_tool
