// Campaigns: the invocations recorded as tasks of one (E2E_CAMPAIGN, or a
// Slurm array job), told apart and gathered for the commands that take
// `campaign:<id>`.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "runs/runs.h"

namespace fdi::runs {
namespace {

// "20270104T042301Z": the UTC time `list` shows, as one word that sorts as
// the time does.
std::string compact_utc(store::Nanos ns) {
  std::string word;
  for (const char c : utc_time(ns)) {
    if (c == ' ') word.push_back('T');
    else if (c != '-' && c != ':') word.push_back(c);
  }
  return word;
}

void finish(Campaign& c) {
  std::stable_sort(c.tasks.begin(), c.tasks.end(),
                   [](const store::Invocation& a, const store::Invocation& b) {
                     return a.task.value_or(-1) < b.task.value_or(-1);
                   });
  store::Nanos first = c.tasks.front().started;
  std::set<std::int64_t> present;
  for (const store::Invocation& i : c.tasks) {
    first = std::min(first, i.started);
    if (i.task) present.insert(*i.task);
    // The task count each task was given; the largest, should they differ.
    if (i.tasks && i.first_task && i.task_step &&
        (!c.expected || *i.tasks > *c.expected)) {
      c.expected = *i.tasks;
      c.first_task = *i.first_task;
      c.task_step = *i.task_step;
    }
  }
  c.id = fmt::format("{}@{}", c.name, compact_utc(first));
  if (c.expected)
    for (std::int64_t k = 0; k < *c.expected; ++k)
      if (const std::int64_t task = c.first_task + k * c.task_step; !present.contains(task))
        c.missing.push_back(task);
}

}  // namespace

std::vector<Campaign> campaigns_of(std::span<const store::Invocation> invocations) {
  std::vector<const store::Invocation*> tasks;
  for (const store::Invocation& i : invocations)
    if (!i.campaign.empty()) tasks.push_back(&i);
  std::stable_sort(tasks.begin(), tasks.end(), [](const auto* a, const auto* b) {
    return a->started < b->started;
  });
  // By name in order of start; a task seen again in the newest campaign of a
  // name begins another (the name used anew, as by a fresh cluster's job 1).
  std::vector<Campaign> found;
  std::map<std::string, std::size_t> newest;
  std::map<std::string, std::set<std::int64_t>> tasks_seen;
  for (const store::Invocation* i : tasks) {
    auto at = newest.find(i->campaign);
    if (at != newest.end() && i->task && tasks_seen[i->campaign].contains(*i->task)) {
      tasks_seen[i->campaign].clear();
      at = newest.end();
    }
    if (at == newest.end()) {
      Campaign c;
      c.name = i->campaign;
      found.push_back(std::move(c));
      at = newest.insert_or_assign(i->campaign, found.size() - 1).first;
    }
    found[at->second].tasks.push_back(*i);
    if (i->task) tasks_seen[i->campaign].insert(*i->task);
  }
  for (Campaign& c : found) finish(c);
  std::stable_sort(found.begin(), found.end(), [](const Campaign& a, const Campaign& b) {
    const auto last = [](const Campaign& c) {
      store::Nanos at = 0;
      for (const store::Invocation& i : c.tasks) at = std::max(at, i.started);
      return at;
    };
    return last(a) > last(b);
  });
  return found;
}

platform::Result<Campaign> find_campaign(std::span<const store::Invocation> invocations,
                                         std::string_view which) {
  const std::string_view prefix = which.substr(kCampaignPrefix.size());
  std::vector<Campaign> matching;
  for (Campaign& c : campaigns_of(invocations))
    if (c.id.starts_with(prefix)) matching.push_back(std::move(c));
  if (matching.empty() || prefix.empty())
    return platform::Error::custom(
        platform::ErrorKind::NotFound,
        fmt::format("no campaign has an id starting with {}; `list` shows them", prefix));
  if (matching.size() > 1) {
    std::string ids;
    for (const Campaign& c : matching) ids += (ids.empty() ? "" : ", ") + c.id;
    return platform::Error::custom(
        platform::ErrorKind::InvalidInput,
        fmt::format("more than one campaign has an id starting with {}: {}", prefix, ids));
  }
  return std::move(matching.front());
}

std::string tasks_text(const Campaign& c) {
  std::string text =
      c.expected ? fmt::format("{}/{} tasks", c.expected.value() - static_cast<std::int64_t>(
                                                                      c.missing.size()),
                               *c.expected)
                 : fmt::format("{} tasks", c.tasks.size());
  if (!c.missing.empty()) text += fmt::format(", missing: {}", fmt::join(c.missing, ", "));
  return text;
}

}  // namespace fdi::runs
