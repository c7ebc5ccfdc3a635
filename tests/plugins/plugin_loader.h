// The built plug-ins, loaded as a host loads them, and run one block at a time.
#pragma once

#include <dlfcn.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>

#include <string>
#include <vector>

#include "module_reference.h"

// Opens a plug-in library and drives an LV2 plug-in from it, block by block. LoadedLibrary owns
// the dlopen handle and closes it on destruction, so it must outlive each descriptor and runner
// taken from it. lv2_plugin picks a descriptor by URI; Lv2Runner then instantiates it, connects
// the control ports and activates it. Its run method connects the audio ports afresh for each
// block, and ok() must hold before that.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  template <typename F>
  F symbol(const char* name) const {
    // A library that did not load yields null for any name, as dlsym does for a missing one, so
    // callers need one check only.
    return handle_ == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle_, name));
  }
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

inline const LV2_Descriptor* lv2_plugin(const LoadedLibrary& library, const std::string& uri) {
  auto entry = library.symbol<LV2_Descriptor_Function>("lv2_descriptor");
  // A null descriptor ends the enumeration. If the entry symbol is missing, the loop body is
  // skipped and the result is null as well.
  for (uint32_t i = 0; entry != nullptr && entry(i) != nullptr; ++i) {
    if (uri == entry(i)->URI) return entry(i);
  }
  return nullptr;
}

// One LV2 instance with its control values and deinterleaved buffers, as a host keeps them.
class Lv2Runner {
 public:
  Lv2Runner(const LV2_Descriptor* descriptor, double rate, int channels)
      : descriptor_(descriptor), channels_(channels) {
    // The feature list is null-terminated; holding just the terminator, it offers the plug-in no
    // features.
    const LV2_Feature* const features[] = {nullptr};
    handle_ = descriptor_->instantiate(descriptor_, rate, "", features);
    if (handle_ == nullptr) return;
    // The ports keep pointing into controls_, so set() reaches the next run without connecting
    // again.
    for (uint32_t i = 0; i < 4; ++i) descriptor_->connect_port(handle_, i, &controls_[i]);
    descriptor_->activate(handle_);
  }
  ~Lv2Runner() {
    if (handle_ != nullptr) descriptor_->cleanup(handle_);
  }
  // A copy would share the plug-in handle, and its ports would still point at the first object's
  // controls.
  Lv2Runner(const Lv2Runner&) = delete;
  Lv2Runner& operator=(const Lv2Runner&) = delete;

  bool ok() const { return handle_ != nullptr; }
  void set(const Controls& c) {
    controls_[0] = c.low_freq;
    controls_[1] = c.low_gain;
    controls_[2] = c.high_freq;
    controls_[3] = c.high_gain;
  }
  void activate() { descriptor_->activate(handle_); }

  // Runs interleaved frames through in blocks of the given sizes (cycled); in_place uses one
  // buffer per channel for input and output.
  std::vector<float> run(const std::vector<float>& samples, const std::vector<uint32_t>& blocks,
                         bool in_place = false) {
    const size_t frames = samples.size() / static_cast<size_t>(channels_);
    std::vector<std::vector<float>> in(2, std::vector<float>(frames));
    std::vector<std::vector<float>> out(2, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels_; ++c) {
        in[static_cast<size_t>(c)][i] =
            samples[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
      }
    }
    auto& dest = in_place ? in : out;
    size_t done = 0;
    // Zero-length blocks run too; blocks must hold a non-zero size.
    for (size_t b = 0; done < frames; ++b) {
      // The last block is cut to what is left: 1000 frames with blocks {0, 333} run as 0, 333, 0,
      // 333, 0, 333, 0, 1.
      const uint32_t n =
          static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], frames - done));
      for (int c = 0; c < channels_; ++c) {
        const auto cc = static_cast<size_t>(c);
        // Audio ports follow the four controls, inputs first: mono has input 4 and output 5,
        // stereo inputs 4 and 5 and outputs 6 and 7.
        descriptor_->connect_port(handle_, 4 + static_cast<uint32_t>(c), in[cc].data() + done);
        descriptor_->connect_port(handle_, 4 + static_cast<uint32_t>(channels_ + c),
                                  dest[cc].data() + done);
      }
      descriptor_->run(handle_, n);
      done += n;
    }
    std::vector<float> result(samples.size());
    for (size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels_; ++c) {
        result[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)] =
            dest[static_cast<size_t>(c)][i];
      }
    }
    return result;
  }

 private:
  const LV2_Descriptor* descriptor_;
  int channels_;
  LV2_Handle handle_ = nullptr;
  float controls_[4] = {kDefaultLowFreqHz, kDefaultLowGainDb, kDefaultHighFreqHz,
                        kDefaultHighGainDb};
};
