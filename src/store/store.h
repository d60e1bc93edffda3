#pragma once

// The store room: the SQLite file E2E_RECORD writes and file_drop_runs
// reads. It holds every recorded invocation of the test program, each of its
// runs, every try of a run, and the spans of a try. It uses the platform room
// and SQLite, and knows nothing of the runner or the reports.
//
// Threads: a Store is one connection, used by one thread at a time. Several
// processes (and several Stores) may write one file at once: each write is
// one transaction, and a writer waits for another's to end (a busy timeout)
// rather than failing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "text/shared_text.h"

struct sqlite3;

namespace fdi::store {

namespace fs = std::filesystem;

// The layout this build reads and writes, kept in the file's user_version.
inline constexpr int kSchemaVersion = 5;
// The oldest layout still read (and brought up to date when written): 1
// kept no velm path per try, 2 no working directory, 3 no campaign, 4 no
// mark of an unrecorded or unclosed invocation and each try's output whole.
inline constexpr int kOldestSchemaVersion = 1;
// What marks a file as a store of this program, in SQLite's application_id
// ("fdir"). Builds before version 5 left it 0.
inline constexpr std::int32_t kApplicationId = 0x66646972;

// Instants are nanoseconds since 1970-01-01T00:00:00Z (UTC).
using Nanos = std::int64_t;

// A file's identity across runs: where it was, its size, modification time
// and SHA-256 (64 lower-case hex digits; empty when it could not be read).
struct FileIdentity {
  std::string path;
  std::int64_t size = -1;
  Nanos modified = 0;
  std::string sha256;
};

// How an invocation ended.
inline constexpr std::string_view kRunning = "running";  // no end recorded (yet)
inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kRefused = "refused";  // an output error ended it
// How an invocation is shown beside those (never recorded as `ended`): its
// recording failed on the way, or it was never closed and its process is
// gone.
inline constexpr std::string_view kUnrecorded = "unrecorded";
inline constexpr std::string_view kIncomplete = "incomplete";

struct Invocation {
  std::string id;  // 32 lower-case hex digits: 128 random bits
  Nanos started = 0;
  std::optional<Nanos> ended_at;
  std::string ended = std::string(kRunning);
  std::optional<int> signal;       // when interrupted: by which signal
  std::optional<int> exit_status;  // once ended
  std::vector<std::string> arguments;
  // Every E2E_* and Bazel setting in effect, by name.
  std::vector<std::pair<std::string, std::string>> settings;
  std::int64_t workers = 0;
  std::optional<std::uint64_t> shuffle_seed;
  std::string host;
  std::string program_version;  // the commit the program was built from
  FileIdentity velm;
  std::string rerun_of;  // the invocation E2E_RERUN named, or empty
  // The campaign it is one task of (E2E_CAMPAIGN, or its Slurm array job),
  // empty for none; its task, and the tasks the campaign has: first_task +
  // k * task_step for k from 0 below tasks (each known when it was given).
  std::string campaign;
  std::optional<std::int64_t> task, tasks, first_task, task_step;
  // Tallies, as the summary line gives them, and the flaky runs among the
  // passed ones; filled from the runs when the invocation ends.
  std::int64_t passed = 0, failed = 0, flaky = 0, ignored = 0, filtered_out = 0;
  // When its recording failed and why (the warning's reason); nothing when
  // it did not, or the store would not take even that mark.
  std::optional<Nanos> unrecorded_at;
  std::string unrecorded_why;
  // The process that recorded it (platform::process_mark), so that one never
  // closed can be told from one still running; empty when not known.
  std::string process;
};

// How `invocation` is shown: kUnrecorded when its recording failed,
// kIncomplete when it was never closed and its process, on this host, is
// gone; else how it ended.
std::string_view status_of(const Invocation& invocation);

// A stream kept whole up to kStreamWhole bytes, else its first and last
// kStreamPart bytes with the count of all.
inline constexpr std::size_t kStreamWhole = 1u << 20;
inline constexpr std::size_t kStreamPart = 1u << 19;
struct Stream {
  std::string head;  // the whole stream, or its first part
  std::string tail;  // the last part when cut, else empty
  std::int64_t total = 0;
  bool cut() const { return total > static_cast<std::int64_t>(head.size() + tail.size()); }
  std::int64_t left_out() const {
    return total - static_cast<std::int64_t>(head.size() + tail.size());
  }
  // The kept bytes, with a line between head and tail saying how many were
  // left out when cut.
  std::string joined() const;
  // The bytes [at, at + size) of the stream, of which only the kept ones.
  Stream part(std::int64_t at, std::int64_t size) const;
  static Stream of(std::string_view bytes);
  // Copies only what is kept, piece by piece.
  static Stream of(const text::SharedText& bytes);
};

// How one try's velm ended.
inline constexpr std::string_view kVelmExited = "exited";
inline constexpr std::string_view kVelmLimit = "limit";
inline constexpr std::string_view kVelmSignal = "signal";
inline constexpr std::string_view kVelmNotStarted = "not started";

struct VelmRun {
  std::vector<std::string> arguments;
  std::string program;  // the path started, or tried when it could not be
  std::string working_directory;  // where it ran; empty for the program's own
  std::string ended = std::string(kVelmExited);
  std::optional<int> exit_code;
  std::int64_t limit_ms = 0;
  int signal = 0;
  std::int64_t duration_ns = 0;
  Stream out, err;
};

// A stretch of a try, for the timeline: "home" (made and seeded), "velm"
// (started to reaped), "output" (the wait for its output after it ended),
// "checks", "evidence".
struct Span {
  std::string kind;
  Nanos start = 0, end = 0;
};

// A run's outcomes. `pending` is a run registered at the start that never
// reported (left running by an interruption, cancelled by fail-fast);
// `carried` one that E2E_RERUN left out, as it had not failed before.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kOutcomePassed = "passed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeTimeLimit = "failed_time_limit";
inline constexpr std::string_view kOutcomeIgnored = "ignored";
inline constexpr std::string_view kCarried = "carried";

struct Try {
  unsigned number = 1;  // from 1
  std::string outcome;  // passed, failed or failed_time_limit
  Nanos start = 0, end = 0;
  std::string message;  // the first line of the failure text
  // What the try wrote while captured, cut as velm's streams are.
  Stream captured;
  // The whole failure text. Where the captured output holds it (its
  // report), it is stored as its place there, `failure_at`, and read back
  // from what was kept of the output; else (not captured) on its own, cut
  // as the streams are.
  Stream failure_text;
  std::optional<std::int64_t> failure_at;
  std::optional<VelmRun> velm;
  std::string spool;         // what the spool reader met, when it met something
  std::string evidence_dir;  // when one was kept
  std::vector<Span> spans;
};

struct Run {
  std::int64_t seq = 0;  // its place in the selection, from 0
  std::int64_t arrival = -1;  // the order its result arrived in, from 0; -1 for none
  std::string name;      // `<scenario>` or `<scenario>#<n>`
  std::string scenario;
  std::int64_t repeat_index = 0;  // n of `#<n>`, 0 when not repeated
  std::string outcome = std::string(kPending);
  std::string message;   // the ignore reason, or the shown try's message
  // The shown try's captured output (the first failed one, or the passing
  // one), read from that try; recorded with the run only by stores before
  // version 3.
  std::string captured;
  bool flaky = false;
  unsigned max_tries = 1;
  std::int64_t slot = -1;  // the worker slot it ran in, from 0
  Nanos start = 0, end = 0;  // from the first try's start to the last one's end
  std::int64_t duration = 0;  // of the try shown, in nanoseconds
  std::vector<Try> tries;  // in order; empty for an ignored or pending run
};

// A connection to a store file.
class Store {
 public:
  // For recording: makes the file with its parents when missing, in WAL
  // mode with the current schema, marked as a store. The path must name a
  // regular file, or nothing, itself (not through a link); it is checked
  // before SQLite opens it. An empty file becomes a store; a store of an
  // earlier build (its layout and version, no mark) is brought up to date
  // and marked; any other database is refused and left as it is. An error
  // when it cannot be made or opened, is no store, or is of a newer schema
  // version; its message is a sentence ready for an "error: " line after
  // the file's name.
  static platform::Result<Store> open_for_writing(const fs::path& file);
  // For reading only: the file is never changed. A regular file (a link to
  // one is followed); a store whose folder cannot be written is read as it
  // is, unless a -wal file beside it holds changes, which is an error.
  static platform::Result<Store> open_read_only(const fs::path& file);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Records an invocation as started, with its registered runs (each in
  // state `pending` or `carried`), in one transaction.
  platform::Status begin(const Invocation& invocation, std::span<const Run> registered);
  // Records the results of runs already registered, in one transaction.
  platform::Status write_results(std::string_view invocation, std::span<const Run> runs);
  // Records how the invocation ended, with its tallies, and when and why
  // its recording failed, if it did.
  platform::Status finish(const Invocation& invocation);

  // Copies a whole invocation with its runs (from another store) unless one
  // of its id is already here; true when copied.
  platform::Result<bool> insert_whole(const Invocation& invocation, std::span<const Run> runs);
  // Removes all but the newest `keep` invocations; returns how many went.
  platform::Result<std::int64_t> prune(std::int64_t keep);

  // Invocations, newest first, at most `limit` (0: all).
  platform::Result<std::vector<Invocation>> invocations(std::int64_t limit = 0) const;
  // The id `which` names: "latest" or a hex prefix of exactly one id.
  platform::Result<std::string> resolve(std::string_view which) const;
  // The newest invocation recorded whole: neither unrecorded nor incomplete;
  // with the newer ones it passed over, each with its status.
  struct Latest {
    std::string id;
    std::vector<std::pair<std::string, std::string_view>> passed_over;
  };
  platform::Result<Latest> latest_whole() const;
  // The shortest prefix of `id`, at least 8 digits, that no other id shares.
  platform::Result<std::string> unique_prefix(std::string_view id) const;
  platform::Result<Invocation> invocation(std::string_view id) const;
  // The invocation's runs in selection order; their tries when asked.
  platform::Result<std::vector<Run>> runs(std::string_view id, bool with_tries) const;
  // Runs across invocations for the statistics: the newest `last`
  // invocations (0: all), those of one velm whose SHA-256 starts with
  // `velm_prefix` when it is not empty, or of the one invocation `id`.
  // With `tries`, each run carries its tries' numbers, outcomes and
  // messages (nothing else of them), for the statistics per try.
  struct Selection {
    std::int64_t last = 0;
    std::string velm_prefix;
    std::string id;
    std::vector<std::string> ids;  // several invocations (a campaign's), when not empty
    bool tries = false;
  };
  platform::Result<std::vector<Run>> runs_of(const Selection& selection) const;

 private:
  explicit Store(sqlite3* db, std::string shown);
  sqlite3* db_ = nullptr;
  int version_ = kSchemaVersion;  // of the file, as read
  std::string shown_;  // the file's path as messages name it
};

// The identity of the file at `path`: its size, time and SHA-256; a file
// that cannot be read keeps its path and an empty hash.
FileIdentity identify_file(const fs::path& path);

// 128 random bits as 32 lower-case hex digits.
std::string new_invocation_id();

}  // namespace fdi::store
