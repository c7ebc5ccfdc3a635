/*
 * Reports what the module says about itself, as text or as JSON. The interface tables are printed
 * as the module gives them, while the parameters' defaults and ranges are found by experiment:
 * probe_parameters makes an instance at the given rate and sees which values it settles on. Both
 * forms of output use that same probe and the same name tables, and differ in layout and in how a
 * function's token is shown.
 */
#include <cmath>
#include <cstdio>
#include <map>

#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/commands/json.h"

namespace shelving_eq_tool {

namespace {

// A value the table lacks is shown with its number, as "? (9)", so the listing goes on instead of
// failing.
std::string name_of(const std::map<uint32_t, const char*>& names, uint32_t value) {
  auto found = names.find(value);
  return found != names.end() ? std::string(found->second) : "? (" + std::to_string(value) + ")";
}

const std::map<uint32_t, const char*> kTypes = {
    {kEntryFunction, "function"}, {kEntryAttribute, "attribute"}, {kEntryPreference, "preference"}};
const std::map<uint32_t, const char*> kKinds = {
    {kValueNone, "none"}, {kValueInteger, "integer"}, {kValueFloat, "float"}, {kValueText, "text"}};

// Narrows to a signed 32-bit number, so 0xFFFFFFFF reads as -1. Callers keep function entries away
// from it: their token is an address, which would lose its upper half on a 64-bit machine.
int32_t token_number(const InterfaceEntry& entry) {
  return static_cast<int32_t>(static_cast<intptr_t>(entry.token));
}

// The name points at the interface entry's own string and is not a copy, so it must not be used
// after that string is gone.
struct ParameterInfo {
  const char* name;
  int32_t token;
  std::string unit;
  float initial, lower, upper;
};

// Parameters: float attributes that also have a preference of the same name, read on a new
// instance; the ranges found by setting +inf and -inf.
std::vector<ParameterInfo> probe_parameters(const Module& module, int32_t rate_hz) {
  Driver driver(module, rate_hz);
  FilterInstance probe(driver);
  std::vector<ParameterInfo> found;
  for (const InterfaceEntry& entry : module.interface_entries(kSampleServicesInterfaceName)) {
    if (entry.type != kEntryAttribute || entry.subtype != kValueFloat || entry.name == nullptr)
      continue;
    if (module.find_entry(kSampleServicesInterfaceName, entry.name, kEntryPreference) == nullptr)
      continue;
    // Null for a parameter the tool has no option for; it is still listed, with an empty unit.
    const Parameter* known = parameter_named(entry.name);
    ParameterInfo info{entry.name, token_number(entry), known ? known->unit : "", 0, 0, 0};
    // The default is read before anything is set. Each set returns the value the instance settled
    // on: with limits of -12 and 12, +inf would give 12 and -inf would give -12.
    info.initial = probe.get(entry.name);
    info.upper = probe.set(entry.name, INFINITY);
    info.lower = probe.set(entry.name, -INFINITY);
    // Put back so that the next parameter is probed with the others at their defaults.
    probe.set(entry.name, info.initial);
    found.push_back(info);
  }
  return found;
}

void print_json(const Module& module, int32_t rate_hz, std::ostream& out) {
  out << "{\n  \"module\": " << json_string(module.path())
      << ",\n  \"provider\": {\"name\": " << json_string(module.provider_name())
      << ", \"version\": " << module.provider_version() << "},\n  \"interfaces\": [";
  const std::vector<std::string> names = module.interface_names();
  for (size_t i = 0; i < names.size(); ++i) {
    // The comma goes before each element but the first, so a list of any length, even an empty
    // one, stays valid JSON.
    out << (i ? "," : "") << "\n    {\"name\": " << json_string(names[i]) << ", \"entries\": [";
    const std::vector<InterfaceEntry> entries = module.interface_entries(names[i]);
    for (size_t e = 0; e < entries.size(); ++e) {
      const InterfaceEntry& entry = entries[e];
      out << (e ? "," : "") << "\n      {\"type\": " << json_string(name_of(kTypes, entry.type))
          << ", \"name\": " << (entry.name ? json_string(entry.name) : "null") << ", \"token\": ";
      if (entry.type == kEntryFunction)
        out << "null";  // an address, different in every run
      else
        out << token_number(entry);
      out << ", \"kind\": " << json_string(name_of(kKinds, entry.subtype)) << "}";
    }
    out << "\n    ]}";
  }
  out << "\n  ],\n  \"rate_hz\": " << rate_hz << ",\n  \"parameters\": [";
  const std::vector<ParameterInfo> parameters = probe_parameters(module, rate_hz);
  for (size_t i = 0; i < parameters.size(); ++i) {
    const ParameterInfo& p = parameters[i];
    out << (i ? "," : "") << "\n    {\"name\": " << json_string(p.name)
        << ", \"token\": " << p.token << ", \"unit\": " << json_string(p.unit)
        << ", \"default\": " << json_number(p.initial) << ", \"min\": " << json_number(p.lower)
        << ", \"max\": " << json_number(p.upper) << "}";
  }
  out << "\n  ]\n}\n";
}

}  // namespace

void run_version(const Module& module, std::ostream& out) {
  const uintptr_t version = module.provider_version();
  char number[32];
  // The low byte is the minor number and the rest the major: 0x100 gives 1.0, and 0x20A gives
  // 2.10.
  std::snprintf(number, sizeof number, "%u.%u (0x%x)", static_cast<unsigned>(version >> 8),
                static_cast<unsigned>(version & 0xFF), static_cast<unsigned>(version));
  out << "shelving-eq " << SHELVING_EQ_VERSION << "\nmodule: " << module.provider_name()
      << ", version " << number << ", " << module.path() << "\n";
}

void run_info(const Module& module, int32_t rate_hz, bool json, std::ostream& out) {
  if (json) {
    print_json(module, rate_hz, out);
    return;
  }
  out << "Module:   " << module.path() << "\n";
  // std::hex stays set on the stream; without std::dec the entry counts and the rate below would
  // print in hexadecimal.
  out << "Provider: " << module.provider_name() << ", version 0x" << std::hex
      << module.provider_version() << std::dec << "\n";
  for (const std::string& interface_name : module.interface_names()) {
    const std::vector<InterfaceEntry> entries = module.interface_entries(interface_name);
    out << "\nInterface \"" << interface_name << "\" (" << entries.size() << " entries)\n";
    // Spaced by hand to the row pattern below (11, 31 and 19 characters, a space after each), so
    // the two must change together.
    out << "  type        name                            token               value\n";
    for (const InterfaceEntry& entry : entries) {
      char token[32];
      if (entry.type == kEntryFunction)
        std::snprintf(token, sizeof token, "%#zx", static_cast<size_t>(entry.token));
      else
        std::snprintf(token, sizeof token, "%d", token_number(entry));
      char line[160];
      std::snprintf(line, sizeof line, "  %-11s %-31s %-19s %s\n",
                    name_of(kTypes, entry.type).c_str(), entry.name ? entry.name : "(null)", token,
                    name_of(kKinds, entry.subtype).c_str());
      out << line;
    }
  }
  out << "\nParameters at " << rate_hz
      << " Hz (defaults read on a new instance; ranges found by setting +inf and -inf)\n";
  out << "  name                   token  default     range\n";
  for (const ParameterInfo& p : probe_parameters(module, rate_hz)) {
    // The unit carries its own leading space, so a parameter without one leaves no stray blank.
    // The default is joined to it before formatting, so that the column's padding covers both.
    const std::string unit = p.unit.empty() ? "" : " " + p.unit;
    char line[160];
    std::snprintf(line, sizeof line, "  %-22s %-6d %-11s %g .. %g%s\n", p.name, p.token,
                  (format_number("%g", p.initial) + unit).c_str(), static_cast<double>(p.lower),
                  static_cast<double>(p.upper), unit.c_str());
    out << line;
  }
}

}  // namespace shelving_eq_tool
