// live psyche-download and live start: handing pending drops to a live agent.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands.h"
#include "drops.h"
#include "spool.h"

namespace fdi::standin {
namespace {

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void append_section(std::string& out, std::string_view title, const Drop& drop,
                    const ContextLayout& layout, bool with_body) {
  switch (layout.header) {
    case ContextLayout::Header::stamped:
      out += fmt::format("## Pending {} (written {})\n\n", title, rfc3339_utc(drop.modified));
      break;
    case ContextLayout::Header::unspaced:
      out += fmt::format("## Pending {} (written)\n\n", title);
      break;
    case ContextLayout::Header::missing:
      break;
  }
  if (with_body) {
    out += drop.text;
    if (!drop.text.empty() && drop.text.back() != '\n') out += '\n';
    out += '\n';
  }
}

// The agent's context as printed and stored: a heading, then the pending
// commune and signoff sections in the layout's order.
std::string render_context(const std::string& agent, const std::optional<Drop>& commune,
                           const std::optional<Drop>& signoff, const ContextLayout& layout) {
  std::string out = fmt::format("# Live context for {}{}\n\n", agent,
                                layout.invalid_utf8 ? " \xFF\xFE" : "");
  const auto add_commune = [&] {
    if (commune && layout.commune_section) {
      append_section(out, "Commune", *commune, layout, layout.commune_body);
    }
  };
  const auto add_signoff = [&] {
    if (signoff && layout.signoff_section) {
      append_section(out, "Signoff", *signoff, layout, layout.signoff_body);
    }
  };
  if (layout.signoff_first) {
    add_signoff();
    add_commune();
  } else {
    add_commune();
    add_signoff();
  }
  if (!commune && !signoff) out += "No pending drops.\n";
  return out;
}

std::string signoff_block(const std::string& agent, const Drop& drop, const SignoffBlock& shape) {
  std::string open;
  if (shape.open_marker) {
    open = fmt::format("<velm_pending_signoff id=\"{}\"", shape.other_agent ? "other-agent" : agent);
    if (shape.extra_attributes) {
      open += fmt::format(" written=\"{}\" source=\".claude/{}\"", rfc3339_utc(drop.modified), drop.name);
    }
    open += ">\n";
  }
  std::string body;
  if (shape.body) {
    body = drop.text;
    if (body.empty() || body.back() != '\n') body += '\n';
  }
  const std::string close = shape.close_marker ? "</velm_pending_signoff>\n" : "";
  return shape.body_first ? body + open + close : open + body + close;
}

}  // namespace

int run_psyche_download(const Context& context) {
  const Behaviour& b = context.behaviour;
  DropFolder folder(context.work_dir, context.agent);
  auto commune = folder.read(DropKind::commune);
  if (!commune.ok()) return fail(commune.status());
  auto signoff = folder.read(DropKind::signoff);
  if (!signoff.ok()) return fail(signoff.status());

  if (b.write_context) {
    // The context file is rewritten whole from the drops pending now, so a
    // run killed between consuming the commune and the signoff would drop the
    // commune's text from the next context. Each drop is first kept, already
    // delivered, in the spool: a record that survives any later rewrite.
    if (commune.value() || signoff.value()) {
      auto spool = Spool::open(context.qav_home, context.agent + "-psyche", true);
      if (!spool.ok()) return fail(spool.status());
      for (const std::optional<Drop>* drop : {&commune.value(), &signoff.value()}) {
        if (!*drop) continue;
        if (Status kept = spool.value().append(file_drop_event(context.agent, **drop, {}), 1);
            !kept.ok()) {
          return fail(kept);
        }
      }
    }
    const std::string path = fmt::format("{}/psyches/tracked/agents/{}/live_context.md",
                                         context.qav_home, context.agent);
    if (Status made = make_directories(parent_path(path)); !made.ok()) return fail(made);
    const std::string stored =
        render_context(context.agent, commune.value(), signoff.value(), b.context_layout);
    if (Status written = write_file_atomically(path, stored); !written.ok()) return fail(written);
    if (b.context_size > stored.size()) {
      std::error_code ec;
      std::filesystem::resize_file(path, b.context_size, ec);
      if (ec) return fail(Status::failure(fmt::format("cannot grow {}: {}", path, ec.message())));
    }
  }
  write_out(render_context(context.agent, commune.value(), signoff.value(), b.stdout_layout));

  // The drops are consumed only now that the live context holds them.
  if (commune.value() && !b.keep_commune_drop) {
    if (Status removed = folder.remove(*commune.value()); !removed.ok()) return fail(removed);
  }
  if (signoff.value() && !b.keep_signoff_drop) {
    if (Status removed = folder.remove(*signoff.value()); !removed.ok()) return fail(removed);
  }
  return finish(b, 0);
}

int run_live_start(const Context& context, const StartOptions& options) {
  const Behaviour& b = context.behaviour;
  DropFolder folder(context.work_dir, context.agent);
  auto stale = folder.read(DropKind::signoff);
  if (!stale.ok()) return fail(stale.status());

  // A signoff left by an earlier generation is not this session's teardown:
  // it is kept in the spool, removed from disk and shown to the new session.
  if (const std::optional<Drop>& drop = stale.value()) {
    auto spool = Spool::open(context.qav_home, context.agent + "-psyche", true);
    if (!spool.ok()) return fail(spool.status());
    const EventStyle style{.stale = true};
    if (Status kept = spool.value().append(file_drop_event(context.agent, *drop, style), 0);
        !kept.ok()) {
      return fail(kept);
    }
    if (!b.keep_signoff_drop) {
      if (Status removed = folder.remove(*drop); !removed.ok()) return fail(removed);
    }
    write_out(signoff_block(context.agent, *drop, b.block));
    if (b.announce_teardown) {
      std::fprintf(stderr, "velm: signoff dropped by %s; listener stopped\n", context.agent.c_str());
    }
  }
  if (b.session_exit_code) return *b.session_exit_code;

  std::fprintf(stderr, "velm: live session for %s running (period %lld s)\n",
               context.agent.c_str(), options.period);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(options.period));
}

}  // namespace fdi::standin
