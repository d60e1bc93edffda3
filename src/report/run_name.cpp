#include "report/run_name.h"

#include <optional>
#include <utility>

namespace fdi::report::detail {
namespace {

// A run name split at its "#<n>": the scenario and the number's digits.
std::pair<std::string_view, std::optional<std::string_view>> split(std::string_view name) {
  const std::size_t hash = name.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == name.size()) return {name, std::nullopt};
  const std::string_view digits = name.substr(hash + 1);
  for (const char c : digits) {
    if (c < '0' || c > '9') return {name, std::nullopt};
  }
  return {name.substr(0, hash), digits};
}

// Decimal digits compared as numbers, however many.
int compare_numbers(std::string_view a, std::string_view b) {
  const auto trim = [](std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
  };
  a = trim(a);
  b = trim(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

bool run_name_less(std::string_view a, std::string_view b) {
  const auto [scenario_a, number_a] = split(a);
  const auto [scenario_b, number_b] = split(b);
  if (const int by_scenario = scenario_a.compare(scenario_b); by_scenario != 0) {
    return by_scenario < 0;
  }
  if (number_a && number_b) {
    if (const int by_number = compare_numbers(*number_a, *number_b); by_number != 0) {
      return by_number < 0;
    }
  } else if (number_a.has_value() != number_b.has_value()) {
    return !number_a;  // the scenario itself before its numbered runs
  }
  return a < b;
}

}  // namespace fdi::report::detail
