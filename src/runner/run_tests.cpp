#include "runner/run_tests.h"

#include <fmt/format.h>

#include <filesystem>
#include <source_location>
#include <system_error>
#include <vector>

#include "platform/system.h"
#include "runner/colour.h"
#include "runner/interrupt.h"
#include "runner/options.h"
#include "runner/outputs.h"
#include "runner/selection.h"
#include "runner/settings.h"
#include "suite/failure.h"
#include "suite/output.h"
#include "suite/render.h"
#include "suite/run_context.h"

namespace fdi::runner {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 101;

// A failure outside any scenario, reported like a scenario's (thread
// "main") on standard error.
int fail_on_main_thread(report::Output& err, std::string_view text,
                        std::source_location loc = std::source_location::current()) {
  suite::CaptureBuffer buffer;
  suite::CaptureBuffer* const previous = suite::thread_capture();
  suite::set_thread_capture(&buffer);
  suite::write_failure_report(text, suite::SourceLocation::from(loc));
  suite::set_thread_capture(previous);
  err.write(buffer.bytes);
  err.flush();
  return kFailure;
}

int io_error(report::Output& err, std::string_view doing, std::string_view error) {
  err.write(fmt::format("error: io error when {}: {}\n", doing, error));
  err.flush();
  return kFailure;
}

std::uint64_t seed_from_clock() {
  const platform::Uint128 now = platform::nanoseconds_since_epoch();
  return static_cast<std::uint64_t>(now) ^ static_cast<std::uint64_t>(now >> 64);
}

std::vector<report::ListedTest> listed(const Selection& selection) {
  std::vector<report::ListedTest> tests;
  tests.reserve(selection.tests.size());
  for (const Selected& s : selection.tests) {
    const suite::TestCase& t = *s.test;
    tests.push_back({t.name, s.ignored, t.ignore_message.value_or(std::string_view{}),
                     t.source_path, t.start_line, t.start_col, t.end_line, t.end_col});
  }
  return tests;
}

}  // namespace

int run_tests(std::span<const std::string> args, std::span<const suite::TestCase> registry,
              const Hooks& hooks) {
  keep_broken_pipes_from_killing();
  suite::set_thread_display_name("main");
  FdOutput fd_out(1);
  FdOutput fd_err(2);
  report::Output& out = hooks.stdout_output ? *hooks.stdout_output : fd_out;
  report::Output& err = hooks.stderr_output ? *hooks.stderr_output : fd_err;
  const EnvLookup env = hooks.get_env ? EnvLookup(hooks.get_env) : EnvLookup(platform::get_env);

  const std::string program = args.empty() ? std::string("...") : args.front();
  const CommandLine command_line =
      parse_command_line(args.empty() ? args : args.subspan(1), unstable_unlocked(env));
  if (!command_line.error.empty()) {
    err.write(fmt::format("error: {}\n", command_line.error));
    err.flush();
    return kFailure;
  }
  if (command_line.help) {
    out.write(help_text(program));
    out.flush();
    return out.failed() ? io_error(err, "writing the help", out.error()) : kSuccess;
  }
  const Options& options = command_line.options;

  const bool capture = !options.no_capture && !capture_off_setting(env);
  bool shuffle = options.shuffle;
  std::optional<std::uint64_t> seed = options.shuffle_seed;
  if (options.unstable) {
    if (!shuffle) shuffle = shuffle_setting(env);
    if (!seed) {
      auto setting = shuffle_seed_setting(env);
      if (!setting) return fail_on_main_thread(err, setting.error().message);
      seed = setting.value();
    }
  }
  if (seed) shuffle = true;
  const bool take_times = options.report_time || options.ensure_time;
  std::optional<TimeSettings> times;
  if (take_times) {
    auto setting = time_settings(env);
    if (!setting) return fail_on_main_thread(err, setting.error().message);
    times = setting.value();
  }

  // What reaches past the runner to the fixtures; every run sets it afresh.
  suite::HarnessSettings harness;
  {
    std::error_code ec;
    const std::filesystem::path working_directory = std::filesystem::current_path(ec);
    auto keep = keep_failed_setting(env, working_directory);
    if (!keep) {
      err.write(fmt::format("error: {}\n", keep.error().message));
      err.flush();
      return kFailure;
    }
    harness.keep_failed_dir = std::move(keep).value();
  }
  suite::set_harness_settings(std::move(harness));

  std::unique_ptr<FileOutput> log_output;
  if (options.logfile) {
    // No line break: the run start's own leading one ends this line.
    out.write("warning: `--logfile` is deprecated");
    auto created = FileOutput::create(*options.logfile);
    if (!created) {
      err.write(fmt::format("error: cannot create the log file: {}\n",
                            suite::diagnostic(created.error())));
      err.flush();
      return kFailure;
    }
    log_output = std::move(created).value();
  }

  Selection selection = select_tests(registry, options);
  if (shuffle) {
    if (!seed) seed = seed_from_clock();
    shuffle_tests(selection.tests, *seed);
  }

  if (options.list) {
    report::write_listing(options.format, listed(selection), out);
    out.flush();
    return out.failed() ? io_error(err, "listing tests", out.error()) : kSuccess;
  }

  std::size_t workers = 0;
  if (options.test_threads) {
    workers = *options.test_threads;
  } else {
    auto setting = worker_count_setting(env);
    if (!setting) return fail_on_main_thread(err, setting.error().message);
    if (setting.value()) workers = *setting.value();
    else workers = hooks.logical_processors ? *hooks.logical_processors
                                            : platform::logical_processors();
    if (workers == 0) workers = 1;
  }

  // A test that takes the report has no terminal unless it says so.
  const bool terminal = hooks.stdout_is_terminal ? hooks.stdout_is_terminal()
                        : hooks.stdout_output ? false
                                              : platform::stdout_is_terminal();
  const bool colour = options.color == ColorChoice::always ||
                      (options.color == ColorChoice::automatic && capture && terminal);
  report::ReportOptions report_options;
  report_options.format = options.format;
  if (colour) report_options.palette = make_palette();
  report_options.show_output = options.show_output;
  report_options.report_time = take_times;
  if (times) report_options.thresholds = times->integration;
  report_options.workers = workers;
  const auto reporter = hooks.make_reporter ? hooks.make_reporter(report_options, out)
                                            : report::make_reporter(report_options, out);
  std::optional<report::LogFile> log;
  if (log_output) log.emplace(*log_output);

  RunConfig config;
  config.workers = workers;
  config.run_tests = options.run_tests;
  config.capture = capture;
  config.fail_fast = options.fail_fast;
  config.take_times = take_times;
  if (options.ensure_time) config.time_limit = times->integration;
  config.running_long_after = hooks.running_long_after;
  if (shuffle) config.shuffle_seed = seed;
  config.start_thread = hooks.start_thread;
  config.output_failed = [&] { return out.failed() || (log_output && log_output->failed()); };

  // Before the first worker thread, which inherits the blocked signals.
  handle_interruptions();
  const RunOutcome outcome = run_selection(selection, config, *reporter, log ? &*log : nullptr);
  out.flush();
  if (log_output) log_output->flush();
  if (outcome.main_thread_failure) return fail_on_main_thread(err, *outcome.main_thread_failure);
  if (out.failed()) return io_error(err, "writing the report", out.error());
  if (log_output && log_output->failed())
    return io_error(err, "writing the log file", log_output->error());
  return outcome.summary.failed == 0 ? kSuccess : kFailure;
}

}  // namespace fdi::runner
