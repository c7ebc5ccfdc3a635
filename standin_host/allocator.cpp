// The host's allocator: counts what is live and refuses requests on demand.
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "standin_host/zax_host.h"

namespace {

// New blocks are filled with this so that a module that forgets to clear shows it.
constexpr unsigned char kFreshByte = 0xCD;

struct Allocator {
  std::unordered_map<void*, uint32_t> live;
  ZaxAllocStats stats{};
  uint64_t fail_countdown = 0;
  uint32_t fail_size = 0;
  std::vector<uint32_t> requests;
};

Allocator& allocator() {
  static Allocator instance;
  return instance;
}

bool refuse(Allocator& a, uint32_t bytes) {
  if (a.fail_size != 0 && bytes == a.fail_size) return true;
  if (a.fail_countdown != 0 && --a.fail_countdown == 0) return true;
  return false;
}

}  // namespace

extern "C" {

void* ZAX_CALL QOR_mem_alloc_lock(uint32_t bytes) {
  Allocator& a = allocator();
  ++a.stats.requests;
  a.stats.last_request_bytes = bytes;
  a.requests.push_back(bytes);
  if (refuse(a, bytes)) {
    ++a.stats.refused;
    return nullptr;
  }
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    ++a.stats.refused;
    return nullptr;
  }
  std::memset(block, kFreshByte, bytes);
  a.live[block] = bytes;
  ++a.stats.live_blocks;
  a.stats.live_bytes += bytes;
  return block;
}

void ZAX_CALL QOR_mem_free_lock(void* block) {
  Allocator& a = allocator();
  auto found = a.live.find(block);
  if (found == a.live.end()) {
    ++a.stats.bad_frees;
    return;
  }
  --a.stats.live_blocks;
  a.stats.live_bytes -= found->second;
  a.live.erase(found);
  std::free(block);
}

ZaxAllocStats zax_alloc_stats(void) { return allocator().stats; }

void zax_alloc_fail_nth(uint64_t nth) { allocator().fail_countdown = nth; }

void zax_alloc_fail_size(uint32_t bytes) { allocator().fail_size = bytes; }

size_t zax_alloc_request_count(void) { return allocator().requests.size(); }

uint32_t zax_alloc_request_bytes(size_t index) {
  const auto& requests = allocator().requests;
  return index < requests.size() ? requests[index] : 0;
}

void zax_alloc_clear_log(void) { allocator().requests.clear(); }
}
