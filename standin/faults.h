#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "status.h"

namespace fdi::standin {

// How one destination (standard output or the live context file) lays out
// the pending drops.
struct ContextLayout {
  enum class Header { stamped, unspaced, missing };
  Header header = Header::stamped;
  bool commune_section = true;
  bool signoff_section = true;
  bool commune_body = true;
  bool signoff_body = true;
  bool signoff_first = false;
  bool invalid_utf8 = false;
};

// How `live start` writes the pending-signoff block.
struct SignoffBlock {
  bool open_marker = true;
  bool other_agent = false;
  bool extra_attributes = false;
  bool body = true;
  bool close_marker = true;
  bool body_first = false;
};

// Everything the commands do that a fault can change. The defaults are the
// correct behaviour; each fault changes one promise.
struct Behaviour {
  // poll listen and live psyche-download.
  std::optional<int> exit_code;  // exit with this code once the work is done
  bool hang = false;             // never exit once the work is done
  std::string_view stderr_noise; // written to stderr just before exiting
  bool crash = false;            // die of a crash once the work is done
  unsigned hold_output_seconds = 0;  // leave a helper holding the output this long
  unsigned leave_running_seconds = 0;  // leave a helper holding nothing this long

  // Every command: the `flaky` fault, once per mention. See claim_failing_run.
  unsigned failing_runs = 0;

  // Every command: what it does with the world around its home, before its
  // work. See touch_surroundings.
  bool needs_user_variable = false;  // refuses to run without VELM_STANDIN_USER_ENV
  bool writes_outside = false;       // writes a log beside its home and in VELM_STANDIN_OUTSIDE_DIR
  bool uses_temp_folder = false;     // writes and removes a scratch file in its temporary folder
  bool prints_environment = false;   // its environment on stderr
  bool connects_tcp = false;         // to 127.0.0.1:VELM_STANDIN_TCP_PORT
  bool connects_abstract = false;    // to the abstract socket VELM_STANDIN_ABSTRACT_SOCKET
  bool signals_outside = false;      // SIGTERM to VELM_STANDIN_SIGNAL_PID
  bool chmods_outside = false;       // VELM_STANDIN_OUTSIDE_FILE's mode set to 0600

  // poll listen.
  bool use_spool = true;
  std::string_view mailbox_suffix = "-psyche";  // the spool's mailbox is <agent><suffix>
  bool record_events = true;
  bool swap_kinds = false;
  bool kind_before_type = false;
  bool kind_in_neighbour = false;
  bool type_in_neighbour = false;
  bool spool_without_table = false;
  int delivered = 0;
  bool signoff_ends_listener = true;
  std::string_view confirmation = "signoff dropped";
  bool confirm_on_stdout = false;

  // live psyche-download.
  ContextLayout stdout_layout;
  ContextLayout context_layout;
  bool write_context = true;
  // The live context file is then made this long, the rest a hole (0: as written).
  std::uint64_t context_size = 0;

  // live psyche-download and live start.
  bool keep_commune_drop = false;
  bool keep_signoff_drop = false;

  // live start.
  SignoffBlock block;
  std::optional<int> session_exit_code;  // end the session at once after the block
  bool announce_teardown = false;
};

// One entry of the fault table.
struct Fault {
  std::string_view name;
  std::string_view commands;  // the commands whose behaviour it changes
  std::string_view effect;    // what it does, and which promise it breaks
  void (*apply)(Behaviour&);
};

// Every fault the stand-in knows, in the order `velm faults` lists them.
std::span<const Fault> fault_table();

// The behaviour selected by a VELM_STANDIN_FAULT value: a comma-separated
// list of fault names, applied in order. An empty or absent value selects
// the correct behaviour; an unknown name is refused.
Result<Behaviour> behaviour_from(std::optional<std::string_view> setting);

// The `flaky` fault: whether this run is one of the first
// `behaviour.failing_runs` runs that share a counter folder, in which case it
// fails. Runs are counted by creating the files `velm-flaky-run-1`,
// `velm-flaky-run-2`, ... each with an exclusive create, so concurrent runs
// never claim the same one. The folder is VELM_STANDIN_FLAKY_DIR, else the
// temporary folder (TMPDIR, TMP or TEMP): a test that wants a count of its
// own gives it a folder of its own. Returns the run's number (from 1) when it
// must fail, nothing when it behaves.
Result<std::optional<unsigned>> claim_failing_run(const Behaviour& behaviour);

// The faults that concern what velm meets outside its home, done before
// any command's work: the environment printed on stderr, one NAME=value a
// line; VELM_STANDIN_USER_ENV required, as a velm that leans on a variable
// of its user's shell; a scratch file made and removed in the temporary
// folder (TMPDIR, TMP or TEMP); `<agent>.velm-log` written into the folder
// that holds HOME (the test program's temporary folder) and into
// VELM_STANDIN_OUTSIDE_DIR when that is set, as a velm that logs outside
// its home; a TCP connection, an abstract socket's, a signal and a mode
// change aimed outside, as a velm that reaches past its home. The first
// step that fails is the error.
Status touch_surroundings(const Behaviour& behaviour, std::string_view agent);

// The fault listing printed by `velm faults`.
std::string fault_listing();

}  // namespace fdi::standin
