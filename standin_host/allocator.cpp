// The host's allocator: counts what is live and refuses requests on demand. In guard mode every
// block ends against an inaccessible page and starts after another, so an overrun or underrun
// faults at the first byte instead of corrupting a neighbour. One lock guards the bookkeeping;
// the mapping, filling and checking of a block happen outside it, on memory no other thread owns.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "standin_host/zax_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAX_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZAX_HOST_ASAN 1
#endif
#if defined(ZAX_HOST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// New blocks are filled with this so that a module that forgets to clear shows it.
constexpr unsigned char kFreshByte = 0xCD;
// The slack between a guarded block and its pages holds this, checked when the block is freed.
constexpr unsigned char kSlackByte = 0xA5;
// Blocks start on this boundary, as from malloc; a block whose size is not a multiple of it
// leaves a few slack bytes before the trailing guard page.
constexpr size_t kBlockAlignment = 16;
// Freed guarded blocks stay inaccessible for a while, so a late use faults too.
constexpr size_t kQuarantineBlocks = 64;
// The request log keeps this many of the latest sizes: a long-running host would otherwise grow it
// by one word per allocation.
constexpr size_t kRequestLogCapacity = 4096;

struct GuardedBlock {
  char* base;        // start of the mapping, the leading guard page
  size_t mapped;     // whole mapping, both guard pages included
  char* data_start;  // first accessible byte after the leading guard page
  char* data_end;    // the trailing guard page
};

struct LiveBlock {
  uint32_t bytes;
  bool guarded;
  GuardedBlock guard;
};

struct Allocator {
  Allocator() {
    const char* mode = std::getenv("ZAX_ALLOC_GUARD");
    guard_pages = mode != nullptr && mode[0] != '\0' && std::strcmp(mode, "0") != 0;
    requests.resize(kRequestLogCapacity);
  }
  std::mutex lock;  // everything below but the two modes
  std::unordered_map<void*, LiveBlock> live;
  ZaxAllocStats stats{};
  uint64_t fail_countdown = 0;
  uint32_t fail_size = 0;
  std::vector<uint32_t> requests;  // a ring: request n is at n % kRequestLogCapacity
  size_t requests_logged = 0;      // since the last clear, the dropped ones included
  std::deque<GuardedBlock> quarantine;
  // Read once per request; a change applies to the requests that start after it.
  std::atomic<bool> guard_pages{false};
  std::atomic<bool> fresh_fill{true};
};

// Never destroyed, like the broker: a module unloaded at process exit may still free blocks.
Allocator& allocator() {
  static Allocator& instance = *new Allocator;
  return instance;
}

bool refuse(Allocator& a, uint32_t bytes) {
  if (a.fail_size != 0 && bytes == a.fail_size) return true;
  if (a.fail_countdown != 0 && --a.fail_countdown == 0) return true;
  return false;
}

[[noreturn]] void guard_failure(const char* what, const void* block) {
  std::fprintf(stderr, "zax allocator: %s (block %p)\n", what, block);
  std::fflush(stderr);
  std::abort();
}

size_t page_size() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

char* map_pages(size_t bytes) {
#if defined(_WIN32)
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
#endif
}

bool protect_pages(char* start, size_t bytes, bool accessible) {
#if defined(_WIN32)
  DWORD previous;
  return VirtualProtect(start, bytes, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &previous) != 0;
#else
  return mprotect(start, bytes, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
#endif
}

void unmap_pages(char* start, size_t bytes) {
#if defined(_WIN32)
  (void)bytes;
  VirtualFree(start, 0, MEM_RELEASE);
#else
  munmap(start, bytes);
#endif
}

// Slack bytes are poisoned for the address sanitizer as well, so that they fault at once there.
void poison(char* start, size_t bytes) {
  std::memset(start, kSlackByte, bytes);
#if defined(ZAX_HOST_ASAN)
  ASAN_POISON_MEMORY_REGION(start, bytes);
#endif
}

void unpoison(char* start, size_t bytes) {
#if defined(ZAX_HOST_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#else
  (void)start;
  (void)bytes;
#endif
}

bool slack_intact(const char* start, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i)
    if (static_cast<unsigned char>(start[i]) != kSlackByte) return false;
  return true;
}

// [guard page][slack][block][tail slack < kBlockAlignment][guard page]
void* guarded_alloc(uint32_t bytes, GuardedBlock* out) {
  const size_t page = page_size();
  const size_t rounded = (size_t{bytes} + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  const size_t data_pages = rounded == 0 ? 1 : (rounded + page - 1) / page;
  const size_t mapped = (data_pages + 2) * page;
  char* base = map_pages(mapped);
  if (base == nullptr) return nullptr;
  GuardedBlock g{base, mapped, base + page, base + page + data_pages * page};
  if (!protect_pages(g.base, page, false) || !protect_pages(g.data_end, page, false)) {
    unmap_pages(base, mapped);
    return nullptr;
  }
  char* block = g.data_end - rounded;
  poison(g.data_start, static_cast<size_t>(block - g.data_start));
  poison(block + bytes, static_cast<size_t>(g.data_end - (block + bytes)));
  *out = g;
  return block;
}

// Checks a guarded block's slack and makes its pages inaccessible; the caller owns the block.
void retire_guarded(char* block, const LiveBlock& info) {
  const GuardedBlock& g = info.guard;
  char* tail = block + info.bytes;
  unpoison(g.data_start, static_cast<size_t>(g.data_end - g.data_start));
  if (!slack_intact(g.data_start, static_cast<size_t>(block - g.data_start)))
    guard_failure("bytes before the block were written", block);
  if (!slack_intact(tail, static_cast<size_t>(g.data_end - tail)))
    guard_failure("bytes after the block were written", block);
  protect_pages(g.data_start, static_cast<size_t>(g.data_end - g.data_start), false);
}

// Puts a retired block in quarantine; returns the one that leaves it, to be unmapped, if any.
bool quarantine(Allocator& a, const GuardedBlock& g, GuardedBlock* evicted) {
  const std::lock_guard hold(a.lock);
  a.quarantine.push_back(g);
  if (a.quarantine.size() <= kQuarantineBlocks) return false;
  *evicted = a.quarantine.front();
  a.quarantine.pop_front();
  return true;
}

}  // namespace

extern "C" {

void* ZAX_CALL QOR_mem_alloc_lock(uint32_t bytes) {
  Allocator& a = allocator();
  {
    const std::lock_guard hold(a.lock);
    ++a.stats.requests;
    a.stats.last_request_bytes = bytes;
    a.requests[a.requests_logged++ % kRequestLogCapacity] = bytes;
    if (refuse(a, bytes)) {
      ++a.stats.refused;
      return nullptr;
    }
  }
  LiveBlock info{bytes, a.guard_pages.load(std::memory_order_relaxed), {}};
  void* block =
      info.guarded ? guarded_alloc(bytes, &info.guard) : std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr && a.fresh_fill.load(std::memory_order_relaxed))
    std::memset(block, kFreshByte, bytes);
  const std::lock_guard hold(a.lock);
  if (block == nullptr) {
    ++a.stats.refused;
    return nullptr;
  }
  a.live[block] = info;
  ++a.stats.live_blocks;
  a.stats.live_bytes += bytes;
  return block;
}

void ZAX_CALL QOR_mem_free_lock(void* block) {
  Allocator& a = allocator();
  LiveBlock info{};
  {
    const std::lock_guard hold(a.lock);
    auto found = a.live.find(block);
    if (found == a.live.end()) {
      ++a.stats.bad_frees;
      return;
    }
    info = found->second;
    --a.stats.live_blocks;
    a.stats.live_bytes -= info.bytes;
    a.live.erase(found);
  }
  if (!info.guarded) {
    std::free(block);
    return;
  }
  retire_guarded(static_cast<char*>(block), info);
  GuardedBlock evicted{};
  if (quarantine(a, info.guard, &evicted)) unmap_pages(evicted.base, evicted.mapped);
}

ZaxAllocStats zax_alloc_stats(void) {
  Allocator& a = allocator();
  const std::lock_guard hold(a.lock);
  return a.stats;
}

void zax_alloc_set_fresh_fill(bool enabled) { allocator().fresh_fill = enabled; }

void zax_alloc_fail_nth(uint64_t nth) {
  Allocator& a = allocator();
  const std::lock_guard hold(a.lock);
  a.fail_countdown = nth;
}

void zax_alloc_fail_size(uint32_t bytes) {
  Allocator& a = allocator();
  const std::lock_guard hold(a.lock);
  a.fail_size = bytes;
}

size_t zax_alloc_request_count(void) {
  Allocator& a = allocator();
  const std::lock_guard hold(a.lock);
  return a.requests_logged;
}

uint32_t zax_alloc_request_bytes(size_t index) {
  Allocator& a = allocator();
  const std::lock_guard hold(a.lock);
  const bool kept = index < a.requests_logged && a.requests_logged - index <= kRequestLogCapacity;
  return kept ? a.requests[index % kRequestLogCapacity] : 0;
}

void zax_alloc_clear_log(void) {
  Allocator& a = allocator();
  const std::lock_guard hold(a.lock);
  a.requests_logged = 0;
}

void zax_alloc_set_guard_pages(bool enabled) { allocator().guard_pages = enabled; }

bool zax_alloc_guard_pages(void) { return allocator().guard_pages; }
}
