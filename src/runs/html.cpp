// `html`: one page that needs nothing beside it: styles inline, the
// timeline and the histograms as inline SVG, no script.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "runs/mask.h"
#include "runs/runs.h"
#include "runs/stats.h"
#include "text/html.h"

namespace fdi::runs {
namespace {

// Every value on the page goes through the one escaper; the short name keeps
// the templates readable.
std::string esc(std::string_view bytes) { return text::escape_html(bytes); }

// Text kept in a <pre> as it came: each line feed, or carriage return and
// line feed, one line break, and a lone carriage return no break at all.
// The newline after the tag is the one the parser drops, so a stream's own
// first line feed stays.
std::string pre_text(std::string_view bytes) {
  std::string out = "\n";
  // Escaping comes first so that the `&#13;` added below is not escaped in its turn: "a\r\nb\rc"
  // leaves as a line feed, then "a\nb&#13;c".
  const std::string escaped = esc(bytes);
  out.reserve(escaped.size() + 1);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // A carriage return before a line feed is dropped, since the next turn copies the line feed. A
    // lone one goes out as a character reference, because an HTML parser would turn the raw byte
    // into a line feed.
    if (escaped[i] != '\r') out.push_back(escaped[i]);
    else if (i + 1 >= escaped.size() || escaped[i + 1] != '\n') out += "&#13;";
  }
  return out;
}

// The bars and the legends both take their colours from these. The style sheet in html_page spells
// kFailed's value out again for the border of a failure, so the two change together.
constexpr const char* kPassed = "#2ca02c";
constexpr const char* kFlaky = "#ff9f1c";
constexpr const char* kFailed = "#d62728";
constexpr const char* kVelm = "#1f3b73";
constexpr const char* kOutput = "#7f7f7f";
constexpr const char* kEvidence = "#8c564b";

// `flaky` belongs to the whole run, so the try's own outcome is tested first: a flaky run has red
// failed tries and one orange passing try.
const char* colour_of(const store::Run& run, const store::Try& t) {
  if (t.outcome != store::kOutcomePassed) return kFailed;
  return run.flaky ? kFlaky : kPassed;
}

// Nanoseconds in, rounded to milliseconds: 1234567890 gives "1.235 s".
std::string seconds(std::int64_t ns) { return fmt::format("{:.3f} s", static_cast<double>(ns) / 1e9); }

// The phrase is made to follow the word "velm" in a sentence. An ending without a phrase of its
// own comes back as the word the store holds.
std::string how_velm_ended(const store::VelmRun& v) {
  if (v.ended == store::kVelmExited)
    return fmt::format("exited with code {}", v.exit_code ? std::to_string(*v.exit_code) : "none");
  if (v.ended == store::kVelmLimit) return fmt::format("ended at its {} ms limit", v.limit_ms);
  if (v.ended == store::kVelmSignal) return fmt::format("killed by signal {}", v.signal);
  return v.ended;
}

// Ticks at round values (1, 2 or 5 times a power of ten) from `lo` to `hi`,
// about `count` of them; and the decimals their labels need.
struct Ticks {
  // Ascending, in the unit of the caller's `lo` and `hi`.
  std::vector<double> at;
  int decimals = 0;
};

// For 0 to 12 with a count of 8 the rough step is 1.5, which is raised to 2: ticks at 0, 2, ... 12
// with no decimals. For 0 to 2 it is 0.25, raised to 0.5, and the labels need one decimal.
Ticks ticks(double lo, double hi, int count) {
  Ticks t;
  // An empty or reversed range gets one tick at `lo`; going on would take the logarithm of zero or
  // less. The negated test also catches a NaN.
  if (!(hi > lo)) {
    t.at.push_back(lo);
    t.decimals = 3;
    return t;
  }
  const double rough = (hi - lo) / count;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  // The step grows only while it is below the rough one, so it ends as the smallest round value
  // that is not, and the range holds at most `count` steps, rounding aside.
  double step = power;
  for (const double m : {2.0, 5.0, 10.0})
    if (step < rough) step = m * power;
  // The small addend keeps a step such as 0.001, whose logarithm may come out a hair below -3,
  // from getting a decimal too many.
  t.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // Repeated addition drifts, so both ends have a tolerance of a billionth of a step; without it a
  // tick exactly on `lo` or `hi` could be lost. A value that close to zero is stored as 0.0, or
  // its label could read "-0.0".
  for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + step * 1e-9; v += step)
    t.at.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
  return t;
}

// One entry of a legend: a swatch of `colour`, then what it means.
std::string swatch(const char* colour, std::string_view meaning, bool thin = false) {
  // A thin swatch is 6 high and starts 3 down, centred in the 12 of a full one, like the inner
  // bars of the timeline. `meaning` goes in as markup without esc; the callers pass fixed text.
  return fmt::format(
      "<li><svg width=\"18\" height=\"12\" aria-hidden=\"true\"><rect x=\"0\" y=\"{}\" "
      "width=\"18\" height=\"{}\" fill=\"{}\"/></svg> {}</li>",
      thin ? 3 : 0, thin ? 6 : 12, colour, meaning);
}

// Sizes in the units of the timeline's viewBox. kLeft is only the least room for lane labels;
// timeline() widens it for long names.
constexpr int kWidth = 960;
constexpr int kLane = 22;
constexpr int kLeft = 70;
constexpr int kRight = 20;

// What a run's box tells on hover: the run, the try, its outcome and
// duration, and how velm ended.
std::string try_title(const store::Run& run, const store::Try& t) {
  // The title is built from raw text, and timeline() escapes it as a whole; escaping a part here
  // would escape it twice.
  std::string outcome = t.outcome;
  if (run.flaky && t.outcome == store::kOutcomePassed) outcome += " on a later try (flaky)";
  const std::string velm = !t.velm ? std::string("velm did not run")
                           : t.velm->ended == store::kVelmNotStarted
                               ? std::string("velm could not be started")
                               : "velm " + how_velm_ended(*t.velm);
  return fmt::format("{} (try {} of {}): {}, {}; {}", run.name, t.number, run.tries.size(),
                     outcome, seconds(t.end - t.start), velm);
}

// Draws one row per slot and places each try by a linear scale from the invocation's start to the
// latest end known. The extent and the left margin have to be settled before the scale, and the
// scale before any bar.
std::string timeline(const Recorded& r) {
  const store::Invocation& i = r.invocation;
  // An invocation without a recorded end starts from its own start time; the loop then stretches
  // the end to the last try, so no try runs off the right side.
  store::Nanos end = i.ended_at.value_or(i.started);
  // One more than the highest slot, so idle slots in between keep their row. A negative slot adds
  // no row, and its run is skipped below.
  std::int64_t slots = 0;
  for (const store::Run& run : r.runs) {
    slots = std::max(slots, run.slot + 1);
    for (const store::Try& t : run.tries) end = std::max(end, t.end);
  }
  // A campaign's lanes carry their task and host: the labels get the room
  // they need.
  std::size_t longest = 0;
  // Room is reckoned at 6 units a byte plus 10: the 22 bytes of "task 0 on n1, worker 0" take 142,
  // while names up to 10 bytes fit in kLeft.
  for (const std::string& lane : r.lanes) longest = std::max(longest, lane.size());
  const int left = std::max(kLeft, static_cast<int>(longest) * 6 + 10);
  // At least one nanosecond, so the scale never divides by zero.
  const double span = std::max<double>(1.0, static_cast<double>(end - i.started));
  // Drawing units per nanosecond.
  const double scale = (kWidth - left - kRight) / span;
  auto x = [&](store::Nanos at) { return left + static_cast<double>(at - i.started) * scale; };
  // The 36 below the axis line hold the tick labels, 15 down, and the axis title, 31 down.
  const std::int64_t axis = slots * kLane + 4;
  const std::int64_t height = axis + 36;
  std::string svg = fmt::format(
      "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
      "viewBox=\"0 0 {} {}\" role=\"img\" aria-label=\"the runs on each worker across time\">\n",
      kWidth, height, kWidth, height);
  for (std::int64_t slot = 0; slot < slots; ++slot)
    svg += fmt::format("<text x=\"4\" y=\"{}\" class=\"lane\">{}</text>\n", slot * kLane + 15,
                       static_cast<std::size_t>(slot) < r.lanes.size()
                           ? esc(r.lanes[static_cast<std::size_t>(slot)])
                           : fmt::format("worker {}", slot));
  for (const store::Run& run : r.runs) {
    if (run.slot < 0) continue;
    // A bar is 18 high in a row of 22, which leaves 2 free above it and 2 below.
    const std::int64_t y = run.slot * kLane + 2;
    for (const store::Try& t : run.tries) {
      const double x0 = x(t.start);
      // A very short try still gets a bar one unit wide, so it can be seen and hovered.
      const double w = std::max(1.0, x(t.end) - x0);
      // The run's title on the group, so hovering its inner bars tells it too.
      svg += fmt::format(
          "<g class=\"try\"><title>{}</title><rect class=\"run {}\" x=\"{:.1f}\" y=\"{}\" "
          "width=\"{:.1f}\" height=\"{}\" fill=\"{}\"/>\n",
          esc(try_title(run, t)), esc(t.outcome), x0, y, w, kLane - 4, colour_of(run, t));
      for (const store::Span& sp : t.spans) {
        // The choices of colour and title below take whatever is neither "velm" nor "output" for
        // evidence, so a kind let through here needs its own branch in both.
        if (sp.kind != "velm" && sp.kind != "output" && sp.kind != "evidence") continue;
        const double sx = x(sp.start);
        // Five down and 8 high centres the inner bar in the 18 of the try's bar, whose colour
        // stays visible above and below it.
        svg += fmt::format(
            "<rect class=\"span {}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" "
            "fill=\"{}\"><title>{}: {}</title></rect>\n",
            esc(sp.kind), sx, y + 5, std::max(1.0, x(sp.end) - sx), kLane - 14,
            sp.kind == "velm" ? kVelm : sp.kind == "output" ? kOutput : kEvidence,
            sp.kind == "velm" ? "velm's life" : sp.kind == "output" ? "waiting for velm's output"
                                                                     : "keeping the evidence",
            seconds(sp.end - sp.start));
      }
      svg += "</g>\n";
    }
  }
  svg += fmt::format("<g class=\"axis\"><line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" "
                     "stroke=\"#555\"/>\n",
                     left, axis, kWidth - kRight, axis);
  // The ticks are in seconds while `scale` is per nanosecond, hence the 1e9 on the way back to a
  // position.
  const Ticks t = ticks(0, span / 1e9, 8);
  for (const double at : t.at) {
    const double tx = left + at * 1e9 * scale;
    // The arguments are numbered because the position and the axis are used more than once;
    // `{4:.{5}f}` takes its count of decimals from argument 5.
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#555\"/>"
        "<text x=\"{0:.1f}\" y=\"{3}\" class=\"tick\" text-anchor=\"middle\">{4:.{5}f}</text>\n",
        tx, axis, axis + 4, axis + 15, at, t.decimals);
  }
  svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"axis-title\" text-anchor=\"middle\">"
                     "seconds since the invocation started</text></g>\n",
                     left + (kWidth - left - kRight) / 2, axis + 31);
  return svg + "</svg>\n";
}

std::string timeline_legend() {
  return std::string("<ul class=\"legend\" id=\"timeline-legend\">") +
         swatch(kPassed, "a try that passed") +
         swatch(kFlaky, "the try that passed after failed ones (flaky)") +
         swatch(kFailed, "a try that failed") + swatch(kVelm, "velm running", true) +
         swatch(kOutput, "waiting for velm's output after it ended", true) +
         swatch(kEvidence, "keeping the evidence of a failure", true) + "</ul>\n";
}

// One histogram of durations per scenario with more than one run: passed
// runs green, flaky orange, failed red, stacked in each bin; seconds along
// the bottom, runs up the side.
std::string histograms(const Recorded& r) {
  // The map puts the scenarios in name order, whatever order the runs came in. It holds pointers
  // into `r.runs`, which stays unchanged during the call. Runs without tries are left out.
  std::map<std::string, std::vector<const store::Run*>> by_scenario;
  for (const store::Run& run : r.runs)
    if (!run.tries.empty()) by_scenario[run.scenario].push_back(&run);
  std::string html;
  // kBins divides kW evenly: each bin is 20 wide, of which the bar fills 19 and leaves a gap of 1.
  constexpr int kBins = 20, kW = 400, kH = 100;
  constexpr int kMarginLeft = 44, kMarginTop = 8, kMarginBottom = 38, kMarginRight = 16;
  for (const auto& [scenario, runs] : by_scenario) {
    if (runs.size() < 2) continue;
    std::int64_t lo = runs.front()->duration, hi = lo;
    for (const store::Run* run : runs) {
      lo = std::min(lo, run->duration);
      hi = std::max(hi, run->duration);
    }
    // When all durations are equal the span becomes one nanosecond, which avoids a division by
    // zero and puts every run in the first bin.
    const double span = std::max<double>(1.0, static_cast<double>(hi - lo));
    const double width = span / kBins;
    std::array<std::array<int, 3>, kBins> bins{};
    for (const store::Run* run : runs) {
      auto bin = static_cast<int>(static_cast<double>(run->duration - lo) / width);
      // The longest run falls exactly on the upper edge and would get bin 20. From 1 s to 3 s a
      // bin is 0.1 s wide: a run of 1.25 s goes to bin 2, and one of 3 s is moved from 20 to 19.
      bin = std::clamp(bin, 0, kBins - 1);
      const bool failed = run->outcome != store::kOutcomePassed;
      // The indexes 0, 1 and 2 are the order of `colours` and `kinds` below and the order of
      // stacking from the bottom; all three change together.
      ++bins[static_cast<std::size_t>(bin)][failed ? 2 : run->flaky ? 1 : 0];
    }
    int tallest = 1;
    // The whole stack counts, not one kind, so the fullest bin reaches exactly the top of the
    // plot.
    for (const auto& b : bins) tallest = std::max(tallest, b[0] + b[1] + b[2]);
    html += fmt::format("<figure class=\"histogram\"><figcaption>{}: {} runs, {} to {}</figcaption>\n",
                        esc(scenario), runs.size(), seconds(lo), seconds(hi));
    const int sw = kMarginLeft + kW + kMarginRight, sh = kMarginTop + kH + kMarginBottom;
    // The translation puts the plot's top left corner at 0,0, so the tick labels and the side
    // title lie at negative x, inside the left margin.
    html += fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\">\n"
        "<g transform=\"translate({},{})\">\n",
        sw, sh, sw, sh, kMarginLeft, kMarginTop);
    const char* colours[] = {kPassed, kFlaky, kFailed};
    const char* kinds[] = {"passed", "flaky", "failed"};
    for (int b = 0; b < kBins; ++b) {
      // SVG's y grows downwards, so a stack starts at the bottom and each piece moves `y` up by
      // its height. With a tallest bin of 4, 2 passed runs are 50 high at y 50, and 1 failed run
      // above them is 25 high at y 25.
      double y = kH;
      const double from = static_cast<double>(lo) + b * width, to = from + width;
      for (int k = 0; k < 3; ++k) {
        const int n = bins[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)];
        if (n == 0) continue;
        const double h = static_cast<double>(n) * kH / tallest;
        y -= h;
        html += fmt::format(
            "<rect class=\"bar {}\" x=\"{}\" y=\"{:.1f}\" width=\"{}\" height=\"{:.1f}\" "
            "fill=\"{}\"><title>{} {} run{}, {:.3f} s to {:.3f} s</title></rect>\n",
            kinds[k], b * kW / kBins, y, kW / kBins - 1, h, colours[k], n, kinds[k],
            n == 1 ? "" : "s", from / 1e9, to / 1e9);
      }
    }
    // The axes: seconds along the bottom, the count of runs up the side.
    html += fmt::format(
        "<g class=\"axis\"><line x1=\"0\" y1=\"{0}\" x2=\"{1}\" y2=\"{0}\" stroke=\"#555\"/>"
        "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"{0}\" stroke=\"#555\"/>\n",
        kH, kW);
    // The upper end is `lo` plus the span the bins use, not `hi`; the two differ when all
    // durations are equal.
    const Ticks xt = ticks(static_cast<double>(lo) / 1e9, (static_cast<double>(lo) + span) / 1e9, 5);
    for (const double at : xt.at) {
      const double tx = (at * 1e9 - static_cast<double>(lo)) / span * kW;
      html += fmt::format(
          "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#555\"/>"
          "<text x=\"{0:.1f}\" y=\"{3}\" class=\"tick\" text-anchor=\"middle\">{4:.{5}f}</text>\n",
          tx, kH, kH + 4, kH + 15, at, xt.decimals);
    }
    // The count is never above `tallest`, so a step is at least one run: a tallest bin of 5 gives
    // a rough step of 1.25, raised to 2, and labels 0, 2 and 4.
    Ticks yt = ticks(0, tallest, std::min(tallest, 4));
    for (const double at : yt.at) {
      if (at != std::floor(at)) continue;  // runs come whole
      const double ty = kH - at * kH / tallest;
      html += fmt::format(
          "<line x1=\"-4\" y1=\"{0:.1f}\" x2=\"0\" y2=\"{0:.1f}\" stroke=\"#555\"/>"
          "<text x=\"-7\" y=\"{1:.1f}\" class=\"tick\" text-anchor=\"end\">{2}</text>\n",
          ty, ty + 4, static_cast<std::int64_t>(at));
    }
    // The side title is turned about its own middle and then moved to half the plot's height.
    html += fmt::format(
        "<text x=\"{}\" y=\"{}\" class=\"axis-title\" text-anchor=\"middle\">duration (s)</text>"
        "<text class=\"axis-title\" text-anchor=\"middle\" transform=\"translate(-32,{}) rotate(-90)\">"
        "runs</text></g>\n",
        kW / 2, kH + 31, kH / 2);
    html += "</g></svg></figure>\n";
  }
  // With no scenario of two runs or more, the heading and the legend are left out too.
  if (html.empty()) return html;
  return "<h2>Durations</h2>\n<ul class=\"legend\" id=\"histogram-legend\">" +
         swatch(kPassed, "runs that passed") + swatch(kFlaky, "runs that passed on a later try") +
         swatch(kFailed, "runs that failed every try") + "</ul>\n" + html;
}

// A kept stream or output in a <pre>: its head, and when cut a line with
// the count of bytes left out, then its tail.
std::string kept_text(const store::Stream& s) {
  // The text begins with pre_text's added line feed, so a caller has to put it directly after the
  // `<pre>` tag, where the parser drops it. The tail stands in mid-text, where that line feed
  // would show, so `substr(1)` takes it off.
  std::string body = pre_text(s.head);
  if (s.cut())
    body += fmt::format("\n[... {} bytes left out ...]\n", s.left_out()) + pre_text(s.tail).substr(1);
  return body;
}

std::string stream_block(const char* label, const store::Stream& s) {
  return fmt::format("<h4>velm's {} ({} bytes)</h4><pre class=\"stream\">{}</pre>\n", label,
                     s.total, kept_text(s));
}

// There are three cases for velm: one that could not be started shows only its program, one that
// ran shows its ending, arguments and both streams, and a try without a velm run says nothing of
// it.
std::string failure_article(const store::Run& run, const store::Try& t) {
  std::string html = fmt::format("<article class=\"failure\"><h3>{}{}</h3>\n", esc(run.name),
                                 run.tries.size() > 1 ? fmt::format(" (try {})", t.number) : "");
  html += fmt::format("<p class=\"message\">{}</p>\n", esc(t.message));
  if (t.velm && t.velm->ended == store::kVelmNotStarted) {
    html += fmt::format("<p>velm could not be started: <code>{}</code></p>\n",
                        esc(t.velm->program));
  } else if (t.velm) {
    html += fmt::format("<p>velm {}, after {}: <code>{}</code></p>\n", how_velm_ended(*t.velm),
                        seconds(t.velm->duration_ns),
                        esc(fmt::format("{}", fmt::join(t.velm->arguments, " "))));
    html += stream_block("stdout", t.velm->out) + stream_block("stderr", t.velm->err);
  }
  if (!t.spool.empty()) html += fmt::format("<p>the spool: {}</p>\n", esc(t.spool));
  if (!t.evidence_dir.empty())
    html += fmt::format("<p>evidence kept in <code>{}</code></p>\n", esc(t.evidence_dir));
  // A try without a failure text of its own shows what was captured instead.
  html += fmt::format("<pre class=\"failure-text\">{}</pre></article>\n",
                      kept_text(t.failure_text.total == 0 ? t.captured : t.failure_text));
  return html;
}

// How many failures of a group are shown open; the rest are folded.
constexpr std::size_t kShownOfGroup = 3;

// The failed tries grouped by how their failure began, with what varies from
// run to run masked: the largest group first, each with its first few
// failures open and the rest folded.
std::string failures(const Recorded& r) {
  struct Group {
    std::string key;
    // Pointers into `r.runs`, good only as long as the `Recorded` is neither changed nor
    // destroyed.
    std::vector<std::pair<const store::Run*, const store::Try*>> failed;
  };
  std::vector<Group> groups;
  // Maps a key to a position in `groups`, not to an address, since the vector moves its elements
  // as it grows.
  std::map<std::string, std::size_t> index;
  for (const store::Run& run : r.runs)
    for (const store::Try& t : run.tries) {
      // The unit is the try, not the run: the failed tries of a run that passed later are listed
      // too, and one run may appear several times.
      if (t.outcome == store::kOutcomePassed) continue;
      std::string key = failure_key(t.message);
      // The map takes a copy of the key, so `key` can still be moved into the new group. The size
      // before the push is the position that group will have.
      auto [at, fresh] = index.try_emplace(key, groups.size());
      if (fresh) groups.push_back({std::move(key), {}});
      groups[at->second].failed.emplace_back(&run, &t);
    }
  if (groups.empty()) return "<section id=\"failures\"><h2>Failures</h2><p>none</p></section>\n";
  // A stable sort keeps groups of equal size in the order they were first met. It makes the
  // positions in `index` stale, so no lookup may follow it.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) {
    return x.failed.size() > y.failed.size();
  });
  std::string html = "<section id=\"failures\"><h2>Failures</h2>\n";
  for (const Group& g : groups) {
    const std::size_t n = g.failed.size();
    html += fmt::format(
        "<section class=\"failure-group\"><h3 class=\"group\"><span class=\"count\">{}</span> "
        "{}: <q>{}</q></h3>\n",
        n, n == 1 ? "failure" : "failures", esc(g.key));
    for (std::size_t k = 0; k < n && k < kShownOfGroup; ++k)
      html += failure_article(*g.failed[k].first, *g.failed[k].second);
    // Of 5 failures, 3 stand open and the summary reads "2 more: " with the names of the other two
    // runs, so a run can be found without unfolding.
    if (n > kShownOfGroup) {
      html += fmt::format("<details><summary>{} more: ", n - kShownOfGroup);
      for (std::size_t k = kShownOfGroup; k < n; ++k)
        html += fmt::format("{}{}", k > kShownOfGroup ? ", " : "", esc(g.failed[k].first->name));
      html += "</summary>\n";
      for (std::size_t k = kShownOfGroup; k < n; ++k)
        html += failure_article(*g.failed[k].first, *g.failed[k].second);
      html += "</details>\n";
    }
    html += "</section>\n";
  }
  return html + "</section>\n";
}

}  // namespace

std::string html_page(const Recorded& r) {
  const store::Invocation& i = r.invocation;
  // The style sheet is part of a format string, so each of its braces is doubled; a single one
  // would be read as a placeholder.
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>file_drop_integration {}</title>\n"
      "<style>body{{font-family:sans-serif;margin:1.5em;color:#222}}"
      "pre{{background:#f4f4f4;padding:.5em;overflow:auto;max-height:30em}}"
      "table.tallies td{{padding:0 1em 0 0}} .lane,.tick,.axis-title{{font-size:11px;fill:#555}}"
      "ul.legend{{list-style:none;padding:0;margin:.3em 0 .8em;font-size:13px}}"
      "ul.legend li{{display:inline-block;margin-right:1.5em}} ul.legend svg{{vertical-align:middle}}"
      "section.failure-group{{margin-bottom:1.5em}} h3.group{{font-weight:normal}}"
      "h3.group .count{{font-weight:bold}} details summary{{cursor:pointer;margin-bottom:1em}}"
      "figure{{display:inline-block;margin:0 1em 1em 0}}"
      "article.failure{{border-left:4px solid #d62728;padding-left:1em;margin-bottom:1.5em}}"
      "</style></head><body>\n",
      esc(r.prefix));
  page += fmt::format("<h1>file_drop_integration {}</h1>\n", esc(r.prefix));
  // The arguments fill the cells strictly in order, so a new row needs its value at the same place
  // in the list. The hash is cut to its first 12 characters, and a shorter one is shown whole.
  page += fmt::format(
      "<table class=\"tallies\"><tr><td>ended</td><td id=\"ended\">{}</td></tr>"
      "<tr><td>passed</td><td id=\"passed\">{}</td></tr>"
      "<tr><td>failed</td><td id=\"failed\">{}</td></tr>"
      "<tr><td>flaky</td><td id=\"flaky\">{}</td></tr>"
      "<tr><td>ignored</td><td id=\"ignored\">{}</td></tr>"
      "<tr><td>workers</td><td>{}</td></tr><tr><td>host</td><td>{}</td></tr>"
      "<tr><td>velm</td><td><code>{}</code> (sha256 {})</td></tr>"
      "<tr><td>program</td><td>{}</td></tr></table>\n",
      esc(store::status_of(i)), i.passed, i.failed, i.flaky, i.ignored, i.workers, esc(i.host),
      esc(i.velm.path), esc(i.velm.sha256.substr(0, 12)), esc(i.program_version));
  page += "<h2>Timeline</h2>\n" + timeline_legend() + timeline(r);
  // This may add nothing, while the timeline and the failures section are written for every
  // invocation.
  page += histograms(r);
  page += failures(r);
  return page + "</body></html>\n";
}

}  // namespace fdi::runs
