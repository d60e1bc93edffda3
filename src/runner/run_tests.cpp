#include "runner/run_tests.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <source_location>
#include <system_error>
#include <vector>

#include "platform/confine.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "report/guarded_reporter.h"
#include "report/multi_reporter.h"
#include "runner/bazel.h"
#include "runner/colour.h"
#include "runner/interrupt.h"
#include "runner/options.h"
#include "runner/output_paths.h"
#include "runner/outputs.h"
#include "runner/record.h"
#include "runner/selection.h"
#include "runner/settings.h"
#include "suite/failure.h"
#include "suite/output.h"
#include "suite/render.h"
#include "suite/run_context.h"
#include "runner/version.h"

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
  suite::write_failure_report(text::SharedText(text), suite::SourceLocation::from(loc));
  suite::set_thread_capture(previous);
  err.write(buffer.bytes.str());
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

int error_line(report::Output& err, std::string_view text) {
  err.write(fmt::format("error: {}\n", text));
  err.flush();
  return kFailure;
}

bool runs_any(const Selection& selection, bool run_tests) {
  return run_tests && std::any_of(selection.tests.begin(), selection.tests.end(),
                                  [](const Selected& s) { return !s.ignored; });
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

// The recording's part in an interruption: once the reports are finished
// with what arrived, so is the recording, marked with the signal.
class RecordingEnd final : public report::EmptyReporter {
 public:
  explicit RecordingEnd(Recorder& recorder) : recorder_(recorder) {}
  void run_interrupted() override { recorder_.interrupted(interruption_signal()); }

 private:
  Recorder& recorder_;
};

// The exit status of a run that went its way, with its error line.
// A junit document's file, and the setting that named it.
struct JunitFile {
  const char* variable;
  std::unique_ptr<FileOutput> output;
};

int conclude(const RunOutcome& outcome, report::Output& err, report::Output& out,
             report::Output* log_output, std::span<const JunitFile> junit_files,
             const CampaignSettings& campaign, bool selection_runs_any) {
  if (outcome.main_thread_failure) return fail_on_main_thread(err, *outcome.main_thread_failure);
  if (out.failed()) return io_error(err, "writing the report", out.error());
  if (log_output && log_output->failed())
    return io_error(err, "writing the log file", log_output->error());
  for (const JunitFile& file : junit_files) {
    if (file.output->failed())
      return io_error(err, fmt::format("writing {}", file.variable), file.output->error());
  }
  if (outcome.summary.failed > 0) return kFailure;
  // A slice left empty by the partition passes; a selection with nothing to
  // run does not, when asked.
  const bool ran = outcome.summary.passed > 0;
  if (campaign.no_tests_fail && !ran && !(campaign.slice && selection_runs_any))
    return error_line(err, fmt::format("no scenario ran, and {} is `fail`", kNoTestsSetting));
  return kSuccess;
}


// What the command line and the environment decide beyond the options,
// read in the settings' documented order.
struct RunSettings {
  bool capture = true;
  bool shuffle = false;
  std::optional<std::uint64_t> seed;
  bool take_times = false;
  std::optional<TimeSettings> times;
  CampaignSettings campaign;
  std::optional<store::Store> record_store;  // E2E_RECORD, opened
  std::string record_shown;                  // as E2E_RECORD gave it
  std::string rerun_id;                      // E2E_RERUN, resolved
};

// Reads the settings into `into`; on a bad one, says so and gives the exit
// status.
std::optional<int> read_settings(const Options& options, const EnvLookup& env,
                                 report::Output& err, RunSettings& into) {
  into.capture = !options.no_capture && !capture_off_setting(env);
  bool& shuffle = into.shuffle;
  std::optional<std::uint64_t>& seed = into.seed;
  shuffle = options.shuffle;
  seed = options.shuffle_seed;
  if (options.unstable) {
    if (!shuffle) shuffle = shuffle_setting(env);
    if (!seed) {
      auto setting = shuffle_seed_setting(env);
      if (!setting) return fail_on_main_thread(err, setting.error().message);
      seed = setting.value();
    }
  }
  if (seed) shuffle = true;
  into.take_times = options.report_time || options.ensure_time;
  if (into.take_times) {
    auto setting = time_settings(env);
    if (!setting) return fail_on_main_thread(err, setting.error().message);
    into.times = setting.value();
  }

  // The settings beyond the command line, checked in their documented order:
  // E2E_KEEP_FAILED first, then the campaign's.
  std::optional<KeepFolder> keep_failed_dir;
  {
    std::error_code ec;
    const std::filesystem::path working_directory = std::filesystem::current_path(ec);
    auto keep = keep_failed_setting(env, working_directory);
    if (!keep) return error_line(err, keep.error().message);
    keep_failed_dir = std::move(keep).value();
  }
  auto campaign_read = campaign_settings(env, options.list);
  if (!campaign_read) return error_line(err, campaign_read.error().message);
  into.campaign = std::move(campaign_read).value();
  CampaignSettings& campaign = into.campaign;
  if (keep_failed_dir) {
    campaign.harness.keep_failed_dir = std::move(keep_failed_dir->shown);
    campaign.harness.keep_folder = std::move(keep_failed_dir->folder);
  }
  campaign.harness.bazel_outputs_dir = env(kBazelOutputsSetting);
  if (campaign.harness.hermetic) {
    const platform::WriteConfinement& confinement = platform::write_confinement();
    campaign.harness.writes_confined = confinement.available;
    if (confinement.shortfall && !options.list) {
      err.write(fmt::format("warning: {}: writes outside the home cannot be refused on this "
                            "system ({})\n",
                            kHermeticSetting, *confinement.shortfall));
      err.flush();
    }
  }
  // E2E_RECORD and E2E_RERUN come last; a listing records nothing.
  if (!options.list) {
    auto record = record_settings(env);
    if (!record) return error_line(err, record.error().message);
    if (record.value().store) {
      const std::string shown_value = platform::path_text(*record.value().store);
      auto opened = store::Store::open_for_writing(*record.value().store);
      if (!opened)
        return error_line(err, fmt::format("{} is `{}`: {}", kRecordSetting, shown_value,
                                           opened.error().message));
      into.record_store.emplace(std::move(opened).value());
      into.record_shown = shown_value;
      if (record.value().rerun) {
        auto id = into.record_store->resolve(*record.value().rerun);
        if (!id)
          return error_line(err, fmt::format("{} is `{}`: {}", kRerunSetting,
                                             *record.value().rerun, id.error().message));
        into.rerun_id = std::move(id).value();
      }
    }
  }
  {
    std::vector<NamedOutput> outputs;
    if (options.logfile) outputs.push_back({"--logfile", *options.logfile});
    for (const auto& [setting, path] :
         {std::pair{kJunitSetting, &campaign.junit_file},
          std::pair{kXmlOutputFileVariable, &campaign.xml_output_file},
          std::pair{kPrematureExitFileVariable, &campaign.premature_exit_file},
          std::pair{kShardStatusFileVariable, &campaign.shard_status_file}}) {
      if (*path) outputs.push_back({setting, **path});
    }
    if (auto twice = named_twice(outputs)) return error_line(err, *twice);
  }
  return std::nullopt;
}

// --logfile: its deprecation warning, then the file, created; on a refusal,
// says so and gives the exit status.
std::optional<int> open_log_file(const Options& options, report::Output& out,
                                 report::Output& err, std::unique_ptr<FileOutput>& log_output) {
  if (options.logfile) {
    if (options.format == report::Format::json || options.format == report::Format::junit) {
      // Standard output holds a document that must parse.
      err.write("warning: `--logfile` is deprecated\n");
      err.flush();
    } else {
      // No line break: the run start's own leading one ends this line.
      out.write("warning: `--logfile` is deprecated");
    }
    auto created = FileOutput::create(*options.logfile);
    if (!created) {
      // The warning's line ends here, with no run to end it.
      if (options.format != report::Format::json && options.format != report::Format::junit)
        out.write("\n");
      err.write(fmt::format("error: cannot create --logfile `{}`: {}\n",
                            suite::one_line(*options.logfile), refusal_reason(created.error())));
      err.flush();
      return kFailure;
    }
    log_output = std::move(created).value();
  }
  return std::nullopt;
}

// How the reports look, from the options and settings, on a terminal or not.
report::ReportOptions report_options_for(const Options& options, const RunSettings& settings,
                                         bool terminal, std::size_t workers) {
  const bool capture = settings.capture;
  const bool take_times = settings.take_times;
  const std::optional<TimeSettings>& times = settings.times;
  const CampaignSettings& campaign = settings.campaign;
  const bool colour = options.color == ColorChoice::always ||
                      (options.color == ColorChoice::automatic && capture && terminal);
  report::ReportOptions report_options;
  report_options.format = options.format;
  if (colour) report_options.palette = make_palette();
  report_options.show_output = options.show_output;
  report_options.report_time = take_times;
  if (times) report_options.thresholds = times->integration;
  report_options.workers = workers;
  report_options.repeat = campaign.repeat;
  report_options.live_progress =
      terminal && campaign.repeat > 1 && options.format == report::Format::pretty;
  report_options.terminal = terminal;
  return report_options;
}

// --test-threads, else E2E_TEST_THREADS, else one per logical processor;
// on a bad setting, reports it and gives the exit status.
std::optional<int> worker_count(const Options& options, const EnvLookup& env, const Hooks& hooks,
                                report::Output& err, std::size_t& workers) {
  if (options.test_threads) {
    workers = *options.test_threads;
    return std::nullopt;
  }
  auto setting = worker_count_setting(env);
  if (!setting) return fail_on_main_thread(err, setting.error().message);
  if (setting.value()) workers = *setting.value();
  else workers = hooks.logical_processors ? *hooks.logical_processors
                                          : platform::logical_processors();
  if (workers == 0) workers = 1;
  return std::nullopt;
}

// How the run loop runs the selection.
RunConfig run_config_for(const Options& options, const RunSettings& settings,
                         std::size_t workers, const Hooks& hooks) {
  RunConfig config;
  config.workers = workers;
  config.run_tests = options.run_tests;
  config.capture = settings.capture;
  config.fail_fast = options.fail_fast;
  config.max_tries = settings.campaign.retries + 1;
  config.take_times = settings.take_times;
  if (options.ensure_time) config.time_limit = settings.times->integration;
  config.running_long_after = hooks.running_long_after;
  if (settings.shuffle) config.shuffle_seed = settings.seed;
  config.start_thread = hooks.start_thread;
  // What reaches past the runner to the fixtures, in every run's context.
  config.harness = settings.campaign.harness;
  return config;
}

// The recording of this invocation into E2E_RECORD's store, which it takes.
std::unique_ptr<Recorder> start_recording(std::span<const std::string> args,
                                          const EnvLookup& env, const Hooks& hooks,
                                          RunSettings& settings, std::size_t workers,
                                          report::Output& err) {
  store::Invocation invocation;
  invocation.id = store::new_invocation_id();
  invocation.started = static_cast<store::Nanos>(platform::nanoseconds_since_epoch());
  invocation.arguments.assign(args.begin(), args.end());
  invocation.settings = recorded_settings(env);
  invocation.workers = static_cast<std::int64_t>(workers);
  if (settings.shuffle) invocation.shuffle_seed = settings.seed;
  invocation.host = platform::host_name();
  invocation.program_version = kProgramVersion;
  if (hooks.subject_path)
    if (auto subject = hooks.subject_path()) invocation.velm = store::identify_file(*subject);
  invocation.rerun_of = settings.rerun_id;
  if (const auto& campaign = settings.campaign.campaign) {
    const auto count = [](std::optional<std::uint64_t> n) {
      return n ? std::optional<std::int64_t>(static_cast<std::int64_t>(*n)) : std::nullopt;
    };
    invocation.campaign = campaign->name;
    invocation.task = count(campaign->task);
    invocation.tasks = count(campaign->tasks);
    if (campaign->tasks) {
      invocation.first_task = static_cast<std::int64_t>(campaign->first);
      invocation.task_step = static_cast<std::int64_t>(campaign->step);
    }
  }
  return std::make_unique<Recorder>(std::move(*settings.record_store), settings.record_shown,
                                    std::move(invocation), err);
}

}  // namespace

int run_tests(std::span<const std::string> args, std::span<const suite::TestCase> registry,
              const Hooks& hooks) {
  keep_broken_pipes_from_killing();
  const suite::ThreadDisplayName named("main");
  FdOutput fd_out(1);
  FdOutput fd_err(2);
  report::Output& out = hooks.stdout_output ? *hooks.stdout_output : fd_out;
  report::Output& err = hooks.stderr_output ? *hooks.stderr_output : fd_err;
  const EnvLookup env = hooks.get_env ? EnvLookup(hooks.get_env) : EnvLookup(platform::get_env);
  // Before anything can fail, the main thread's own reports included.
  suite::set_backtrace_wanted(backtrace_setting(env));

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

  RunSettings settings;
  if (auto failed = read_settings(options, env, err, settings)) return *failed;
  const bool shuffle = settings.shuffle;
  std::optional<std::uint64_t>& seed = settings.seed;
  const CampaignSettings& campaign = settings.campaign;
  PrematureExitMarker premature_exit;
  if (campaign.premature_exit_file) {
    if (auto made = premature_exit.create(*campaign.premature_exit_file); !made)
      return error_line(err, fmt::format("cannot create {} `{}`: {}", kPrematureExitFileVariable,
                                         suite::one_line(*campaign.premature_exit_file),
                                         refusal_reason(made.error())));
  }

  std::unique_ptr<FileOutput> log_output;
  if (auto failed = open_log_file(options, out, err, log_output)) return *failed;

  Options selecting = options;
  if (campaign.test_filter) selecting.filters.push_back(*campaign.test_filter);
  Selection selection = select_tests(registry, selecting);
  if (shuffle && !seed) seed = seed_from_clock();

  if (options.list) {
    if (shuffle) shuffle_tests(selection.tests, *seed);
    report::write_listing(options.format, listed(selection), out);
    out.flush();
    return out.failed() ? io_error(err, "listing tests", out.error()) : kSuccess;
  }

  std::size_t workers = 0;
  if (auto failed = worker_count(options, env, hooks, err, workers)) return *failed;

  // Runs first, then the slice, then their order: every slice is cut from
  // the same list, whatever seed each one shuffles with.
  expand_runs(selection, campaign.repeat, options.run_tests);
  const bool selection_runs_any = runs_any(selection, options.run_tests);
  if (campaign.slice) keep_slice(selection, *campaign.slice, registry.size());
  if (shuffle) shuffle_tests(selection.tests, *seed);
  std::vector<Selected> carried;
  if (!settings.rerun_id.empty()) {
    platform::Status read = platform::ok_status();
    carried = keep_reruns(selection, *settings.record_store, settings.rerun_id, read);
    if (!read)
      return error_line(err, fmt::format("{} is `{}`: {}", kRerunSetting, settings.rerun_id,
                                         read.error().message));
    err.write(selection.tests.empty()
                  ? fmt::format("note: nothing to rerun from {}\n", settings.rerun_id)
                  : fmt::format("note: rerunning {} of {} runs, those that did not pass in {}\n",
                                selection.tests.size(), selection.tests.size() + carried.size(),
                                settings.rerun_id));
    err.flush();
  }

  // A test that takes the report has no terminal unless it says so.
  const bool terminal = hooks.stdout_is_terminal ? hooks.stdout_is_terminal()
                        : hooks.stdout_output ? false
                                              : platform::stdout_is_terminal();
  const report::ReportOptions report_options =
      report_options_for(options, settings, terminal, workers);
  const auto reporter = hooks.make_reporter ? hooks.make_reporter(report_options, out)
                                            : report::make_reporter(report_options, out);
  std::optional<report::LogFile> log;
  if (log_output) log.emplace(*log_output);
  // The one reporter the run loop feeds: the format's, and Bazel's junit
  // document beside it when asked for, ended once and flushed at the end.
  report::MultiReporter reports;
  reports.add(*reporter);
  std::vector<report::Output*> flushed{&out};
  if (log_output) flushed.push_back(log_output.get());

  // The junit document for CI readers, in E2E_JUNIT's file and in Bazel's
  // XML_OUTPUT_FILE: the whole run, with real times, whatever the format on
  // standard output and without the unstable mode; one reporter for each.
  std::vector<JunitFile> junit_files;
  for (const auto& [variable, path] :
       {std::pair{kJunitSetting, campaign.junit_file},
        std::pair{kXmlOutputFileVariable, campaign.xml_output_file}}) {
    if (!path) continue;
    auto created = FileOutput::create(*path);
    if (!created)
      return error_line(err, fmt::format("cannot create {} `{}`: {}", variable,
                                         suite::one_line(*path),
                                         refusal_reason(created.error())));
    junit_files.push_back({variable, std::move(created).value()});
    report::ReportOptions junit_options;
    junit_options.format = report::Format::junit;
    junit_options.show_output = options.show_output;
    junit_options.real_times = true;
    junit_options.workers = workers;
    junit_options.ci_junit = report::ReportOptions::CiJunit{"file_drop_integration",
                                                            platform::host_name()};
    reports.add(report::make_reporter(junit_options, *junit_files.back().output));
    flushed.push_back(junit_files.back().output.get());
  }
  if (campaign.shard_status_file) {
    if (auto touched = touch_file(*campaign.shard_status_file); !touched)
      return error_line(err, fmt::format("cannot create {} `{}`: {}", kShardStatusFileVariable,
                                         suite::one_line(*campaign.shard_status_file),
                                         refusal_reason(touched.error())));
  }

  RunConfig config = run_config_for(options, settings, workers, hooks);
  report::GuardedReporter guarded(reports, std::move(flushed));
  config.output_failed = [&] { return out.failed() || (log_output && log_output->failed()); };
  config.interruptible = true;

  // Before the first worker thread (and the recorder's writer), which
  // inherits the blocked signals.
  handle_interruptions();
  if (options.run_tests) {
    // What earlier runs that were killed left where this one makes its homes.
    const auto& base = campaign.harness.temp_dir;
    const platform::Abandoned abandoned = platform::remove_abandoned(
        base && !base->empty() ? platform::path_from_text(*base) : platform::temp_directory());
    if (abandoned.removed > 0) {
      err.write(fmt::format(
          "note: removed {} sandbox homes left by an earlier run that was killed ({} {})\n",
          abandoned.removed, abandoned.owners.size() == 1 ? "process" : "processes",
          fmt::join(abandoned.owners, ", ")));
      err.flush();
    }
  }
  std::unique_ptr<Recorder> recorder;
  if (settings.record_store) {
    recorder = start_recording(args, env, hooks, settings, workers, err);
    recorder->begin(selection, carried);
    // An interruption's end reaches the recording as it reaches the reports.
    reports.add(std::make_unique<RecordingEnd>(*recorder));
    config.on_result = [&recorder](const report::TestResult& result, const RunFacts& facts) {
      recorder->record(result, facts);
    };
  }
  const RunOutcome outcome = run_selection(selection, config, guarded, log ? &*log : nullptr);
  // The homes are gone by now; what the runs left in their folder goes too.
  platform::remove_private_folders();
  out.flush();
  if (log_output) log_output->flush();
  for (const JunitFile& file : junit_files) file.output->flush();
  const int status =
      conclude(outcome, err, out, log_output.get(), junit_files, campaign, selection_runs_any);
  if (recorder) recorder->finish(status, outcome.summary);
  return status;
}

}  // namespace fdi::runner
