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
#include "platform/process_mark.h"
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

// A junit document's file, and the setting that named it.
struct JunitFile {
  const char* variable;
  std::unique_ptr<FileOutput> output;
};

// The exit status of a run that went its way, with its error line.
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
  // The newer invocations `latest` passed over, with their status.
  std::vector<std::pair<std::string, std::string_view>> rerun_passed_over;
};

// The command line's own settings: capture, shuffle and times.
std::optional<int> read_run_options(const Options& options, const EnvLookup& env,
                                    report::Output& err, RunSettings& into) {
  into.capture = !options.no_capture && !capture_off_setting(env);
  into.shuffle = options.shuffle;
  into.seed = options.shuffle_seed;
  if (options.unstable) {
    if (!into.shuffle) into.shuffle = shuffle_setting(env);
    if (!into.seed) {
      auto setting = shuffle_seed_setting(env);
      if (!setting) return fail_on_main_thread(err, setting.error().message);
      into.seed = setting.value();
    }
  }
  if (into.seed) into.shuffle = true;
  into.take_times = options.report_time || options.ensure_time;
  if (into.take_times) {
    auto setting = time_settings(env);
    if (!setting) return fail_on_main_thread(err, setting.error().message);
    into.times = setting.value();
  }
  return std::nullopt;
}

// The settings beyond the command line, in their documented order:
// E2E_KEEP_FAILED first, then the campaign's.
std::optional<int> read_campaign(const Options& options, const EnvLookup& env,
                                 report::Output& err, RunSettings& into) {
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
  return std::nullopt;
}

// No two outputs may name the same file: the store (its -wal, -shm and
// -journal files too, which SQLite keeps beside it) and the evidence folder
// among them.
std::optional<int> check_output_paths(const Options& options, const CampaignSettings& campaign,
                                      const std::optional<std::filesystem::path>& store,
                                      report::Output& err) {
  std::vector<NamedOutput> outputs;
  if (options.logfile) outputs.push_back({"--logfile", *options.logfile});
  for (const auto& [setting, path] :
       {std::pair{kJunitSetting, &campaign.junit_file},
        std::pair{kXmlOutputFileVariable, &campaign.xml_output_file},
        std::pair{kPrematureExitFileVariable, &campaign.premature_exit_file},
        std::pair{kShardStatusFileVariable, &campaign.shard_status_file}}) {
    if (*path) outputs.push_back({setting, **path});
  }
  if (store) {
    const std::string shown = platform::path_text(*store);
    for (const char* ending : {"", "-wal", "-shm", "-journal"})
      outputs.push_back({kRecordSetting, shown + ending});
    if (campaign.harness.keep_failed_dir)
      outputs.push_back({kKeepFailedSetting, *campaign.harness.keep_failed_dir});
  }
  if (auto twice = named_twice(outputs)) return error_line(err, *twice);
  return std::nullopt;
}

// E2E_RECORD and E2E_RERUN, which come last: the outputs checked, then the
// store opened (which makes it), the rerun's invocation found in it. A
// listing records nothing.
std::optional<int> read_recording(const Options& options, const EnvLookup& env,
                                  report::Output& err, RunSettings& into) {
  if (options.list) return check_output_paths(options, into.campaign, std::nullopt, err);
  auto read = record_settings(env);
  if (!read) return error_line(err, read.error().message);
  const RecordSettings& record = read.value();
  if (auto failed = check_output_paths(options, into.campaign, record.store, err)) return failed;
  if (!record.store) return std::nullopt;
  const std::string shown_value = platform::path_text(*record.store);
  auto opened = store::Store::open_for_writing(*record.store);
  if (!opened)
    return error_line(err, fmt::format("{} is `{}`: {}", kRecordSetting, shown_value,
                                       opened.error().message));
  into.record_store.emplace(std::move(opened).value());
  into.record_shown = shown_value;
  if (record.rerun && *record.rerun == "latest") {
    // An invocation whose recording failed, or that never ended, holds only
    // part of its results: a rerun of it would run what passed.
    auto latest = into.record_store->latest_whole();
    if (!latest)
      return error_line(err, fmt::format("{} is `{}`: {}", kRerunSetting, *record.rerun,
                                         latest.error().message));
    into.rerun_id = std::move(latest.value().id);
    into.rerun_passed_over = std::move(latest.value().passed_over);
  } else if (record.rerun) {
    auto id = into.record_store->resolve(*record.rerun);
    if (!id)
      return error_line(err, fmt::format("{} is `{}`: {}", kRerunSetting, *record.rerun,
                                         id.error().message));
    into.rerun_id = std::move(id).value();
  }
  return std::nullopt;
}

// Reads the settings into `into`; on a bad one, says so and gives the exit
// status.
std::optional<int> read_settings(const Options& options, const EnvLookup& env,
                                 report::Output& err, RunSettings& into) {
  if (auto failed = read_run_options(options, env, err, into)) return failed;
  if (auto failed = read_campaign(options, env, err, into)) return failed;
  return read_recording(options, env, err, into);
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
  invocation.process = platform::process_mark();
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

// What one invocation works with: its standard streams and environment.
struct Io {
  report::Output& out;
  report::Output& err;
  const EnvLookup& env;
};

int print_help(const std::string& program, const Io& io) {
  io.out.write(help_text(program));
  io.out.flush();
  return io.out.failed() ? io_error(io.err, "writing the help", io.out.error()) : kSuccess;
}

// Bazel's premature-exit file, made once the settings are read and removed
// by `marker` when the invocation returns, so only a process that died
// or was interrupted leaves it.
std::optional<int> mark_premature_exit(const CampaignSettings& campaign,
                                       PrematureExitMarker& marker, report::Output& err) {
  if (!campaign.premature_exit_file) return std::nullopt;
  if (auto made = marker.create(*campaign.premature_exit_file); !made)
    return error_line(err, fmt::format("cannot create {} `{}`: {}", kPrematureExitFileVariable,
                                       suite::one_line(*campaign.premature_exit_file),
                                       refusal_reason(made.error())));
  return std::nullopt;
}

// The scenarios the filters keep (Bazel's test filter among them), and the
// shuffle's seed when none was given.
Selection select_scenarios(std::span<const suite::TestCase> registry, const Options& options,
                           RunSettings& settings) {
  Options selecting = options;
  if (settings.campaign.test_filter) selecting.filters.push_back(*settings.campaign.test_filter);
  Selection selection = select_tests(registry, selecting);
  if (settings.shuffle && !settings.seed) settings.seed = seed_from_clock();
  return selection;
}

int list_scenarios(Selection& selection, const Options& options, const RunSettings& settings,
                   const Io& io) {
  if (settings.shuffle) shuffle_tests(selection.tests, *settings.seed);
  report::write_listing(options.format, listed(selection), io.out);
  io.out.flush();
  return io.out.failed() ? io_error(io.err, "listing tests", io.out.error()) : kSuccess;
}

// The runs of one invocation, in the order they start.
struct Runs {
  Selection selection;
  std::vector<Selected> carried;    // what a rerun leaves out
  bool selection_runs_any = false;  // before the slice was cut
};

// Repeats first, then the slice, then their order: every slice is cut from
// the same list, whatever seed each one shuffles with. Then a rerun keeps
// what did not pass before, and says so.
std::optional<int> prepare_runs(const Options& options, RunSettings& settings,
                                std::size_t registry_size, report::Output& err, Runs& runs) {
  const CampaignSettings& campaign = settings.campaign;
  Selection& selection = runs.selection;
  expand_runs(selection, campaign.repeat, options.run_tests);
  runs.selection_runs_any = runs_any(selection, options.run_tests);
  if (campaign.slice) keep_slice(selection, *campaign.slice, registry_size);
  if (settings.shuffle) shuffle_tests(selection.tests, *settings.seed);
  if (settings.rerun_id.empty()) return std::nullopt;
  platform::Status read = platform::ok_status();
  runs.carried = keep_reruns(selection, *settings.record_store, settings.rerun_id, read);
  if (!read)
    return error_line(err, fmt::format("{} is `{}`: {}", kRerunSetting, settings.rerun_id,
                                       read.error().message));
  if (!settings.rerun_passed_over.empty()) {
    std::string passed_over;
    for (const auto& [id, status] : settings.rerun_passed_over)
      passed_over += fmt::format("{}{} ({})", passed_over.empty() ? "" : ", ", id, status);
    err.write(fmt::format("note: {}=latest is {}, the newest invocation recorded whole; passed "
                          "over: {}\n",
                          kRerunSetting, settings.rerun_id, passed_over));
  }
  err.write(selection.tests.empty()
                ? fmt::format("note: nothing to rerun from {}\n", settings.rerun_id)
                : fmt::format("note: rerunning {} of {} runs, those that did not pass in {}\n",
                              selection.tests.size(), selection.tests.size() + runs.carried.size(),
                              settings.rerun_id));
  err.flush();
  return std::nullopt;
}

// Everything the run loop reports to, and the outputs flushed at its end.
struct Reports {
  std::unique_ptr<FileOutput> log_output;  // --logfile
  std::optional<report::LogFile> log;
  std::unique_ptr<report::Reporter> format;  // the format's, on standard output
  std::vector<JunitFile> junit_files;
  // The one reporter the run loop feeds: the format's, with the junit
  // documents and the recording's end beside it when asked for.
  report::MultiReporter all;
  std::vector<report::Output*> flushed;
};

// The format's reporter on standard output, and the log file's writer.
void open_format(const Options& options, const RunSettings& settings, const Hooks& hooks,
                 std::size_t workers, report::Output& out, Reports& reports) {
  // A test that takes the report has no terminal unless it says so.
  const bool terminal = hooks.stdout_is_terminal ? hooks.stdout_is_terminal()
                        : hooks.stdout_output ? false
                                              : platform::stdout_is_terminal();
  const report::ReportOptions report_options =
      report_options_for(options, settings, terminal, workers);
  reports.format = hooks.make_reporter ? hooks.make_reporter(report_options, out)
                                       : report::make_reporter(report_options, out);
  if (reports.log_output) reports.log.emplace(*reports.log_output);
  reports.all.add(*reports.format);
  reports.flushed = {&out};
  if (reports.log_output) reports.flushed.push_back(reports.log_output.get());
}

// The junit document for CI readers, in E2E_JUNIT's file and in Bazel's
// XML_OUTPUT_FILE: the whole run, with real times, whatever the format on
// standard output and without the unstable mode; one reporter for each.
// Then Bazel's shard status file, touched.
std::optional<int> open_ci_files(const Options& options, const CampaignSettings& campaign,
                                 std::size_t workers, report::Output& err, Reports& reports) {
  for (const auto& [variable, path] :
       {std::pair{kJunitSetting, campaign.junit_file},
        std::pair{kXmlOutputFileVariable, campaign.xml_output_file}}) {
    if (!path) continue;
    auto created = FileOutput::create(*path);
    if (!created)
      return error_line(err, fmt::format("cannot create {} `{}`: {}", variable,
                                         suite::one_line(*path),
                                         refusal_reason(created.error())));
    reports.junit_files.push_back({variable, std::move(created).value()});
    report::ReportOptions junit_options;
    junit_options.format = report::Format::junit;
    junit_options.show_output = options.show_output;
    junit_options.real_times = true;
    junit_options.workers = workers;
    junit_options.ci_junit = report::ReportOptions::CiJunit{"file_drop_integration",
                                                            platform::host_name()};
    reports.all.add(report::make_reporter(junit_options, *reports.junit_files.back().output));
    reports.flushed.push_back(reports.junit_files.back().output.get());
  }
  if (campaign.shard_status_file) {
    if (auto touched = touch_file(*campaign.shard_status_file); !touched)
      return error_line(err, fmt::format("cannot create {} `{}`: {}", kShardStatusFileVariable,
                                         suite::one_line(*campaign.shard_status_file),
                                         refusal_reason(touched.error())));
  }
  return std::nullopt;
}

// What earlier runs that were killed left where this one makes its homes.
void sweep_abandoned_homes(const CampaignSettings& campaign, report::Output& err) {
  const auto& base = campaign.harness.temp_dir;
  const platform::Abandoned abandoned = platform::remove_abandoned(
      base && !base->empty() ? platform::path_from_text(*base) : platform::temp_directory());
  if (abandoned.removed == 0) return;
  err.write(fmt::format(
      "note: removed {} sandbox homes left by an earlier run that was killed ({} {})\n",
      abandoned.removed, abandoned.owners.size() == 1 ? "process" : "processes",
      fmt::join(abandoned.owners, ", ")));
  err.flush();
}

// Runs the selection into the reports, recording it when asked, and gives
// the exit status. An interruption ends the process here instead.
int run_and_conclude(std::span<const std::string> args, const Options& options,
                     RunSettings& settings, std::size_t workers, const Hooks& hooks, Runs& runs,
                     Reports& reports, const Io& io) {
  const CampaignSettings& campaign = settings.campaign;
  RunConfig config = run_config_for(options, settings, workers, hooks);
  report::GuardedReporter guarded(reports.all, reports.flushed);
  FileOutput* const log_output = reports.log_output.get();
  config.output_failed = [&] { return io.out.failed() || (log_output && log_output->failed()); };
  config.interruptible = true;

  // Before the first worker thread (and the recorder's writer), which
  // inherits the blocked signals.
  handle_interruptions();
  if (options.run_tests) sweep_abandoned_homes(campaign, io.err);
  std::unique_ptr<Recorder> recorder;
  if (settings.record_store) {
    recorder = start_recording(args, io.env, hooks, settings, workers, io.err);
    recorder->begin(runs.selection, runs.carried);
    // An interruption's end reaches the recording as it reaches the reports.
    reports.all.add(std::make_unique<RecordingEnd>(*recorder));
    config.on_result = [&recorder](const report::TestResult& result, const RunFacts& facts) {
      recorder->record(result, facts);
    };
  }
  const RunOutcome outcome =
      run_selection(runs.selection, config, guarded, reports.log ? &*reports.log : nullptr);
  // Interrupted, the report has been ended and flushed, and the
  // interruption's thread is ending the children.
  if (outcome.interrupted) end_interrupted_process(outcome.still_running);
  // The homes are gone by now; what the runs left in their folder goes too.
  platform::remove_private_folders();
  io.out.flush();
  if (log_output) log_output->flush();
  for (const JunitFile& file : reports.junit_files) file.output->flush();
  const int status = conclude(outcome, io.err, io.out, log_output, reports.junit_files, campaign,
                              runs.selection_runs_any);
  if (recorder) recorder->finish(status, outcome.summary);
  return status;
}

// Everything after the command line parsed: the settings, then listing or
// running, in the documented order of their checks.
int run_command_line(std::span<const std::string> args, const Options& options,
                     std::span<const suite::TestCase> registry, const Hooks& hooks,
                     const Io& io) {
  RunSettings settings;
  if (auto failed = read_settings(options, io.env, io.err, settings)) return *failed;
  PrematureExitMarker premature_exit;
  if (auto failed = mark_premature_exit(settings.campaign, premature_exit, io.err))
    return *failed;
  Reports reports;
  if (auto failed = open_log_file(options, io.out, io.err, reports.log_output)) return *failed;
  Runs runs;
  runs.selection = select_scenarios(registry, options, settings);
  if (options.list) return list_scenarios(runs.selection, options, settings, io);

  std::size_t workers = 0;
  if (auto failed = worker_count(options, io.env, hooks, io.err, workers)) return *failed;
  if (auto failed = prepare_runs(options, settings, registry.size(), io.err, runs))
    return *failed;
  open_format(options, settings, hooks, workers, io.out, reports);
  if (auto failed = open_ci_files(options, settings.campaign, workers, io.err, reports))
    return *failed;
  return run_and_conclude(args, options, settings, workers, hooks, runs, reports, io);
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

  const CommandLine command_line =
      parse_command_line(args.empty() ? args : args.subspan(1), unstable_unlocked(env));
  const Io io{out, err, env};
  if (!command_line.error.empty()) return error_line(err, command_line.error);
  if (command_line.help) return print_help(args.empty() ? "..." : args.front(), io);
  return run_command_line(args, command_line.options, registry, hooks, io);
}

}  // namespace fdi::runner
