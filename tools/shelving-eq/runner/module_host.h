// The tool's side of the stand-in host: loads the module, finds its entries by name as a host
// does, and wraps the provider, a driver and a filter instance in owning objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/contract.h"
#include "standin_host/module_entries.h"
#include "standin_host/zax_host.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

// The host's scratch limit: the module cuts any longer span to this many words.
inline constexpr size_t kMaxBlockWords = kScratchWords;
inline constexpr size_t kDefaultBlockWords = 2048;

// The loaded and started provider. One per process: the stand-in's broker is process-wide.
class Module {
 public:
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return path_; }
  const ModuleEntries& functions() const { return functions_; }

  std::string provider_name() const;
  uintptr_t provider_version() const;
  std::vector<std::string> interface_names() const;
  std::vector<InterfaceEntry> interface_entries(const std::string& interface_name) const;
  // An entry of a registered interface by name and type, or null.
  const InterfaceEntry* find_entry(const char* interface_name, const char* name,
                                   uint32_t type) const;
  // The token of a sample-services attribute or preference, found by name.
  uint32_t parameter_token(const char* name, uint32_t type) const;
  // The module's error text, or "" when it has none.
  std::string last_error() const;

 private:
  std::string path_;
  HostWord provider_ = 0;
  ModuleEntries functions_{};
  bool started_ = false;
};

// One of the host's output drivers, at a rate, with the module's filter driver opened on it.
class Driver {
 public:
  Driver(const Module& module, int32_t rate_hz);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const Module& module() const { return module_; }
  DriverState* state() const { return state_; }
  int32_t rate_hz() const { return rate_hz_; }

 private:
  const Module& module_;
  HostWord output_driver_;
  int32_t rate_hz_;
  DriverState* state_ = nullptr;
};

// One filter instance: the module's filter on one of the host's samples.
class FilterInstance {
 public:
  explicit FilterInstance(const Driver& driver);
  ~FilterInstance();
  FilterInstance(const FilterInstance&) = delete;
  FilterInstance& operator=(const FilterInstance&) = delete;

  // Reads a parameter through its attribute entry.
  float get(const char* name) const;
  // Sets a parameter through its preference entry and returns what the module stored.
  float set(const char* name, float value);

  // One mixing step as a host makes it: the module merges the source's next frames through the
  // mixer's merge and adds the filtered words into build[0, words). Returns the words added.
  size_t process(HostWord source, const MixerRecord* mixer, int32_t* build, size_t words,
                 bool stereo);
  // The same through the stand-in's PCM16 merge.
  size_t process(ZaxPcmSource& source, int32_t* build, size_t words, bool stereo) {
    return process(reinterpret_cast<HostWord>(&source), zax_mixer_record(), build, words, stereo);
  }

 private:
  const Module& module_;
  SampleState* state_ = nullptr;
};

}  // namespace shelving_eq_tool
