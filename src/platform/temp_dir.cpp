/*
 * Draws random names and makes folders that the cleanup record knows of. Both creating functions
 * keep one order: take a MakingHold, stop if it is refused, make the folder, then record it before
 * the hold ends.
 */
#include <random>
#include <string_view>
#include <type_traits>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/random_name.h"

namespace fdi::platform {

namespace {

// Trivially destructible, as every thread-local must be where they are
// emulated (mingw-w64): there their storage is freed before destructors of
// thread-locals run at a thread's exit.
static_assert(std::is_trivially_destructible_v<std::mt19937_64>);

std::mt19937_64& thread_random() {
  // One engine for each thread needs no lock; it is seeded once, at the thread's first draw.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

}  // namespace

std::string random_name(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive, so the 62 characters give the indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  auto& random = thread_random();
  std::string name;
  for (std::size_t i = 0; i < length; ++i) name += kAlphabet[pick(random)];
  return name;
}

Result<fs::path> create_unique_temp_dir(const fs::path& base) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path candidate = base / (".tmp" + random_name(6));
    // The hold lasts for one attempt, so it is gone before the next one is taken; two on one
    // thread are not allowed.
    cleanup_record::MakingHold hold;
    if (hold.refused()) return cleanup_record::refusal();
    auto made = os::make_private_directory(candidate);
    if (!made) return made.error();
    // A false value leads to a new name in the next round, while an error has already ended the
    // search.
    if (made.value()) {
      cleanup_record::record_directory(path_text(candidate));
      return candidate;
    }
  }
  Error error = Error::custom(ErrorKind::AlreadyExists, "too many temporary files exist");
  error.path = path_text(base);
  return error;
}

Result<bool> create_new_directory(const fs::path& dir) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  auto made = os::make_directory(dir);
  // Only a folder made by this very call is recorded, so one that stood there before is not put up
  // for cleanup.
  if (made && made.value()) cleanup_record::record_directory(path_text(dir));
  return made;
}

void release_directory(const fs::path& dir) { cleanup_record::forget_directory(path_text(dir)); }

}  // namespace fdi::platform
