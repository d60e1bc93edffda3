// `trace`: Chrome's trace event format. One process, one track per worker
// slot; a complete ("X") event per try, the spans the fixtures recorded
// nested inside it, and an instant event where a try failed.

#include <fmt/format.h>

#include "runs/runs.h"
#include "text/json.h"

namespace fdi::runs {
namespace {

// Microseconds from the invocation's start, as the format counts them.
std::string micros(store::Nanos ns, store::Nanos origin) {
  // Three decimals keep the nanoseconds: 1234567 ns becomes 1234.567. With a start as the origin
  // the same function yields a duration.
  return fmt::format("{:.3f}", static_cast<double>(ns - origin) / 1000.0);
}

std::string q(std::string_view text) { return text::json_string(text); }

// Joins the events into one JSON array. The separator goes in front of each event but the first,
// because JSON allows no comma after the last.
class Events {
 public:
  void add(std::string event) {
    text_ += first_ ? "\n" : ",\n";
    text_ += event;
    first_ = false;
  }
  std::string finish() { return "{\"displayTimeUnit\": \"ms\", \"traceEvents\": [" + text_ + "\n]}\n"; }

 private:
  std::string text_;
  bool first_ = true;
};

// Returns members without the braces around them, so that they can be appended to a try's args or
// fill a span's. A missing exit code becomes a JSON null, not a string.
std::string velm_args(const store::VelmRun& v) {
  return fmt::format(
      "\"ended\": {}, \"exit_code\": {}, \"limit_ms\": {}, \"signal\": {}, \"stdout_bytes\": {}, "
      "\"stderr_bytes\": {}, \"program\": {}",
      q(v.ended), v.exit_code ? std::to_string(*v.exit_code) : "null", v.limit_ms, v.signal,
      v.out.total, v.err.total, q(v.program));
}

}  // namespace

// The metadata events ("M") come first and name the process and its tracks; then each try is
// followed by its spans and, if it failed, its instant event.
std::string trace_json(const Recorded& recorded) {
  const store::Invocation& i = recorded.invocation;
  const store::Nanos origin = i.started;
  Events events;
  events.add(fmt::format(
      "{{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": 1, \"tid\": 0, \"args\": "
      "{{\"name\": {}}}}}",
      q(fmt::format("file_drop_integration {}", recorded.prefix))));
  // Track ids are the slot plus 1, which leaves 0 to the process name; slot 0 is shown on track 1
  // as "worker 0".
  std::int64_t slots = 0;
  for (const store::Run& run : recorded.runs) slots = std::max(slots, run.slot + 1);
  for (std::int64_t slot = 0; slot < slots; ++slot)
    events.add(fmt::format(
        "{{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": 1, \"tid\": {}, \"args\": "
        "{{\"name\": \"worker {}\"}}}}",
        slot + 1, slot));
  for (const store::Run& run : recorded.runs) {
    // A run without a slot has no named track to go on.
    if (run.slot < 0) continue;
    const std::int64_t tid = run.slot + 1;
    for (const store::Try& t : run.tries) {
      // The try number is added only where there are several, as their events would otherwise
      // share one name.
      const std::string name =
          run.tries.size() > 1 ? fmt::format("{} (try {})", run.name, t.number) : run.name;
      std::string args = fmt::format("\"scenario\": {}, \"outcome\": {}, \"try\": {}", q(run.scenario),
                                     q(t.outcome), t.number);
      if (!t.message.empty()) args += fmt::format(", \"message\": {}", q(t.message));
      if (t.velm) args += ", " + velm_args(*t.velm);
      if (!t.evidence_dir.empty()) args += fmt::format(", \"evidence\": {}", q(t.evidence_dir));
      events.add(fmt::format(
          "{{\"name\": {}, \"cat\": \"run\", \"ph\": \"X\", \"ts\": {}, \"dur\": {}, \"pid\": 1, "
          "\"tid\": {}, \"args\": {{{}}}}}",
          q(name), micros(t.start, origin), micros(t.end, t.start), tid, args));
      // The spans carry the try's tid, because the viewer nests complete events by their times
      // within one track.
      for (const store::Span& s : t.spans) {
        std::string span_args;
        // A velm span repeats the details of the try's velm run; other spans get an empty args
        // object.
        if (s.kind == "velm" && t.velm) span_args = velm_args(*t.velm);
        events.add(fmt::format(
            "{{\"name\": {}, \"cat\": {}, \"ph\": \"X\", \"ts\": {}, \"dur\": {}, \"pid\": 1, "
            "\"tid\": {}, \"args\": {{{}}}}}",
            q(s.kind), q(s.kind), micros(s.start, origin), micros(s.end, s.start), tid,
            span_args));
      }
      // Set at the try's end, with scope "t" to keep the mark on its own track. An event needs a
      // name to show, so a try without a message is called "failed".
      if (t.outcome != store::kOutcomePassed)
        events.add(fmt::format(
            "{{\"name\": {}, \"cat\": \"failure\", \"ph\": \"i\", \"s\": \"t\", \"ts\": {}, "
            "\"pid\": 1, \"tid\": {}, \"args\": {{\"run\": {}, \"message\": {}}}}}",
            q(t.message.empty() ? std::string("failed") : t.message), micros(t.end, origin), tid,
            q(run.name), q(t.message)));
    }
  }
  return events.finish();
}

}  // namespace fdi::runs
