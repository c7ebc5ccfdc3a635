// One entry of a registered interface table, exchanged with the host's broker.
#pragma once

#include <cstddef>
#include <cstdint>

enum EntryType : uint32_t {
  kEntryFunction = 0,
  kEntryAttribute = 1,
  kEntryPreference = 2,
};

enum ValueKind : uint32_t {
  kValueNone = 0,
  kValueInteger = 3,
  kValueFloat = 4,
  kValueText = 7,
};

struct InterfaceEntry {
  uint32_t type;
  const char* name;
  // A function's address, or an attribute's or preference's number sign-extended.
  uintptr_t token;
  uint32_t subtype;
};

static_assert(sizeof(InterfaceEntry) == 4 * sizeof(void*), "16 bytes on 32-bit, 32 on 64-bit");
// The host's record on its 32-bit target: four 32-bit fields, 16 bytes.
static_assert(sizeof(void*) != 4 ||
              (sizeof(InterfaceEntry) == 16 && offsetof(InterfaceEntry, name) == 4 &&
               offsetof(InterfaceEntry, token) == 8 && offsetof(InterfaceEntry, subtype) == 12));
// Every 64-bit target (x86-64 and aarch64 Linux, 64-bit Windows) widens name and token to 8 bytes
// in the same order: 32 bytes.
static_assert(sizeof(void*) != 8 ||
              (sizeof(InterfaceEntry) == 32 && offsetof(InterfaceEntry, name) == 8 &&
               offsetof(InterfaceEntry, token) == 16 && offsetof(InterfaceEntry, subtype) == 24));
