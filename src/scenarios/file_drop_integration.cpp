// The file-drop integration scenarios of velm. Each body builds a sandbox
// home, writes its drop files, runs velm once and judges what it left behind,
// in a fixed order: the first failing step ends the scenario with its text.

#include "scenarios/file_drop_integration.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/invocation.h"
#include "fixtures/run.h"
#include "fixtures/sandbox.h"
#include "fixtures/spool.h"
#include "fixtures/text.h"
#include "suite/check.h"

namespace fdi::scenarios {

using namespace fdi::fixtures;
using suite::optional_code;
using suite::quoted;
using suite::quoted_list;

namespace {

// The headers stop right before the timestamp, so the searches match whatever time velm writes
// there; the trailing space is part of the match.
constexpr std::string_view kCommuneHeader = "## Pending Commune (written ";
constexpr std::string_view kSignoffHeader = "## Pending Signoff (written ";
// Typed as an optional so that it compares with a run's exit code as it stands: a run without an
// exit code is not equal to 0 and fails the check.
constexpr std::optional<int> kSuccess = 0;

// The live context file velm keeps for an agent.
fs::path live_context_path(const fs::path& qav_home, std::string_view agent) {
  // Takes the .qav folder, not the sandbox home above it: for agent a1 the result ends in
  // psyches/tracked/agents/a1/live_context.md. This builds the path and does not look whether the
  // file exists.
  return qav_home / "psyches" / "tracked" / "agents" / std::string(agent) / "live_context.md";
}

// Writes one drop file, creating its .claude folder first.
void write_drop(const fs::path& drop, std::string_view contents) {
  UNWRAP(create_dir_all(UNWRAP(parent_of(drop))));
  UNWRAP(write_file(drop, contents));
}

// One matching body is enough, wherever it stands; other events in the same spool do not matter,
// and an empty spool gives false.
bool any_file_drop_event(const std::vector<std::string>& bodies, std::string_view kind) {
  return std::any_of(bodies.begin(), bodies.end(),
                     [kind](const std::string& body) { return is_file_drop_event(body, kind); });
}

// Whether `attribute` stands in `body` as an attribute of its own: not the
// tail of a longer name (guessed_kind="...", subtype="..."), so the text
// before it is no name character.
bool has_attribute(std::string_view body, std::string_view attribute) {
  const auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ':';
  };
  // A rejected match must not end the search: looking for type="x" in subtype="x" type="x", the
  // first hit is at 3, after the b, and going on from 4 finds the real attribute at 12.
  for (std::size_t at = body.find(attribute); at != std::string_view::npos;
       at = body.find(attribute, at + 1)) {
    // A match at 0 has nothing before it; testing that first keeps body[at - 1] inside the text.
    if (at == 0 || !is_name_char(body[at - 1])) return true;
  }
  return false;
}

}  // namespace

// Both attributes are searched over the whole body, in either order and without asking that they
// belong to one element, so the type in one tag and the kind in another also count.
bool is_file_drop_event(std::string_view body, std::string_view kind) {
  if (!has_attribute(body, R"(type="file_drop")")) return false;
  // The closing quote belongs to the text searched for, so kind commune does not match
  // kind="communes"; kind goes in as it is, without escaping.
  return has_attribute(body, "kind=\"" + std::string(kind) + "\"");
}

// A commune drop file becomes a file-drop event in the agent's spool, and the
// listener then ends by itself with exit code 0.
BODY(scan_emits_file_drop_event) {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("scan1");
  const fs::path work = home.path() / "work";
  UNWRAP(create_dir_all(work));
  const fs::path drop = drop_file_path(work, agent, "commune");
  // The drop is on disk before velm starts, so the listener meets it as an existing file and the
  // scenario has no race between writer and reader.
  write_drop(drop, "phase 30 scan-emit test body");

  Invocation velm = velm_command(home.path());
  velm.working_directory = work;
  velm.arguments = {"poll", agent, "listen", "--setup", "--timeout", "800",
                    "--pulse-interval", "3"};
  const RunOutput run = run_captured(velm, 15, "listener failed to spawn");
  const Text stderr_text = decode_lossy(run.stderr_bytes);
  const std::optional<int> code = run.exit_code;

  // The exit code is judged before the spool, and its message carries stderr, so a listener that
  // broke down is reported as such and not as a missing event.
  CHECK_EQ(code, kSuccess, "listener should exit 0 (PULSE_TRIGGER or signoff); got code={} stderr={}",
           optional_code(code), stderr_text);

  // Events are looked up under the agent's name with -psyche added, not under the agent's own:
  // agent a1 is read from mailbox a1-psyche.
  const std::string mailbox = fmt::format("{}-psyche", agent);
  const std::vector<std::string> bodies = read_spool_bodies(home.path() / ".qav", mailbox);
  // Asks for at least one matching event and not for an exact number; on failure the text lists
  // the bodies found, which tells an empty spool from one with a wrong kind.
  CHECK(any_file_drop_event(bodies, "commune"),
        "expected a file_drop kind=commune EVENT in {}'s spool; got {} bodies: {}", mailbox,
        bodies.size(), quoted_list(bodies));
}

// A signoff drop file ends the listener cleanly: exit code 0, the
// confirmation on standard error and a file-drop event of kind signoff.
BODY(signoff_listener_exits_zero) {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("sgnf");
  const fs::path work = home.path() / "work";
  UNWRAP(create_dir_all(work));
  const fs::path drop = drop_file_path(work, agent, "signoff");
  write_drop(drop, "phase 30 e2e signoff body");

  Invocation velm = velm_command(home.path());
  velm.working_directory = work;
  velm.arguments = {"poll", agent, "listen", "--setup", "--timeout", "800"};
  const RunOutput run = run_captured(velm, 15, "listener failed to spawn");
  const Text stderr_text = decode_lossy(run.stderr_bytes);
  const std::optional<int> code = run.exit_code;

  CHECK_EQ(code, kSuccess, "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code={} stderr={}",
           optional_code(code), stderr_text);
  // The exit code alone does not tell a signoff from another clean end, so the words on stderr are
  // required too. stale_signoff_md_does_not_kill_fresh_live_start asks for their absence, so a
  // change of the wording has to reach both.
  CHECK(stderr_text.contains("signoff dropped"),
        "expected 'signoff dropped' confirmation on stderr; got: {}", stderr_text);

  const std::string mailbox = fmt::format("{}-psyche", agent);
  const std::vector<std::string> bodies = read_spool_bodies(home.path() / ".qav", mailbox);
  CHECK(any_file_drop_event(bodies, "signoff"),
        "expected file_drop kind=signoff EVENT in {}'s spool; bodies={}", mailbox,
        quoted_list(bodies));
}

// A pending commune is printed by psyche-download, written into the live
// context file, and its drop file is consumed.
BODY(psyche_download_appends_pending_commune) {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("psdl");
  const fs::path work = home.path() / "work";
  UNWRAP(create_dir_all(work));
  const fs::path drop = drop_file_path(work, agent, "commune");
  write_drop(drop, "delta content for SC6");

  Invocation velm = velm_command(home.path());
  velm.working_directory = work;
  // No listener is started here, so this one psyche-download call has to find, print, store and
  // delete the drop by itself.
  velm.arguments = {"live", "psyche-download", agent};
  const RunOutput run = run_captured(velm, 10, "psyche-download failed to spawn");
  const Text stdout_text = decode_lossy(run.stdout_bytes);
  const Text stderr_text = decode_lossy(run.stderr_bytes);
  const std::optional<int> code = run.exit_code;

  CHECK_EQ(code, kSuccess,
           "psyche-download MUST exit 0 (Pending append makes payload Some); got code={} "
           "stdout={} stderr={}",
           optional_code(code), stdout_text, stderr_text);
  CHECK(stdout_text.contains(kCommuneHeader),
        "expected mtime-shaped Pending Commune header on stdout; got: {}", stdout_text);
  CHECK(stdout_text.contains("delta content for SC6"), "expected commune body on stdout; got: {}",
        stdout_text);
  // The deletion is checked after the output showed the body, so a drop that was removed without
  // being printed fails at the earlier step.
  CHECK(!path_exists(drop), "drop file must be deleted post-consume; still at {}",
        path_text(drop));

  const fs::path qav_home = home.path() / ".qav";
  const fs::path context = live_context_path(qav_home, agent);
  CHECK(path_exists(context),
        "on-disk context file must be created at {}; QAV_HOME contents under {} = {}",
        path_text(context), path_text(qav_home), quoted_list(list_dir_paths(qav_home)));
  const Text ctx_body = UNWRAP(read_to_string(context));
  CHECK(ctx_body.contains(kCommuneHeader), "on-disk context missing header; got: {}",
        quoted(ctx_body));
  CHECK(ctx_body.contains("delta content for SC6"), "on-disk context missing body; got: {}",
        quoted(ctx_body));
}

// With a commune and a signoff waiting, psyche-download appends the commune
// first, on standard output and on disk, and consumes both drop files.
BODY(psyche_download_appends_both_pending_when_both_exist) {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("psdl2");
  const fs::path work = home.path() / "work";
  UNWRAP(create_dir_all(work));
  const fs::path commune_drop = drop_file_path(work, agent, "commune");
  write_drop(commune_drop, "commune body one");
  const fs::path signoff_drop = drop_file_path(work, agent, "signoff");
  // Goes through write_file alone: write_drop has just made the folder for the commune, and both
  // drops of the agent share it.
  UNWRAP(write_file(signoff_drop, "signoff body two"));

  Invocation velm = velm_command(home.path());
  velm.working_directory = work;
  velm.arguments = {"live", "psyche-download", agent};
  const RunOutput run = run_captured(velm, 10, "psyche-download failed to spawn");
  const Text stdout_text = decode_lossy(run.stdout_bytes);
  const std::optional<int> code = run.exit_code;

  CHECK_EQ(code, kSuccess, "psyche-download exit 0; stdout={}", stdout_text);
  const std::size_t commune_at = stdout_text.find(kCommuneHeader);
  // npos has to be ruled out before the order is compared: it is the largest size_t, so with the
  // commune at 40 and no signoff header, 40 < npos would hold and the order check would pass.
  CHECK(commune_at != std::string::npos, "missing Pending Commune mtime header");
  const std::size_t signoff_at = stdout_text.find(kSignoffHeader);
  CHECK(signoff_at != std::string::npos, "missing Pending Signoff mtime header");
  CHECK(commune_at < signoff_at,
        "commune must precede signoff in append order (D11); commune@{} signoff@{} stdout={}",
        commune_at, signoff_at, stdout_text);
  CHECK_STREAM(stdout, contains("commune body one"));
  CHECK_STREAM(stdout, contains("signoff body two"));

  CHECK(!path_exists(commune_drop), "commune drop must be deleted: {}", path_text(commune_drop));
  CHECK(!path_exists(signoff_drop), "signoff drop must be deleted: {}", path_text(signoff_drop));

  const fs::path context = live_context_path(home.path() / ".qav", agent);
  CHECK(path_exists(context), "on-disk context file must be created: {}", path_text(context));
  const Text ctx_body = UNWRAP(read_to_string(context));
  const std::size_t ctx_commune_at = ctx_body.find(kCommuneHeader);
  CHECK(ctx_commune_at != std::string::npos, "on-disk context missing commune header");
  const std::size_t ctx_signoff_at = ctx_body.find(kSignoffHeader);
  CHECK(ctx_signoff_at != std::string::npos, "on-disk context missing signoff header");
  CHECK(ctx_commune_at < ctx_signoff_at, "on-disk commune must precede signoff: {}",
        quoted(ctx_body));
  CHECK(ctx_body.contains("commune body one"));
  CHECK(ctx_body.contains("signoff body two"));
}

// A signoff left by an earlier generation is drained at live start and
// surfaced in a pending-signoff block, not taken as a signoff teardown.
BODY(stale_signoff_md_does_not_kill_fresh_live_start) {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("stalesig");
  const fs::path work = home.path() / "work";
  UNWRAP(create_dir_all(work));
  const fs::path drop = drop_file_path(work, agent, "signoff");
  // Distinctive text, so that finding it on stdout points to this drop's body; the view refers to
  // a literal and stays valid to the end of the scenario.
  const std::string_view sentinel = "gen42-stale-signoff-body-marker-XYZ";
  write_drop(drop, sentinel);

  Invocation velm = velm_command(home.path());
  velm.working_directory = work;
  velm.arguments = {"live", "start", agent, "--period", "60"};
  // The exit code is left unjudged here, unlike in the listener and download scenarios; the
  // drained file, the markers and stderr decide.
  const RunOutput run = run_captured(velm, 3, "live start failed to spawn");
  const Text stdout_text = decode_lossy(run.stdout_bytes);
  const Text stderr_text = decode_lossy(run.stderr_bytes);

  CHECK(!path_exists(drop), "stale .claude/{}-signoff.md still on disk post-startup; stdout={} stderr={}",
        agent, stdout_text, stderr_text);
  // Ends after the id and without the closing bracket, so further attributes may follow it; for
  // agent a1 the marker ends in id="a1".
  const std::string open_marker = fmt::format("<velm_pending_signoff id=\"{}\"", agent);
  CHECK(stdout_text.contains(open_marker),
        "stdout missing `{}`; without this marker gen43 has no awareness of gen42's pending "
        "signoff. stdout={} stderr={}",
        open_marker, stdout_text, stderr_text);
  CHECK(stdout_text.contains(sentinel),
        "stdout missing sentinel body `{}`; surface-the-body contract broken. stdout={} stderr={}",
        sentinel, stdout_text, stderr_text);
  CHECK(stdout_text.contains("</velm_pending_signoff>"),
        "stdout missing closing `</velm_pending_signoff>` marker; stdout={}", stdout_text);
  // Checked last, when the drop is known to be gone: the missing words then tell that it was
  // drained at startup and not used up by the listener's teardown, which would print them.
  CHECK(!stderr_text.contains("signoff dropped"),
        "listener exited via scan_drop_files signoff teardown — fix did NOT drain the stale file "
        "before poll::run. stderr={}",
        stderr_text);
}

// Registered as ignored: their contracts are covered by velm's own unit tests.
BODY(wrapper_consume_happy_path) {}
// An empty body has no check that could fail, so its record in kRegistry has to carry an ignore
// message; without one it would be registered like an ordinary scenario.
BODY(wrapper_kind_validation_rejects_rogue_kind) {}
BODY(wrapper_path_validation_rejects_non_claude_dir) {}
BODY(wrapper_retains_on_exit_nonzero) {}

namespace {

constexpr suite::SourcePath kSourcePath = __FILE__;

// The registry record of the body at `site`, entered through the fixtures,
// which hold each try's run for the steps the body takes.
constexpr suite::TestCase entered(const suite::BodySite& site, std::string_view source_path,
                                  std::optional<std::string_view> ignore_message = {}) {
  suite::TestCase test = suite::registered(site, source_path, ignore_message);
  // Set after registered() has filled the record, so that this entry point replaces whatever
  // stands there; without it the body would not be entered through the fixtures.
  test.enter = &fixtures::enter;
  return test;
}

// A new scenario has to be put at its place by name, or the static_assert below stops the build:
// it looks for neighbours whose left name is greater than or equal to the right one, so a
// duplicate fails too. By bytes, appends_both comes before appends_pending, as b is less than p.
constexpr std::array kRegistry{
    entered(psyche_download_appends_both_pending_when_both_exist_site, kSourcePath),
    entered(psyche_download_appends_pending_commune_site, kSourcePath),
    entered(scan_emits_file_drop_event_site, kSourcePath),
    entered(signoff_listener_exits_zero_site, kSourcePath),
    entered(stale_signoff_md_does_not_kill_fresh_live_start_site, kSourcePath),
    entered(wrapper_consume_happy_path_site, kSourcePath,
            "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract "
            "locked by Plan 02 file_drop_handler_tests (unit)"),
    entered(wrapper_kind_validation_rejects_rogue_kind_site, kSourcePath,
            "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H"),
    entered(wrapper_path_validation_rejects_non_claude_dir_site, kSourcePath,
            "path containment canonically covered by Plan 02 file_drop_handler_tests::G"),
    entered(wrapper_retains_on_exit_nonzero_site, kSourcePath,
            "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision "
            "locked by Plan 02 unit tests"),
};

// Registration order is ascending byte order of name, each name once.
static_assert(std::ranges::adjacent_find(kRegistry, std::ranges::greater_equal{},
                                         &suite::TestCase::name) == kRegistry.end());

}  // namespace

// The span points at a constexpr array of static storage, so it stays valid for the whole program.
std::span<const suite::TestCase> registry() { return kRegistry; }

}  // namespace fdi::scenarios
