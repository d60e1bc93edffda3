#include "suite/run_context.h"

#include <utility>

namespace fdi::suite {
namespace {

HarnessSettings& settings() {
  // Never destroyed: a worker left running at exit may still read it.
  static HarnessSettings* const value = new HarnessSettings;
  return *value;
}

thread_local RunIdentity current_run;
// Owned through a plain pointer: a thread_local with a destructor of its own
// crashes at thread exit under mingw's emulated TLS. set_thread_run, which
// every worker calls last, frees it.
thread_local std::vector<std::string>* current_notes = nullptr;

}  // namespace

void set_harness_settings(HarnessSettings value) { settings() = std::move(value); }

const HarnessSettings& harness_settings() { return settings(); }

std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit) {
  const HarnessSettings& s = settings();
  if (s.timeout_scale_numerator == 1 && s.timeout_scale_decimals == 0) return limit;
  __extension__ using Wide = unsigned __int128;  // ms times a scale with many decimals
  Wide divisor = 1;
  for (unsigned i = 0; i < s.timeout_scale_decimals; ++i) divisor *= 10;
  const Wide product =
      static_cast<Wide>(limit.count() < 0 ? 0 : limit.count()) *
      s.timeout_scale_numerator;
  const Wide rounded = (product + divisor / 2) / divisor;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(rounded));
}

void set_thread_run(RunIdentity run) {
  current_run = std::move(run);
  delete current_notes;
  current_notes = nullptr;
}

const RunIdentity& thread_run() { return current_run; }

void add_run_note(std::string note) {
  if (current_notes == nullptr) current_notes = new std::vector<std::string>;
  current_notes->push_back(std::move(note));
}

const std::vector<std::string>& run_notes() {
  static const std::vector<std::string> none;
  return current_notes != nullptr ? *current_notes : none;
}

}  // namespace fdi::suite
