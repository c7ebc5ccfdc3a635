#include "tools/shelving-eq/runner/module_host.h"

#include <cstring>

#include "shelving/float_bits.h"

namespace shelving_eq_tool {

namespace {

// Attribute and preference tokens travel sign-extended to pointer width.
int32_t token_number(uintptr_t token) { return static_cast<int32_t>(static_cast<intptr_t>(token)); }

}  // namespace

Module::Module(const std::string& path) : path_(path) {
  char message[512] = "";
  // The module clears what it uses; filling its kScratchBytes of scratch would cost a short file a
  // fault on every page, where the module touches only the first few.
  zax_alloc_set_fresh_fill(false);
  provider_ = zax_load_provider(path.c_str(), message, sizeof message);
  if (provider_ == 0) throw ToolError("cannot load the module " + path + ": " + message);
  // The destructor does not run for an object whose constructor throws, so the provider has to be
  // unloaded here. The error text is fetched while the module is still loaded.
  try {
    functions_ = find_entries(provider_);
    if (functions_.missing_name != nullptr)
      throw ToolError(std::string("the module registers no entry ") + functions_.missing_name +
                      " in \"" + functions_.missing_interface + "\"");
    if (functions_.startup() != 0) throw ToolError("the module does not start: " + last_error());
    started_ = true;
  } catch (...) {
    zax_unload_provider(provider_);
    throw;
  }
}

Module::~Module() {
  // Shutdown is an entry of the provider itself, so it has to be called before the unload.
  if (started_) functions_.shutdown();
  zax_unload_provider(provider_);
}

std::string Module::provider_name() const {
  const InterfaceEntry* entry =
      zax_find_entry(provider_, kFilterInterfaceName, kAttributeName, kEntryAttribute);
  // A module without a name attribute, or with a null name, yields an empty string instead of an
  // error.
  if (entry == nullptr) return "";
  const auto* text =
      reinterpret_cast<const char*>(functions_.query_attribute(token_number(entry->token)));
  return text != nullptr ? text : "";
}

uintptr_t Module::provider_version() const {
  const InterfaceEntry* entry =
      zax_find_entry(provider_, kFilterInterfaceName, kAttributeVersion, kEntryAttribute);
  // 0 stands for a module that registers no version attribute.
  return entry != nullptr ? functions_.query_attribute(token_number(entry->token)) : 0;
}

std::vector<std::string> Module::interface_names() const {
  std::vector<std::string> names;
  // The names are numbered from 0, and the first null ends the list.
  for (int32_t i = 0; const char* name = zax_interface_name(provider_, i); ++i)
    names.emplace_back(name);
  return names;
}

std::vector<InterfaceEntry> Module::interface_entries(const std::string& interface_name) const {
  int32_t count = 0;
  const InterfaceEntry* entries = zax_find_interface(provider_, interface_name.c_str(), &count);
  // The entries are copied, so the caller's list does not depend on the provider's table. An
  // unknown interface gives an empty list.
  return entries != nullptr ? std::vector<InterfaceEntry>(entries, entries + count)
                            : std::vector<InterfaceEntry>{};
}

const InterfaceEntry* Module::find_entry(const char* interface_name, const char* name,
                                         uint32_t type) const {
  return zax_find_entry(provider_, interface_name, name, type);
}

uint32_t Module::parameter_token(const char* name, uint32_t type) const {
  // The type is part of the lookup: the same parameter name is looked up as an attribute for
  // reading and as a preference for writing.
  const InterfaceEntry* entry = zax_find_entry(provider_, kSampleServicesInterfaceName, name, type);
  if (entry == nullptr)
    throw ToolError(std::string("the module registers no ") +
                    (type == kEntryPreference ? "preference" : "attribute") + " \"" + name + "\"");
  // Tokens are registered at pointer width, while the sample entries take the low 32 bits.
  return static_cast<uint32_t>(entry->token);
}

std::string Module::last_error() const {
  const char* text = functions_.error();
  return text != nullptr ? text : "";
}

namespace {
// Each driver gets a handle of its own, as the host's output drivers do.
HostWord g_next_output_driver = 0x0D000001;
}  // namespace

Driver::Driver(const Module& module, int32_t rate_hz)
    : module_(module), output_driver_(g_next_output_driver++), rate_hz_(rate_hz) {
  // The rate is set on the handle before the module opens its driver there, so that it is already
  // in place during the open.
  zax_set_driver_rate(output_driver_, rate_hz);
  state_ = module.functions().open_driver(output_driver_, 0, 0);
  if (state_ == nullptr) {
    // The destructor will not run after this throw, so the handle is given up here.
    zax_forget_driver(output_driver_);
    throw ToolError("the module cannot open a driver: " + module.last_error());
  }
}

Driver::~Driver() {
  // Reverse of the constructor: the module closes its driver while the host still knows the
  // handle.
  module_.functions().close_driver(state_);
  zax_forget_driver(output_driver_);
}

FilterInstance::FilterInstance(const Driver& driver) : module_(driver.module()) {
  // Nothing needs undoing when this fails, as the instance owns only this state.
  state_ = module_.functions().open_sample(driver.state(), 0);
  if (state_ == nullptr)
    throw ToolError("the module cannot open a sample: " + module_.last_error());
}

FilterInstance::~FilterInstance() { module_.functions().close_sample(state_); }

float FilterInstance::get(const char* name) const {
  const uint32_t token = module_.parameter_token(name, kEntryAttribute);
  // The attribute entry hands the value back as an integer word, which float_of turns into the
  // float.
  return float_of(module_.functions().sample_attribute(state_, token));
}

float FilterInstance::set(const char* name, float value) {
  const uint32_t token = module_.parameter_token(name, kEntryPreference);
  // The value goes in by address and the entry's outcome is not examined; reading the parameter
  // back is what shows the caller a value the module changed.
  module_.functions().set_sample_preference(state_, token, &value);
  return get(name);
}

size_t FilterInstance::process(HostWord source, const MixerRecord* mixer, int32_t* build,
                               size_t words, bool stereo) {
  // The module moves the cursor past the words it adds, with build + words as the end. A cursor
  // moved by 904 words returns 904, and one left in place returns 0, which Equaliser takes as an
  // error.
  int32_t* cursor = build;
  module_.functions().sample_process(state_, source, 0, 0, &cursor, build + words, 0, 0, 0, 0, 0, 0,
                                     mixer, stereo ? 1u : 0u);
  return static_cast<size_t>(cursor - build);
}

}  // namespace shelving_eq_tool
