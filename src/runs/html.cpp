// `html`: one page that needs nothing beside it: styles inline, the
// timeline and the histograms as inline SVG, no script.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "runs/runs.h"
#include "runs/stats.h"
#include "text/utf8.h"

namespace fdi::runs {
namespace {

// Text for HTML character data and attribute values, bytes that are not
// UTF-8 as U+FFFD.
std::string esc(std::string_view bytes) {
  const std::string decoded = text::take_utf8_lossy(std::string(bytes));
  std::string out;
  out.reserve(decoded.size());
  for (const char c : decoded) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

const char* colour_of(const store::Run& run, const store::Try& t) {
  if (t.outcome != store::kOutcomePassed) return "#d62728";
  return run.flaky ? "#ff9f1c" : "#2ca02c";
}

std::string seconds(std::int64_t ns) { return fmt::format("{:.3f} s", static_cast<double>(ns) / 1e9); }

constexpr int kWidth = 960;
constexpr int kLane = 22;
constexpr int kLeft = 70;

std::string timeline(const Recorded& r) {
  const store::Invocation& i = r.invocation;
  store::Nanos end = i.ended_at.value_or(i.started);
  std::int64_t slots = 0;
  for (const store::Run& run : r.runs) {
    slots = std::max(slots, run.slot + 1);
    for (const store::Try& t : run.tries) end = std::max(end, t.end);
  }
  const double span = std::max<double>(1.0, static_cast<double>(end - i.started));
  const double scale = (kWidth - kLeft - 10) / span;
  auto x = [&](store::Nanos at) { return kLeft + static_cast<double>(at - i.started) * scale; };
  const std::int64_t height = slots * kLane + 30;
  std::string svg = fmt::format(
      "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
      "viewBox=\"0 0 {} {}\" role=\"img\" aria-label=\"the runs on each worker across time\">\n",
      kWidth, height, kWidth, height);
  for (std::int64_t slot = 0; slot < slots; ++slot)
    svg += fmt::format("<text x=\"4\" y=\"{}\" class=\"lane\">worker {}</text>\n",
                       slot * kLane + 15, slot);
  for (const store::Run& run : r.runs) {
    if (run.slot < 0) continue;
    const std::int64_t y = run.slot * kLane + 2;
    for (const store::Try& t : run.tries) {
      const double x0 = x(t.start);
      const double w = std::max(1.0, x(t.end) - x0);
      svg += fmt::format(
          "<rect class=\"run {}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" "
          "fill=\"{}\"><title>{} (try {}): {}, {}</title></rect>\n",
          esc(t.outcome), x0, y, w, kLane - 4, colour_of(run, t), esc(run.name), t.number,
          esc(t.outcome), seconds(t.end - t.start));
      for (const store::Span& s : t.spans) {
        if (s.kind != "velm" && s.kind != "output" && s.kind != "evidence") continue;
        const double sx = x(s.start);
        svg += fmt::format(
            "<rect class=\"span {}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" "
            "fill=\"{}\"><title>{}: {}</title></rect>\n",
            esc(s.kind), sx, y + 5, std::max(1.0, x(s.end) - sx), kLane - 14,
            s.kind == "velm" ? "#1f3b73" : s.kind == "output" ? "#7f7f7f" : "#8c564b", esc(s.kind),
            seconds(s.end - s.start));
      }
    }
  }
  svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"axis\">0 s</text>\n", kLeft, height - 6);
  svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"axis\" text-anchor=\"end\">{}</text>\n",
                     kWidth - 10, height - 6, seconds(end - i.started));
  return svg + "</svg>\n";
}

// One histogram of durations per scenario with more than one run: passed
// runs green, flaky orange, failed red, stacked in each bin.
std::string histograms(const Recorded& r) {
  std::map<std::string, std::vector<const store::Run*>> by_scenario;
  for (const store::Run& run : r.runs)
    if (!run.tries.empty()) by_scenario[run.scenario].push_back(&run);
  std::string html;
  constexpr int kBins = 20, kW = 400, kH = 100;
  for (const auto& [scenario, runs] : by_scenario) {
    if (runs.size() < 2) continue;
    std::int64_t lo = runs.front()->duration, hi = lo;
    for (const store::Run* run : runs) {
      lo = std::min(lo, run->duration);
      hi = std::max(hi, run->duration);
    }
    const double width = std::max<double>(1.0, static_cast<double>(hi - lo)) / kBins;
    std::array<std::array<int, 3>, kBins> bins{};
    for (const store::Run* run : runs) {
      auto bin = static_cast<int>(static_cast<double>(run->duration - lo) / width);
      bin = std::clamp(bin, 0, kBins - 1);
      const bool failed = run->outcome != store::kOutcomePassed;
      ++bins[static_cast<std::size_t>(bin)][failed ? 2 : run->flaky ? 1 : 0];
    }
    int tallest = 1;
    for (const auto& b : bins) tallest = std::max(tallest, b[0] + b[1] + b[2]);
    html += fmt::format("<figure class=\"histogram\"><figcaption>{}: {} runs, {} to {}</figcaption>\n",
                        esc(scenario), runs.size(), seconds(lo), seconds(hi));
    html += fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\">\n",
        kW, kH, kW, kH);
    const char* colours[] = {"#2ca02c", "#ff9f1c", "#d62728"};
    const char* kinds[] = {"passed", "flaky", "failed"};
    for (int b = 0; b < kBins; ++b) {
      double y = kH;
      for (int k = 0; k < 3; ++k) {
        const int n = bins[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)];
        if (n == 0) continue;
        const double h = static_cast<double>(n) * (kH - 4) / tallest;
        y -= h;
        html += fmt::format(
            "<rect class=\"bar {}\" x=\"{}\" y=\"{:.1f}\" width=\"{}\" height=\"{:.1f}\" "
            "fill=\"{}\"><title>{} {}</title></rect>\n",
            kinds[k], b * kW / kBins, y, kW / kBins - 1, h, colours[k], n, kinds[k]);
      }
    }
    html += "</svg></figure>\n";
  }
  return html.empty() ? html : "<h2>Durations</h2>\n" + html;
}

// A kept stream: its head, and when cut a line with the count of bytes left
// out, then its tail.
std::string kept_text(const store::Stream& s) {
  std::string body = esc(s.head);
  if (s.cut())
    body += fmt::format("\n<span class=\"left-out\">[... {} bytes left out ...]</span>\n{}",
                        s.left_out(), esc(s.tail));
  return body;
}

std::string stream_block(const char* label, const store::Stream& s) {
  return fmt::format("<h4>velm's {} ({} bytes)</h4><pre class=\"stream\">{}</pre>\n", label,
                     s.total, kept_text(s));
}

std::string how_velm_ended(const store::VelmRun& v) {
  if (v.ended == store::kVelmExited)
    return fmt::format("exited with code {}", v.exit_code ? std::to_string(*v.exit_code) : "none");
  if (v.ended == store::kVelmLimit) return fmt::format("ended at its {} ms limit", v.limit_ms);
  if (v.ended == store::kVelmSignal) return fmt::format("killed by signal {}", v.signal);
  return v.ended;
}

std::string failures(const Recorded& r) {
  std::string html;
  for (const store::Run& run : r.runs)
    for (const store::Try& t : run.tries) {
      if (t.outcome == store::kOutcomePassed) continue;
      html += fmt::format("<article class=\"failure\"><h3>{}{}</h3>\n", esc(run.name),
                          run.tries.size() > 1 ? fmt::format(" (try {})", t.number) : "");
      html += fmt::format("<p class=\"message\">{}</p>\n", esc(t.message));
      if (t.velm && t.velm->ended == store::kVelmNotStarted) {
        html += fmt::format("<p>velm could not be started: <code>{}</code></p>\n",
                            esc(t.velm->program));
      } else if (t.velm) {
        html += fmt::format("<p>velm {}, after {}: <code>{}</code></p>\n", how_velm_ended(*t.velm),
                            seconds(t.velm->duration_ns), esc(fmt::format("{}", fmt::join(t.velm->arguments, " "))));
        html += stream_block("stdout", t.velm->out) + stream_block("stderr", t.velm->err);
      }
      if (!t.spool.empty()) html += fmt::format("<p>the spool: {}</p>\n", esc(t.spool));
      if (!t.evidence_dir.empty())
        html += fmt::format("<p>evidence kept in <code>{}</code></p>\n", esc(t.evidence_dir));
      html += fmt::format("<pre class=\"failure-text\">{}</pre></article>\n",
                          kept_text(t.failure_text.total == 0 ? t.captured : t.failure_text));
    }
  if (html.empty()) return "<section id=\"failures\"><h2>Failures</h2><p>none</p></section>\n";
  return "<section id=\"failures\"><h2>Failures</h2>\n" + html + "</section>\n";
}

}  // namespace

std::string html_page(const Recorded& r) {
  const store::Invocation& i = r.invocation;
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>file_drop_integration {}</title>\n"
      "<style>body{{font-family:sans-serif;margin:1.5em;color:#222}}"
      "pre{{background:#f4f4f4;padding:.5em;overflow:auto;max-height:30em}}"
      "table.tallies td{{padding:0 1em 0 0}} .lane,.axis{{font-size:11px;fill:#555}}"
      "figure{{display:inline-block;margin:0 1em 1em 0}}"
      "article.failure{{border-left:4px solid #d62728;padding-left:1em;margin-bottom:1.5em}}"
      "</style></head><body>\n",
      esc(r.prefix));
  page += fmt::format("<h1>file_drop_integration {}</h1>\n", esc(r.prefix));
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
  page += "<h2>Timeline</h2>\n" + timeline(r);
  page += histograms(r);
  page += failures(r);
  return page + "</body></html>\n";
}

}  // namespace fdi::runs
