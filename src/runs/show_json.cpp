// `show --format json`: the recorded invocation as one JSON document, every
// fact the store keeps of it, for tools rather than people.

#include <fmt/format.h>

#include "runs/runs.h"
#include "text/json.h"

namespace fdi::runs {
namespace {

// Writes one JSON document, two spaces a level, commas where they belong.
class JsonWriter {
 public:
  // The target is fixed for the whole document and is applied to string values, not to keys.
  explicit JsonWriter(text::Target target) : target_(target) {}

  // The separator for the bracket itself is written at the outer level, before the depth grows.
  // Resetting `first_` then lets the first item inside go without a comma.
  void open(char bracket) {
    value_start();
    out_.push_back(bracket);
    first_ = true;
    ++depth_;
  }
  // The depth drops first so that the closing bracket lines up with the line that opened it. An
  // empty container gets no line break and stays `[]` or `{}`. Afterwards `first_` is false
  // because the container now counts as an item of its parent.
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_.push_back(bracket);
    first_ = false;
  }
  // Exactly one value must follow each key. `keyed_` tells the next `value_start` that the
  // separator is already written, and returning the writer lets that value be chained on.
  JsonWriter& key(std::string_view name) {
    value_start();
    text::append_json_string(out_, name);
    out_ += ": ";
    keyed_ = true;
    return *this;
  }
  void string(std::string_view bytes) {
    value_start();
    text::append_json_string(out_, bytes, target_);
  }
  void number(std::int64_t n) { raw(std::to_string(n)); }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void null() { raw("null"); }
  template <typename T>
  void optional(const std::optional<T>& v) {
    // An absent value is written as null instead of being left out, so the key is present either
    // way.
    if (v) number(static_cast<std::int64_t>(*v));
    else null();
  }
  void strings(const std::vector<std::string>& items) {
    open('[');
    for (const std::string& item : items) string(item);
    close(']');
  }
  // Moves the text out, so the writer is finished after this call.
  std::string take() { return std::move(out_) + "\n"; }

 private:
  void raw(std::string_view text) {
    value_start();
    out_ += text;
  }
  // Before a key, or a value that has none: the comma and the line break.
  void value_start() {
    // The value belongs on its key's line. Its separator was written with the key, so the flag is
    // used up and nothing is added.
    if (keyed_) {
      keyed_ = false;
      return;
    }
    // At depth 0 there is nothing to separate, so the document starts without a blank line. Deeper
    // down, two items in an array come out as `[`, line break, item, comma, line break, item.
    if (depth_ > 0) {
      if (!first_) out_.push_back(',');
      newline();
    }
    first_ = false;
  }
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  text::Target target_;
  std::string out_;
  int depth_ = 0;
  // True until the innermost open container has received an item.
  bool first_ = true;
  // True between a key and its value.
  bool keyed_ = false;
};

void stream(JsonWriter& w, const store::Stream& s) {
  w.open('{');
  w.key("bytes").number(s.total);
  w.key("cut").boolean(s.cut());
  w.key("head").string(s.head);
  w.key("tail").string(s.tail);
  w.close('}');
}

void velm_run(JsonWriter& w, const store::VelmRun& v) {
  w.open('{');
  // Program and arguments form one list, the program first, so a reader gets the whole command
  // line from a single array.
  std::vector<std::string> command{v.program};
  command.insert(command.end(), v.arguments.begin(), v.arguments.end());
  w.key("command").strings(command);
  w.key("working_directory");
  if (v.working_directory.empty()) w.null();
  else w.string(v.working_directory);
  w.key("ended").string(v.ended);
  w.key("exit_code").optional(v.exit_code);
  // The store uses 0 for no signal, which is shown as null so it cannot be read as a signal
  // number.
  w.key("signal").optional(v.signal != 0 ? std::optional<int>(v.signal) : std::nullopt);
  w.key("limit_ms").number(v.limit_ms);
  w.key("duration_ns").number(v.duration_ns);
  w.key("stdout");
  stream(w, v.out);
  w.key("stderr");
  stream(w, v.err);
  w.close('}');
}

void one_try(JsonWriter& w, const store::Try& t) {
  w.open('{');
  w.key("number").number(t.number);
  w.key("outcome").string(t.outcome);
  w.key("start_ns").number(t.start);
  w.key("end_ns").number(t.end);
  // Derived here from the two times above: a start of 200 and an end of 950 give 750.
  w.key("duration_ns").number(t.end - t.start);
  w.key("message").string(t.message);
  // Each as kept: whole, or its two ends with a line between them saying
  // how many bytes were left out.
  w.key("failure_text").string(t.failure_text.joined());
  w.key("captured").string(t.captured.joined());
  w.key("spool").string(t.spool);
  w.key("evidence_dir").string(t.evidence_dir);
  w.key("velm");
  if (t.velm) velm_run(w, *t.velm);
  else w.null();
  w.close('}');
}

void one_run(JsonWriter& w, const store::Run& r) {
  w.open('{');
  w.key("name").string(r.name);
  w.key("scenario").string(r.scenario);
  w.key("repeat_index").number(r.repeat_index);
  w.key("outcome").string(r.outcome);
  w.key("flaky").boolean(r.flaky);
  w.key("message").string(r.message);
  // A negative slot means the run had no worker, and is shown as null. Slot 0 is a real worker and
  // stays 0.
  w.key("worker").optional(r.slot >= 0 ? std::optional<std::int64_t>(r.slot) : std::nullopt);
  w.key("start_ns").number(r.start);
  w.key("end_ns").number(r.end);
  w.key("duration_ns").number(r.duration);
  w.key("max_tries").number(r.max_tries);
  w.key("tries").open('[');
  for (const store::Try& t : r.tries) one_try(w, t);
  w.close(']');
  w.close('}');
}

}  // namespace

std::string show_json(const Recorded& recorded, bool terminal) {
  const store::Invocation& i = recorded.invocation;
  // The target decides how string values are escaped, so the caller has to say whether the output
  // goes to a terminal.
  JsonWriter w(terminal ? text::Target::terminal : text::Target::any);
  w.open('{');
  w.key("schema_version").number(kShowJsonSchemaVersion);
  w.key("invocation").open('{');
  w.key("id").string(i.id);
  w.key("started_ns").number(i.started);
  w.key("ended_ns").optional(i.ended_at);
  w.key("ended").string(i.ended);
  // How it shows beside how it ended: unrecorded, incomplete, or the same.
  w.key("status").string(store::status_of(i));
  w.key("unrecorded");
  if (i.unrecorded_at) {
    w.open('{');
    w.key("at_ns").number(*i.unrecorded_at);
    w.key("why").string(i.unrecorded_why);
    w.close('}');
  } else {
    w.null();
  }
  w.key("signal").optional(i.signal);
  w.key("exit_status").optional(i.exit_status);
  w.key("arguments").strings(i.arguments);
  w.key("settings").open('{');
  // Settings become the members of one object, in the order the vector holds them.
  for (const auto& [name, value] : i.settings) w.key(name).string(value);
  w.close('}');
  w.key("workers").number(i.workers);
  w.key("shuffle_seed");
  // Written as a string because the seed is an unsigned 64-bit value: `number` takes a signed one,
  // and many JSON readers lose precision above 2^53.
  if (i.shuffle_seed) w.string(std::to_string(*i.shuffle_seed));
  else w.null();
  w.key("host").string(i.host);
  w.key("program_version").string(i.program_version);
  w.key("velm").open('{');
  w.key("path").string(i.velm.path);
  w.key("size").number(i.velm.size);
  w.key("modified_ns").number(i.velm.modified);
  w.key("sha256").string(i.velm.sha256);
  w.close('}');
  w.key("rerun_of");
  if (i.rerun_of.empty()) w.null();
  else w.string(i.rerun_of);
  w.key("passed").number(i.passed);
  w.key("failed").number(i.failed);
  w.key("flaky").number(i.flaky);
  w.key("ignored").number(i.ignored);
  w.key("filtered_out").number(i.filtered_out);
  w.close('}');
  w.key("runs").open('[');
  // Runs come in the order `recorded.runs` holds them, and pending and carried ones are included,
  // unlike in the pretty report.
  for (const store::Run& r : recorded.runs) one_run(w, r);
  w.close(']');
  w.close('}');
  return w.take();
}

}  // namespace fdi::runs
