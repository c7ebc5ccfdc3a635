// Attach, detach, the two interface tables and the provider query, through the real load path.
#include <cstring>
#include <string>
#include <vector>

#include "shelving/parameters.h"
#include "support/loaded_module.h"

namespace {

// The interface names a host looks up, written here again so that a slip in the contract fails.
constexpr char kFilterInterface[] = "ZAX pipeline filter";
constexpr char kSampleInterface[] = "Pipeline filter sample services";

// Reads the broker's log as it stands at the moment of the call, so a test must act first and call
// this afterwards. The log keeps growing until it is cleared, and index order is call order, which
// the tests rely on when they check calls[0], calls[1] and so on.
std::vector<ZaxBrokerCall> broker_calls() {
  std::vector<ZaxBrokerCall> calls(zax_broker_call_count());
  for (size_t i = 0; i < calls.size(); ++i) zax_broker_call(i, &calls[i]);
  return calls;
}

struct ExpectedEntry {
  uint32_t type;
  const char* name;
  // Signed, so that attribute ids such as -100 can be written as they are; expect_table converts
  // them before comparing.
  intptr_t token;  // for functions: unused, checked against the other tables instead
  uint32_t subtype;
};

// Compares by position: the count, the order and each row's fields must all agree, so reordering a
// table in the module fails here even when the same rows are present.
void expect_table(HostWord provider, const char* interface_name,
                  const std::vector<ExpectedEntry>& expected) {
  int32_t count = 0;
  const InterfaceEntry* entries = zax_find_interface(provider, interface_name, &count);
  ASSERT_NE(entries, nullptr) << interface_name;
  // Fatal, because the loop below indexes the module's entries up to expected.size() and would
  // read past a shorter table.
  ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(std::string(interface_name) + " entry " + std::to_string(i));
    EXPECT_EQ(entries[i].type, expected[i].type);
    EXPECT_STREQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].subtype, expected[i].subtype);
    // A function's address depends on where the module was loaded, so it can only be checked for
    // being non-zero. Other tokens must match at full pointer width: with 64-bit pointers, -100
    // has to be stored as 0xFFFFFFFFFFFFFF9C, not as 0x00000000FFFFFF9C.
    if (entries[i].type == kEntryFunction)
      EXPECT_NE(entries[i].token, 0u);
    else
      EXPECT_EQ(entries[i].token, static_cast<uintptr_t>(expected[i].token));
  }
}

}  // namespace

class ProviderTest : public LoadedModule {};

TEST_F(ProviderTest, AttachAsksForTheHandleThenRegistersBothInterfacesUnderIt) {
  // The load happened in SetUp; the log was cleared before it.
  const auto calls = broker_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, kZaxCallLibraryHandle);
  EXPECT_EQ(calls[1].kind, kZaxCallRegister);
  EXPECT_STREQ(calls[1].name, kFilterInterface);
  // Two attributes plus nine functions, the rows listed in FilterInterfaceTable.
  EXPECT_EQ(calls[1].count, 11);
  EXPECT_EQ(calls[2].kind, kZaxCallRegister);
  EXPECT_STREQ(calls[2].name, kSampleInterface);
  // Five functions plus two rows for each of the four parameters: 5 + 4 * 2 = 13.
  EXPECT_EQ(calls[2].count, 13);
  EXPECT_EQ(calls[1].provider, provider_);
  EXPECT_EQ(calls[2].provider, provider_);
  EXPECT_EQ(zax_alloc_stats().requests, baseline_.requests) << "attach allocates nothing";
}

TEST_F(ProviderTest, DetachWithdrawsEverythingWithOneCall) {
  // Drops the three calls logged by the load, so that the single call expected below can only come
  // from the unload.
  zax_broker_clear_log();
  ASSERT_TRUE(zax_unload_provider(provider_));
  // The handle is still needed for the checks below, while provider_ is zeroed so that it no
  // longer names an unloaded module when the fixture is torn down.
  const HostWord unloaded = provider_;
  provider_ = 0;
  const auto calls = broker_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, kZaxCallUnregister);
  EXPECT_EQ(calls[0].provider, unloaded);
  EXPECT_STREQ(calls[0].name, "");
  EXPECT_EQ(calls[0].count, 0);
  EXPECT_FALSE(calls[0].has_entries);
  EXPECT_EQ(zax_find_interface(unloaded, kFilterInterface, nullptr), nullptr);
}

// The tokens -100 and -101 are the values that query_attribute answers to. The zeros in the
// function rows are placeholders that expect_table does not compare.
TEST_F(ProviderTest, FilterInterfaceTable) {
  expect_table(provider_, kFilterInterface,
               {
                   {kEntryAttribute, "Name", -100, kValueText},
                   {kEntryAttribute, "Version", -101, kValueInteger},
                   {kEntryFunction, "PROVIDER_query_attribute", 0, kValueNone},
                   {kEntryFunction, "FLT_startup", 0, kValueNone},
                   {kEntryFunction, "FLT_error", 0, kValueNone},
                   {kEntryFunction, "FLT_shutdown", 0, kValueNone},
                   {kEntryFunction, "FLT_open_driver", 0, kValueNone},
                   {kEntryFunction, "FLT_close_driver", 0, kValueNone},
                   {kEntryFunction, "FLT_premix_process", 0, kValueNone},
                   {kEntryFunction, "FLT_postmix_process", 0, kValueNone},
                   {kEntryFunction, "FLT_set_provider_preference", 0, kValueNone},
               });
}

// Each parameter has an attribute row followed by a preference row with the same token. Tokens 0
// to 3 are also the numbers by which set_sample_preference selects a parameter.
TEST_F(ProviderTest, SampleServicesTable) {
  expect_table(provider_, kSampleInterface,
               {
                   {kEntryFunction, "FLTSMP_open_sample", 0, kValueNone},
                   {kEntryFunction, "FLTSMP_close_sample", 0, kValueNone},
                   {kEntryFunction, "FLTSMP_sample_process", 0, kValueNone},
                   {kEntryFunction, "FLTSMP_sample_attribute", 0, kValueNone},
                   {kEntryFunction, "FLTSMP_set_sample_preference", 0, kValueNone},
                   {kEntryAttribute, "ShelvingEQ LowFreq", 0, kValueFloat},
                   {kEntryPreference, "ShelvingEQ LowFreq", 0, kValueFloat},
                   {kEntryAttribute, "ShelvingEQ LowGain", 1, kValueFloat},
                   {kEntryPreference, "ShelvingEQ LowGain", 1, kValueFloat},
                   {kEntryAttribute, "ShelvingEQ HighFreq", 2, kValueFloat},
                   {kEntryPreference, "ShelvingEQ HighFreq", 2, kValueFloat},
                   {kEntryAttribute, "ShelvingEQ HighGain", 3, kValueFloat},
                   {kEntryPreference, "ShelvingEQ HighGain", 3, kValueFloat},
               });
}

// Walks kParameters itself instead of a written-out list, so a row added there is looked up here
// without editing this test; SampleServicesTable has to be extended by hand.
TEST_F(ProviderTest, EveryParameterRowIsRegisteredTwiceUnderItsName) {
  for (const ParameterRow& row : kParameters) {
    SCOPED_TRACE(row.name);
    for (uint32_t type : {uint32_t{kEntryAttribute}, uint32_t{kEntryPreference}}) {
      const InterfaceEntry* entry = zax_find_entry(provider_, kSampleInterface, row.name, type);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->token, uintptr_t{row.token});
      EXPECT_EQ(entry->subtype, uint32_t{kValueFloat});
    }
  }
}

// Compares addresses, so giving either name of a pair its own routine fails here even if both
// behave alike.
TEST_F(ProviderTest, SharedRoutinesAreBoundTwice) {
  EXPECT_EQ(reinterpret_cast<void*>(entries_.close_driver),
            reinterpret_cast<void*>(entries_.close_sample));
  EXPECT_EQ(reinterpret_cast<void*>(entries_.premix), reinterpret_cast<void*>(entries_.postmix));
  const InterfaceEntry* attribute =
      zax_find_entry(provider_, kSampleInterface, "ShelvingEQ HighGain", kEntryAttribute);
  const InterfaceEntry* preference =
      zax_find_entry(provider_, kSampleInterface, "ShelvingEQ HighGain", kEntryPreference);
  ASSERT_TRUE(attribute && preference);
  // Compares the pointers, not the characters: two equal strings stored separately would fail.
  EXPECT_EQ(attribute->name, preference->name) << "one name string serves both rows";
}

TEST_F(ProviderTest, QueryAttributeAnswersNameAndVersionOnly) {
  const auto name = entries_.query_attribute(-100);
  EXPECT_EQ(name, entries_.query_attribute(-100)) << "the module's own text, not a copy";
  const char* text = reinterpret_cast<const char*>(name);
  EXPECT_STREQ(text, "ShelvingEQ Filter");
  EXPECT_EQ(std::strlen(text), 17u);
  // The version comes back as the number itself, whereas the name comes back as an address in the
  // same integer type.
  EXPECT_EQ(entries_.query_attribute(-101), 0x100u);
  // Covers the parameter tokens of the other interface, the neighbours of -100 and -101, and both
  // ends of the range; an unknown token yields 0.
  for (int32_t token : {0, 1, 2, 3, -1, -99, -102, 100, INT32_MIN, INT32_MAX})
    EXPECT_EQ(entries_.query_attribute(token), 0u) << token;
}

// Does without the fixture because the refusal must be switched on before the module loads.
TEST(ProviderRegistration, RefusedRegistrationsStillLoadAndTryBoth) {
  zax_broker_clear_log();
  zax_broker_refuse_registrations(true);
  char message[512] = "";
  const HostWord provider = zax_load_provider(module_path().c_str(), message, sizeof message);
  // Switched off before the first assertion: a fatal failure returns at once and would otherwise
  // leave registrations refused for the tests that follow.
  zax_broker_refuse_registrations(false);
  ASSERT_NE(provider, 0u) << message;
  const auto calls = broker_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_STREQ(calls[1].name, kFilterInterface);
  EXPECT_STREQ(calls[2].name, kSampleInterface);
  EXPECT_EQ(zax_find_interface(provider, kFilterInterface, nullptr), nullptr);
  EXPECT_TRUE(zax_unload_provider(provider));
}

TEST(ProviderRegistration, ReloadStartsFromFreshModuleState) {
  // Unloading must really unload: a second load sees zeroed module-wide state again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const HostWord provider = zax_load_provider(module_path().c_str(), nullptr, 0);
    ASSERT_NE(provider, 0u);
    // Looked up again in each round, since entry addresses are valid only for the load they came
    // from.
    const ModuleEntries e = find_entries(provider);
    EXPECT_EQ(e.error(), nullptr);
    // No shutdown follows, so whatever startup leaves behind in round 0 has to vanish through the
    // unload alone for round 1 to pass.
    EXPECT_EQ(e.startup(), kResultOk);
    EXPECT_TRUE(zax_unload_provider(provider));
  }
}
