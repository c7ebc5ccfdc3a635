// What the module and any host that loads it agree on by name: the provider's name and version
// attributes, the two interfaces and each entry's name, and the four parameters (token, registered
// name, short name, unit, default and bound rule). The module registers from these rows; the
// stand-in host, the tool and the plug-ins read them, so that no fact of the boundary is written
// twice. The tests keep literals of their own, so that a slip here fails them.
#pragma once

#include <cstdint>

// --- The provider
// ---------------------------------------------------------------------------------
inline constexpr char kProviderName[] = "ShelvingEQ Filter";
inline constexpr uintptr_t kProviderVersion = 0x100;
// The provider query's attribute tokens (negative, sign-extended as every token is).
inline constexpr int32_t kTokenName = -100;
inline constexpr int32_t kTokenVersion = -101;
inline constexpr char kAttributeName[] = "Name";
inline constexpr char kAttributeVersion[] = "Version";

// The longest span one processing call filters, in mix words (the scratch buffer's size): a longer
// one is cut to it.
inline constexpr uint32_t kScratchWords = 128000;
inline constexpr uint32_t kScratchBytes = kScratchWords * 4;

// --- The two interfaces and their function entries
// ------------------------------------------------
inline constexpr char kFilterInterfaceName[] = "ZAX pipeline filter";
inline constexpr char kSampleServicesInterfaceName[] = "Pipeline filter sample services";

inline constexpr char kEntryQueryAttribute[] = "PROVIDER_query_attribute";
inline constexpr char kEntryStartup[] = "FLT_startup";
inline constexpr char kEntryError[] = "FLT_error";
inline constexpr char kEntryShutdown[] = "FLT_shutdown";
inline constexpr char kEntryOpenDriver[] = "FLT_open_driver";
inline constexpr char kEntryCloseDriver[] = "FLT_close_driver";
inline constexpr char kEntryPremix[] = "FLT_premix_process";
inline constexpr char kEntryPostmix[] = "FLT_postmix_process";
inline constexpr char kEntrySetProviderPreference[] = "FLT_set_provider_preference";
inline constexpr char kEntryOpenSample[] = "FLTSMP_open_sample";
inline constexpr char kEntryCloseSample[] = "FLTSMP_close_sample";
inline constexpr char kEntrySampleProcess[] = "FLTSMP_sample_process";
inline constexpr char kEntrySampleAttribute[] = "FLTSMP_sample_attribute";
inline constexpr char kEntrySetSamplePreference[] = "FLTSMP_set_sample_preference";

// --- The parameters
// ------------------------------------------------------------------------------- Wire values: the
// host names a parameter by this number.
enum ParameterToken : uint32_t {
  kTokenLowFreq = 0,
  kTokenLowGain = 1,
  kTokenHighFreq = 2,
  kTokenHighGain = 3,
  kParameterCount = 4,
};

inline constexpr uint32_t kNoSuchToken = 0xFFFFFFFFu;

inline constexpr float kDefaultLowFreqHz = 500.0f;
inline constexpr float kDefaultLowGainDb = -10.0f;
inline constexpr float kDefaultHighFreqHz = 4000.0f;
inline constexpr float kDefaultHighGainDb = 2.0f;
inline constexpr float kMinFreqHz = 20.0f;
inline constexpr float kMinGainDb = -20.0f;
inline constexpr float kMaxGainDb = 20.0f;

inline constexpr char kNameLowFreq[] = "ShelvingEQ LowFreq";
inline constexpr char kNameLowGain[] = "ShelvingEQ LowGain";
inline constexpr char kNameHighFreq[] = "ShelvingEQ HighFreq";
inline constexpr char kNameHighGain[] = "ShelvingEQ HighGain";

enum BoundRule : uint32_t {
  kBoundFrequency,  // kMinFreqHz to half the driver's rate, in kUnitHz
  kBoundGain,       // kMinGainDb to kMaxGainDb, in kUnitDb
};

inline constexpr char kUnitHz[] = "Hz";
inline constexpr char kUnitDb[] = "dB";

struct ParameterRow {
  ParameterToken token;
  const char* name;        // of both its attribute and its preference row
  const char* short_name;  // the name without the provider's prefix: a plug-in's port
  const char* unit;        // kUnitHz or kUnitDb, as the bound rule says
  float default_value;     // stored at open as it is, not clamped
  BoundRule bound;
};

// One row per parameter, row i for token i.
// clang-format off
inline constexpr ParameterRow kParameters[kParameterCount] = {
    {kTokenLowFreq,  kNameLowFreq,  "LowFreq",  kUnitHz, kDefaultLowFreqHz,  kBoundFrequency},
    {kTokenLowGain,  kNameLowGain,  "LowGain",  kUnitDb, kDefaultLowGainDb,  kBoundGain},
    {kTokenHighFreq, kNameHighFreq, "HighFreq", kUnitHz, kDefaultHighFreqHz, kBoundFrequency},
    {kTokenHighGain, kNameHighGain, "HighGain", kUnitDb, kDefaultHighGainDb, kBoundGain},
};
// clang-format on

static_assert(
    [] {
      for (uint32_t i = 0; i < kParameterCount; ++i) {
        const ParameterRow& row = kParameters[i];
        if (row.token != i) return false;
        if (row.unit != (row.bound == kBoundFrequency ? kUnitHz : kUnitDb)) return false;
      }
      return true;
    }(),
    "row i holds token i, in the unit of its bound rule");
