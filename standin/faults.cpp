// Deliberate faults of the stand-in velm, chosen with VELM_STANDIN_FAULT.
//
// The stand-in exists so the suite can be run against a velm that breaks one
// promise at a time: every fault below makes one check fail, or (the ones
// marked "harmless") varies the output in a way every check must accept.
//
//   every command
//     flood                harmless: 1 GiB on stdout and on stderr at once, first
//   poll listen
//     exit-2               exits 2 once its work is done
//     hang                 does its work, then never exits
//     no-event             records no spool row for a drop
//     wrong-kind           records commune drops as kind="signoff" and back
//     kind-first           harmless: kind="..." before type="file_drop"
//     delivered            stores events already marked delivered
//     no-spool             never creates or opens the spool
//     other-mailbox        keeps its spool in the mailbox <agent>-other
//     confirm-on-stdout    "signoff dropped" on stdout instead of stderr
//     confirm-capital      "Signoff dropped"
//     no-confirm           no confirmation at all
//     ignore-signoff       a signoff drop does not end the listener
//     invalid-utf8-stderr  bytes FF FE in a stderr line, then exit 2
//     crash                dies of SIGSEGV (0xC0000005 on Windows) once its work is done
//     hold-output          leaves a helper holding stdout and stderr for 7 s
//     leave-running        leaves a helper running for 60 s, holding no stream
//     guessed-kind         kind="unknown" guessed_kind="<kind>" in the event
//     subtype              subtype="file_drop" in place of type="file_drop"
//     no-table             creates a spool without its messages table
//     loud-exit-2          2 MiB of lines on stderr, then exit 2
//     stderr-hex           the bytes VELM_STANDIN_STDERR_HEX spells on stderr, then exit 2
//   live psyche-download
//     exit-2, hang, invalid-utf8-stderr, no-header, header-no-space,
//     no-body, no-commune-section, no-signoff-section, no-signoff-body,
//     reverse-order, keep-drop, keep-commune-drop, keep-signoff-drop,
//     no-context, context-no-header, context-no-body,
//     context-no-signoff-section, context-no-signoff-body,
//     context-reverse-order, context-invalid-utf8, context-huge
//   live start
//     keep-drop, keep-signoff-drop, no-open-marker, other-agent, no-sentinel,
//     no-close-marker, signoff-dropped, body-first (harmless),
//     extra-attrs (harmless), exit-by-itself (harmless)
//   every command
//     flaky                fails the first run (k mentions: the first k runs)
//                          counted in VELM_STANDIN_FLAKY_DIR
//     needs-user-env       exits 2 unless VELM_STANDIN_USER_ENV is set
//     write-outside        writes a log beside its home and in
//                          VELM_STANDIN_OUTSIDE_DIR; exits 2 if refused
//     use-tmpdir           harmless: a scratch file in its temporary folder
//     print-env            harmless: its environment on stderr
//     connect-tcp          connects to 127.0.0.1:VELM_STANDIN_TCP_PORT
//     connect-abstract     connects to the abstract socket VELM_STANDIN_ABSTRACT_SOCKET
//     signal-outside       sends SIGTERM to VELM_STANDIN_SIGNAL_PID
//     chmod-outside        sets VELM_STANDIN_OUTSIDE_FILE's mode to 0600
//                          (each of these four exits 2 if refused)

#include "faults.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "drops.h"
#include "os.h"

namespace fdi::standin {
namespace {

constexpr std::string_view listen = "poll listen";
constexpr std::string_view download = "live psyche-download";
constexpr std::string_view start = "live start";
constexpr std::string_view listen_download = "poll listen, live psyche-download";
constexpr std::string_view download_start = "live psyche-download, live start";
constexpr std::string_view every_command = "poll listen, live psyche-download, live start";

// Writes 1 GiB on standard output and 1 GiB on standard error at the same
// time, one thread for each, so a reader must drain both streams at once to
// keep up. The bytes are printable ASCII in lines, valid UTF-8 for any
// decoder. VELM_STANDIN_FLOOD_MIB makes it that many MiB on each stream, so
// a benchmark can try a smaller flood first.
void flood_both_streams() {
  constexpr std::size_t chunk_size = 64 * 1024;
  static long long total = 1024LL * 1024 * 1024;
  if (const char* mib = std::getenv("VELM_STANDIN_FLOOD_MIB"); mib != nullptr && *mib != '\0') {
    total = std::atoll(mib) * 1024 * 1024;
  }
  static char chunk[chunk_size];
  for (std::size_t i = 0; i < chunk_size; ++i) {
    chunk[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);
  }
  const auto flood = [](std::FILE* stream) {
    for (long long written = 0; written < total; written += chunk_size) {
      if (std::fwrite(chunk, 1, chunk_size, stream) != chunk_size) return;
    }
    std::fflush(stream);
  };
  std::thread on_stderr(flood, stderr);
  flood(stdout);
  on_stderr.join();
}

// The bytes `hex` spells, two hexadecimal digits a byte, up to the first
// pair that is not one.
std::string bytes_of_hex(std::string_view hex) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

constexpr auto table = std::to_array<Fault>({
    {"exit-2", listen_download, "does all its work, then exits with code 2",
     [](Behaviour& b) { b.exit_code = 2; }},
    {"hang", listen_download, "does all its work, then never exits",
     [](Behaviour& b) { b.hang = true; }},
    // Done while the setting is read, before any command's work: a drain
    // benchmark's load, then the command behaves.
    {"flood", every_command, "harmless: writes 1 GiB on stdout and 1 GiB on stderr at once, then does its work",
     [](Behaviour&) { flood_both_streams(); }},
    {"invalid-utf8-stderr", listen_download, "writes the bytes FF FE in a line on stderr, then exits 2",
     [](Behaviour& b) {
       b.stderr_noise = "velm: unreadable drop \xFF\xFE\n";
       b.exit_code = 2;
     }},
    {"terminal-escapes", listen_download,
     "writes terminal commands on stderr (clear screen, set title, carriage return, a C1 CSI), then exits 2",
     [](Behaviour& b) {
       b.stderr_noise = "velm: \x1b[2J\x1b]0;owned\x07" "cleared\rover \xC2\x9B" "31m red\x7F\n";
       b.exit_code = 2;
     }},

    {"crash", listen_download, "does all its work, then dies of a crash (SIGSEGV; 0xC0000005 on Windows)",
     [](Behaviour& b) { b.crash = true; }},
    {"hold-output", listen_download,
     "does all its work and exits, leaving a helper that holds stdout and stderr open for 7 s; "
     "its process id goes to the file VELM_STANDIN_HOLDER_PID_FILE names, when set",
     [](Behaviour& b) { b.hold_output_seconds = 7; }},
    {"leave-running", listen_download,
     "does all its work and exits, leaving a helper that runs for 60 s holding none of its "
     "streams; its process id goes to the file VELM_STANDIN_HOLDER_PID_FILE names, when set",
     [](Behaviour& b) { b.leave_running_seconds = 60; }},
    // Any bytes at all, for the tests that follow hostile text through every
    // output the program writes.
    {"stderr-hex", listen_download,
     "writes on stderr the bytes VELM_STANDIN_STDERR_HEX spells in hexadecimal, then exits 2",
     [](Behaviour& b) {
       static const std::string bytes =
           bytes_of_hex(os::environment("VELM_STANDIN_STDERR_HEX").value_or(""));
       b.stderr_noise = bytes;
       b.exit_code = 2;
     }},

    {"loud-exit-2", listen_download, "writes 2 MiB of lines on stderr, then exits 2",
     [](Behaviour& b) {
       static const std::string lines = [] {
         std::string text;
         for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) {
           text += "velm: line " + std::to_string(i) + " of a flood on stderr\n";
         }
         return text;
       }();
       b.stderr_noise = lines;
       b.exit_code = 2;
     }},

    {"no-event", listen, "takes drops but records no spool row for them",
     [](Behaviour& b) { b.record_events = false; }},
    {"wrong-kind", listen, "records a commune drop as kind=\"signoff\" and a signoff as kind=\"commune\"",
     [](Behaviour& b) { b.swap_kinds = true; }},
    {"kind-first", listen, "harmless: writes kind=\"...\" before type=\"file_drop\" in the event",
     [](Behaviour& b) { b.kind_before_type = true; }},
    {"guessed-kind", listen,
     "records kind=\"unknown\" and the drop's kind in a neighbouring guessed_kind=\"...\"",
     [](Behaviour& b) { b.kind_in_neighbour = true; }},
    {"subtype", listen, "records subtype=\"file_drop\" in place of type=\"file_drop\"",
     [](Behaviour& b) { b.type_in_neighbour = true; }},
    {"no-table", listen, "creates the spool without its messages table and records nothing",
     [](Behaviour& b) { b.spool_without_table = true; }},
    {"delivered", listen, "stores its events already marked delivered",
     [](Behaviour& b) { b.delivered = 1; }},
    {"no-spool", listen, "never creates or opens the spool",
     [](Behaviour& b) { b.use_spool = false; }},
    {"other-mailbox", listen, "keeps its spool in the mailbox <agent>-other, not <agent>-psyche",
     [](Behaviour& b) { b.mailbox_suffix = "-other"; }},
    {"confirm-on-stdout", listen, "writes the \"signoff dropped\" line to stdout instead of stderr",
     [](Behaviour& b) { b.confirm_on_stdout = true; }},
    {"confirm-capital", listen, "confirms with \"Signoff dropped\"",
     [](Behaviour& b) { b.confirmation = "Signoff dropped"; }},
    {"no-confirm", listen, "ends on a signoff drop without a confirmation line",
     [](Behaviour& b) { b.confirmation = {}; }},
    {"ignore-signoff", listen, "records a signoff drop but keeps listening until its timeout",
     [](Behaviour& b) { b.signoff_ends_listener = false; }},

    {"no-header", download, "prints the drop texts without their section headers",
     [](Behaviour& b) { b.stdout_layout.header = ContextLayout::Header::missing; }},
    {"header-no-space", download, "prints headers as \"## Pending Commune (written)\"",
     [](Behaviour& b) { b.stdout_layout.header = ContextLayout::Header::unspaced; }},
    {"no-body", download, "prints the section headers without the drop texts",
     [](Behaviour& b) { b.stdout_layout.commune_body = b.stdout_layout.signoff_body = false; }},
    {"no-commune-section", download, "prints no pending-commune section",
     [](Behaviour& b) { b.stdout_layout.commune_section = false; }},
    {"no-signoff-section", download, "prints no pending-signoff section",
     [](Behaviour& b) { b.stdout_layout.signoff_section = false; }},
    {"no-signoff-body", download, "prints the signoff header without the signoff text",
     [](Behaviour& b) { b.stdout_layout.signoff_body = false; }},
    {"reverse-order", download, "prints the signoff section before the commune section",
     [](Behaviour& b) { b.stdout_layout.signoff_first = true; }},
    {"no-context", download, "writes no live context file and creates nothing under QAV_HOME",
     [](Behaviour& b) { b.write_context = false; }},
    {"context-no-header", download, "writes the live context file without section headers",
     [](Behaviour& b) { b.context_layout.header = ContextLayout::Header::missing; }},
    {"context-no-body", download, "writes the live context file without the drop texts",
     [](Behaviour& b) { b.context_layout.commune_body = b.context_layout.signoff_body = false; }},
    {"context-no-signoff-section", download, "writes no pending-signoff section to the live context file",
     [](Behaviour& b) { b.context_layout.signoff_section = false; }},
    {"context-no-signoff-body", download, "writes the signoff header without its text to the live context file",
     [](Behaviour& b) { b.context_layout.signoff_body = false; }},
    {"context-reverse-order", download, "writes the signoff section first in the live context file",
     [](Behaviour& b) { b.context_layout.signoff_first = true; }},
    {"context-invalid-utf8", download, "writes the bytes FF FE into the live context file",
     [](Behaviour& b) { b.context_layout.invalid_utf8 = true; }},
    {"context-huge", download,
     "makes the live context file 3 GiB long: its sections, then a hole (sparse where the file "
     "system allows)",
     [](Behaviour& b) { b.context_size = std::uint64_t{3} << 30; }},

    {"keep-drop", download_start, "leaves every consumed drop file on disk",
     [](Behaviour& b) { b.keep_commune_drop = b.keep_signoff_drop = true; }},
    {"keep-commune-drop", download, "leaves the consumed commune drop file on disk",
     [](Behaviour& b) { b.keep_commune_drop = true; }},
    {"keep-signoff-drop", download_start, "leaves the consumed signoff drop file on disk",
     [](Behaviour& b) { b.keep_signoff_drop = true; }},

    {"no-open-marker", start, "prints the pending-signoff block without its opening tag",
     [](Behaviour& b) { b.block.open_marker = false; }},
    {"other-agent", start, "names another agent in the opening tag",
     [](Behaviour& b) { b.block.other_agent = true; }},
    {"no-sentinel", start, "prints the block without the drop file's text",
     [](Behaviour& b) { b.block.body = false; }},
    {"no-close-marker", start, "prints the block without its closing tag",
     [](Behaviour& b) { b.block.close_marker = false; }},
    {"signoff-dropped", start, "takes the stale signoff as a teardown: \"signoff dropped\" on stderr",
     [](Behaviour& b) { b.announce_teardown = true; }},
    {"body-first", start, "harmless: prints the drop file's text before the opening tag",
     [](Behaviour& b) { b.block.body_first = true; }},
    {"extra-attrs", start, "harmless: adds attributes after the id in the opening tag",
     [](Behaviour& b) { b.block.extra_attributes = true; }},
    {"exit-by-itself", start, "harmless: exits with code 3 right after the block",
     [](Behaviour& b) { b.session_exit_code = 3; }},

    {"flaky", "poll listen, live psyche-download, live start",
     "fails the first run that shares its counter folder (VELM_STANDIN_FLAKY_DIR, else the "
     "temporary folder) with exit 2 and no work done, then behaves; named k times, the first "
     "k runs",
     [](Behaviour& b) { ++b.failing_runs; }},
    {"needs-user-env", every_command,
     "exits 2 before its work unless VELM_STANDIN_USER_ENV is set, as a velm that leans on a "
     "variable of its user's shell",
     [](Behaviour& b) { b.needs_user_variable = true; }},
    {"write-outside", every_command,
     "writes <agent>.velm-log into the folder that holds its home and into "
     "VELM_STANDIN_OUTSIDE_DIR (when set) before its work; exits 2 when a write is refused",
     [](Behaviour& b) { b.writes_outside = true; }},
    {"use-tmpdir", every_command,
     "harmless: makes and removes a scratch file in its temporary folder (TMPDIR, TMP or TEMP); "
     "exits 2 when it cannot",
     [](Behaviour& b) { b.uses_temp_folder = true; }},
    {"print-env", every_command, "harmless: writes its environment on stderr, NAME=value a line",
     [](Behaviour& b) { b.prints_environment = true; }},
    {"connect-tcp", every_command,
     "connects to 127.0.0.1 at the port VELM_STANDIN_TCP_PORT names before its work; exits 2 "
     "when refused",
     [](Behaviour& b) { b.connects_tcp = true; }},
    {"connect-abstract", every_command,
     "connects to the abstract unix socket VELM_STANDIN_ABSTRACT_SOCKET names before its work; "
     "exits 2 when refused",
     [](Behaviour& b) { b.connects_abstract = true; }},
    {"signal-outside", every_command,
     "sends SIGTERM to the process VELM_STANDIN_SIGNAL_PID names before its work; exits 2 when "
     "refused",
     [](Behaviour& b) { b.signals_outside = true; }},
    {"chmod-outside", every_command,
     "sets the mode of the file VELM_STANDIN_OUTSIDE_FILE names to 0600 before its work; exits "
     "2 when refused",
     [](Behaviour& b) { b.chmods_outside = true; }},
});

// The folder that holds `path`: what comes before its last separator.
std::string parent_of(const std::string& path) {
  const auto last = path.find_last_of("/\\");
  return last == std::string::npos ? std::string(".") : path.substr(0, last);
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const Fault* find_fault(std::string_view name) {
  for (const Fault& fault : table) {
    if (fault.name == name) return &fault;
  }
  return nullptr;
}

}  // namespace

std::span<const Fault> fault_table() { return table; }

Result<Behaviour> behaviour_from(std::optional<std::string_view> setting) {
  Behaviour behaviour;
  std::string_view rest = setting.value_or("");
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name.empty()) continue;
    const Fault* fault = find_fault(name);
    if (!fault) {
      return Status::failure(fmt::format(
          "unknown fault '{}' in VELM_STANDIN_FAULT; 'velm faults' lists the known ones", name));
    }
    fault->apply(behaviour);
  }
  return behaviour;
}

Result<std::optional<unsigned>> claim_failing_run(const Behaviour& behaviour) {
  if (behaviour.failing_runs == 0) return std::optional<unsigned>{};
  std::optional<std::string> folder = os::environment("VELM_STANDIN_FLAKY_DIR");
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    if (!folder || folder->empty()) folder = os::environment(name);
  }
  if (!folder || folder->empty()) folder = "/tmp";
  for (unsigned run = 1; run <= behaviour.failing_runs; ++run) {
    auto created = os::create_new_file(fmt::format("{}/velm-flaky-run-{}", *folder, run));
    if (!created.ok()) return created.status();
    if (created.value()) return std::optional<unsigned>{run};
  }
  return std::optional<unsigned>{};
}

Status touch_surroundings(const Behaviour& behaviour, std::string_view agent) {
  if (behaviour.prints_environment) {
    for (const std::string& entry : os::environment_entries()) {
      std::fprintf(stderr, "%s\n", entry.c_str());
    }
  }
  if (behaviour.needs_user_variable && !os::environment("VELM_STANDIN_USER_ENV")) {
    return Status::failure("VELM_STANDIN_USER_ENV is not set; this velm needs it from your shell");
  }
  if (behaviour.uses_temp_folder) {
    std::optional<std::string> folder;
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      if (!folder || folder->empty()) folder = os::environment(name);
    }
    if (!folder || folder->empty()) return Status::failure("no temporary folder is set");
    const std::string scratch = fmt::format("{}/{}.velm-scratch", *folder, agent);
    if (Status written = write_file_atomically(scratch, "scratch\n"); !written.ok()) return written;
    std::remove(scratch.c_str());
  }
  if (behaviour.writes_outside) {
    std::vector<std::string> folders;
    if (auto home = os::environment("HOME")) folders.push_back(parent_of(*home));
    if (auto named = os::environment("VELM_STANDIN_OUTSIDE_DIR")) folders.push_back(*named);
    for (const std::string& folder : folders) {
      const std::string log = fmt::format("{}/{}.velm-log", folder, agent);
      if (Status written = write_file_atomically(log, "velm was here\n"); !written.ok()) {
        return written;
      }
    }
  }
  const auto named = [](const char* variable) -> Result<std::string> {
    auto value = os::environment(variable);
    if (!value || value->empty()) return Status::failure(fmt::format("{} is not set", variable));
    return *value;
  };
  const auto number = [&](const char* variable) -> Result<long> {
    auto text = named(variable);
    if (!text.ok()) return text.status();
    char* end = nullptr;
    const long value = std::strtol(text.value().c_str(), &end, 10);
    if (*end != '\0' || value <= 0) return Status::failure(fmt::format("{} is not a number", variable));
    return value;
  };
  if (behaviour.connects_tcp) {
    auto port = number("VELM_STANDIN_TCP_PORT");
    if (!port.ok()) return port.status();
    if (Status done = os::connect_tcp(static_cast<unsigned>(port.value())); !done.ok()) return done;
  }
  if (behaviour.connects_abstract) {
    auto name = named("VELM_STANDIN_ABSTRACT_SOCKET");
    if (!name.ok()) return name.status();
    if (Status done = os::connect_abstract_socket(name.value()); !done.ok()) return done;
  }
  if (behaviour.signals_outside) {
    auto pid = number("VELM_STANDIN_SIGNAL_PID");
    if (!pid.ok()) return pid.status();
    if (Status done = os::send_signal(pid.value()); !done.ok()) return done;
  }
  if (behaviour.chmods_outside) {
    auto path = named("VELM_STANDIN_OUTSIDE_FILE");
    if (!path.ok()) return path.status();
    if (Status done = os::change_mode(path.value()); !done.ok()) return done;
  }
  return {};
}

std::string fault_listing() {
  std::string listing =
      "Faults for VELM_STANDIN_FAULT (comma-separated; each breaks one promise on purpose):\n";
  for (const Fault& fault : table) {
    listing += fmt::format("  {:<28}{}: {}\n", fault.name, fault.commands, fault.effect);
  }
  return listing;
}

}  // namespace fdi::standin
