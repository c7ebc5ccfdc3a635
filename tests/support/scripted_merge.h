// A merge routine for tests: writes prepared words, records how it was called, and can leave its
// cursor anywhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/host_ops.h"

struct ScriptedMerge {
  std::vector<int32_t> words;  // written from the cursor on, as many as fit before the end
  // When set, the cursor is left this many bytes from the scratch start instead.
  bool move_cursor = false;
  intptr_t cursor_offset_bytes = 0;

  // What the last call saw.
  int calls = 0;
  HostWord args[12]{};
  int32_t* scratch_start = nullptr;
  uintptr_t span_bytes = 0;
  bool span_was_clear = false;

  static ScriptedMerge* active;

  static void ZAX_CALL routine(HostWord a1, HostWord a2, HostWord a3, int32_t** cursor, void* end,
                               HostWord a6, HostWord a7, HostWord a8, HostWord a9, HostWord a10,
                               uint32_t operation, uint32_t features) {
    ScriptedMerge& m = *active;
    ++m.calls;
    const HostWord seen[12] = {a1,
                               a2,
                               a3,
                               reinterpret_cast<HostWord>(cursor),
                               reinterpret_cast<HostWord>(end),
                               a6,
                               a7,
                               a8,
                               a9,
                               a10,
                               operation,
                               features};
    std::copy(seen, seen + 12, m.args);
    m.scratch_start = *cursor;
    m.span_bytes = reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(*cursor);
    const auto* bytes = reinterpret_cast<const unsigned char*>(*cursor);
    m.span_was_clear =
        std::all_of(bytes, bytes + m.span_bytes, [](unsigned char b) { return b == 0; });
    const size_t room = m.span_bytes / 4;
    const size_t count = std::min(room, m.words.size());
    std::copy(m.words.begin(), m.words.begin() + static_cast<ptrdiff_t>(count), *cursor);
    *cursor += count;
    if (m.move_cursor)
      *cursor = reinterpret_cast<int32_t*>(reinterpret_cast<intptr_t>(m.scratch_start) +
                                           m.cursor_offset_bytes);
  }

  MixerRecord record() const { return MixerRecord{0x1234, &ScriptedMerge::routine}; }
};

inline ScriptedMerge* ScriptedMerge::active = nullptr;
