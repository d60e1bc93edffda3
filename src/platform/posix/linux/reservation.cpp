#include "platform/posix/linux/only.h"

#include "platform/reservation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace fdi::platform::reservation {

namespace {

// Set once the system has said it cannot make pages present ahead (before
// Linux 5.14), by whichever worker asked first; the others then skip the
// call. Relaxed: it only saves a system call, and a stale read costs one.
std::atomic<bool> populate_refused{false};

std::uintptr_t page_size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

// Not asked for huge pages: where memory is fragmented the kernel compacts
// it for each one while the fault waits, which made a 2 GiB drain two to
// three times slower than small pages (perf: four fifths of its time in
// direct compaction, draining per-CPU page lists and zeroing).
char* reserve(std::size_t size) {
  void* got = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  return static_cast<char*>(got);
}

bool commit(char* base, std::size_t from, std::size_t to) {
  return mprotect(base + from, to - from, PROT_READ | PROT_WRITE) == 0;
}

void make_present(char* base, std::size_t from, std::size_t to) {
  if (from >= to || populate_refused.load(std::memory_order_relaxed)) return;
  // The system takes only a page-aligned start, and a buffer's end falls
  // anywhere: from the start of its page, whose written bytes stay as they
  // are. (An unaligned start was refused as if the advice were unknown.)
  const auto start = reinterpret_cast<std::uintptr_t>(base + from) & ~(page_size() - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(base + to);
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    populate_refused.store(true, std::memory_order_relaxed);
  }
}

void release(char* base, std::size_t size) { munmap(base, size); }

}  // namespace fdi::platform::reservation
