// One processing call through the loaded module, its merge writing the given words.
#pragma once

#include <cstdint>
#include <vector>

#include "standin_host/module_entries.h"
#include "support/scripted_merge.h"

// Adds the filtered words into a cleared build buffer of their length and returns it.
inline std::vector<int32_t> process_words(const ModuleEntries& entries, ScriptedMerge& merge,
                                          SampleState* state, const std::vector<int32_t>& words,
                                          bool stereo) {
  merge.words = words;
  std::vector<int32_t> build(words.size(), 0);
  int32_t* cursor = build.data();
  const MixerRecord mixer = merge.record();
  entries.sample_process(state, 0, 0, 0, &cursor, build.data() + build.size(), 0, 0, 0, 0, 0, 0,
                         &mixer, stereo ? 1u : 0u);
  return build;
}
