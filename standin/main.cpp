// The stand-in velm: command line, environment and dispatch.

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "commands.h"
#include "faults.h"
#include "os.h"

namespace {

using namespace fdi::standin;

// Turns the command line and a few environment variables into one command run and its exit status.
// The arguments are parsed first; help and the fault listing are then answered at once, while
// other actions need the state directory, the fault setting and the working directory, gathered
// into a Context. A fault that makes the whole run fail is settled before the command is
// dispatched, so the command never starts in such a run.
constexpr int usage_error = 2;

int refuse(const Status& status) {
  std::fprintf(stderr, "velm: error: %s\n", status.message().c_str());
  return usage_error;
}

// Unset and empty are refused alike. A relative path is refused because its meaning would change
// with the working directory.
Result<std::string> qav_home() {
  const std::optional<std::string> value = os::environment("QAV_HOME");
  if (!value || value->empty()) {
    return Status::failure("QAV_HOME is not set; it must name velm's state directory");
  }
  if (!os::is_absolute_path(*value)) {
    return Status::failure(fmt::format("QAV_HOME must be an absolute path, got '{}'", *value));
  }
  return *value;
}

// VELM_STANDIN_FAULT_IF=NAME=VALUE: the faults are for the runs whose
// environment has NAME set to VALUE, so one task of a campaign can fail.
bool fault_applies(const std::optional<std::string>& condition) {
  if (!condition || condition->empty()) return true;
  const auto equals = condition->find('=');
  // A condition without '=' matches no run, so it switches the faults off.
  if (equals == std::string::npos) return false;
  // Split at the first '=', so "TASK=a=b" compares the variable TASK with "a=b".
  const std::optional<std::string> value =
      os::environment(condition->substr(0, equals).c_str());
  return value && *value == condition->substr(equals + 1);
}

int run(const Request& request) {
  // Answered before QAV_HOME is looked at, so help works without a state directory.
  if (request.action == Request::Action::help) {
    std::fputs(std::string(help_text(request.help_topic)).c_str(), stdout);
    return 0;
  }
  if (request.action == Request::Action::faults) {
    std::fputs(fault_listing().c_str(), stdout);
    return 0;
  }

  auto home = qav_home();
  if (!home.ok()) return refuse(home.status());
  std::optional<std::string> fault_setting = os::environment("VELM_STANDIN_FAULT");
  if (!fault_applies(os::environment("VELM_STANDIN_FAULT_IF"))) fault_setting.reset();
  // The view points into fault_setting, which must stay alive and unchanged while the view is
  // used.
  auto behaviour = behaviour_from(fault_setting ? std::optional<std::string_view>(*fault_setting)
                                                : std::nullopt);
  if (!behaviour.ok()) return refuse(behaviour.status());
  auto failing_run = claim_failing_run(behaviour.value());
  if (!failing_run.ok()) return fail(failing_run.status());
  if (failing_run.value()) {
    std::fprintf(stderr, "velm: flaky fault: failing run %u of the first %u\n",
                 *failing_run.value(), behaviour.value().failing_runs);
    return 2;
  }
  if (Status touched = touch_surroundings(behaviour.value(), request.agent); !touched.ok()) {
    std::fprintf(stderr, "velm: error: %s\n", touched.message().c_str());
    return 2;
  }
  auto work_dir = os::working_directory();
  if (!work_dir.ok()) return fail(work_dir.status());

  const Context context{request.agent, home.value(), work_dir.value(), behaviour.value()};
  switch (request.action) {
    case Request::Action::listen: return run_listen(context, request.listen);
    case Request::Action::psyche_download: return run_psyche_download(context);
    case Request::Action::live_start: return run_live_start(context, request.start);
    // Help and the fault listing returned above, so they do not get here.
    default: return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The helper of the hold-output and leave-running faults.
  if (const auto hold = os::environment("VELM_STANDIN_HOLD_SECONDS"); hold && !hold->empty()) {
    // Text that is not a number reads as 0 and ends the helper at once.
    std::this_thread::sleep_for(std::chrono::seconds(std::strtoul(hold->c_str(), nullptr, 10)));
    return 0;
  }
  os::prepare_standard_streams();
  const std::vector<std::string> texts = os::arguments(argc, argv);
  // These views point into texts, which must outlive them.
  const std::vector<std::string_view> args(texts.begin(), texts.end());
  auto request = parse_command_line(args);
  if (!request.ok()) return refuse(request.status());
  return run(request.value());
}
