#include "runner/bazel.h"

#include "runner/interrupt.h"

namespace fdi::runner {

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

platform::Status touch_file(const std::string& path) {
  auto opened = platform::OutputFile::open(path_from_text(path), platform::OutputUse::marker);
  if (!opened) return opened.error();
  return opened.value().close();
}

PrematureExitMarker::~PrematureExitMarker() {
  if (!path_ || interrupted()) return;
  platform::remove_if_same(path_from_text(*path_), made_);
}

platform::Status PrematureExitMarker::create(const std::string& path) {
  auto opened = platform::OutputFile::open(path_from_text(path), platform::OutputUse::fresh);
  if (!opened) return opened.error();
  made_ = opened.value().identity();
  path_ = path;
  return opened.value().close();
}

void JunitTee::run_started(const report::RunStart& start) {
  primary_.run_started(start);
  xml_->run_started(start);
}

void JunitTee::test_started(std::string_view name) {
  primary_.test_started(name);
  xml_->test_started(name);
}

void JunitTee::test_finished(const report::TestResult& result) {
  primary_.test_finished(result);
  xml_->test_finished(result);
}

void JunitTee::test_running_long(std::string_view name) {
  primary_.test_running_long(name);
  xml_->test_running_long(name);
}

void JunitTee::run_finished(const report::RunSummary& summary) {
  primary_.run_finished(summary);
  xml_->run_finished(summary);
}

void JunitTee::run_interrupted() {
  primary_.run_interrupted();
  xml_->run_interrupted();
}

}  // namespace fdi::runner
