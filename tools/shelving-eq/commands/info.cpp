#include <cmath>
#include <cstdio>
#include <map>

#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"

namespace shelving_eq_tool {

void run_info(const Module& module, int32_t rate_hz, std::ostream& out) {
  out << "Module:   " << module.path() << "\n";
  out << "Provider: " << module.provider_name() << ", version 0x" << std::hex
      << module.provider_version() << std::dec << "\n";

  static const std::map<uint32_t, const char*> kTypes = {{kEntryFunction, "function"},
                                                         {kEntryAttribute, "attribute"},
                                                         {kEntryPreference, "preference"}};
  static const std::map<uint32_t, const char*> kKinds = {{kValueNone, "none"},
                                                         {kValueInteger, "integer"},
                                                         {kValueFloat, "float"},
                                                         {kValueText, "text"}};
  auto name_of = [](const std::map<uint32_t, const char*>& names, uint32_t value) {
    auto found = names.find(value);
    return found != names.end() ? std::string(found->second) : "? (" + std::to_string(value) + ")";
  };

  for (const std::string& interface_name : module.interface_names()) {
    const std::vector<InterfaceEntry> entries = module.interface_entries(interface_name);
    out << "\nInterface \"" << interface_name << "\" (" << entries.size() << " entries)\n";
    out << "  type        name                            token               value\n";
    for (const InterfaceEntry& entry : entries) {
      char token[32];
      if (entry.type == kEntryFunction)
        std::snprintf(token, sizeof token, "%#zx", static_cast<size_t>(entry.token));
      else
        std::snprintf(token, sizeof token, "%d",
                      static_cast<int32_t>(static_cast<intptr_t>(entry.token)));
      char line[160];
      std::snprintf(line, sizeof line, "  %-11s %-31s %-19s %s\n",
                    name_of(kTypes, entry.type).c_str(), entry.name ? entry.name : "(null)", token,
                    name_of(kKinds, entry.subtype).c_str());
      out << line;
    }
  }

  // Parameters: float attributes that also have a preference of the same name.
  Driver driver(module, rate_hz);
  Instance probe(driver);
  out << "\nParameters at " << rate_hz
      << " Hz (defaults read on a new instance; ranges found by setting +inf and -inf)\n";
  out << "  name                   token  default     range\n";
  for (const InterfaceEntry& entry : module.interface_entries(kSampleInterface)) {
    if (entry.type != kEntryAttribute || entry.subtype != kValueFloat || entry.name == nullptr)
      continue;
    if (module.find_entry(kSampleInterface, entry.name, kEntryPreference) == nullptr) continue;
    const Parameter* known = parameter_named(entry.name);
    const std::string unit = known ? std::string(" ") + known->unit : "";
    const float initial = probe.get(entry.name);
    const float upper = probe.set(entry.name, INFINITY);
    const float lower = probe.set(entry.name, -INFINITY);
    probe.set(entry.name, initial);
    char line[160];
    std::snprintf(line, sizeof line, "  %-22s %-6d %-11s %g .. %g%s\n", entry.name,
                  static_cast<int32_t>(static_cast<intptr_t>(entry.token)),
                  (format_number("%g", initial) + unit).c_str(), static_cast<double>(lower),
                  static_cast<double>(upper), unit.c_str());
    out << line;
  }
}

}  // namespace shelving_eq_tool
