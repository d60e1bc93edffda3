#pragma once

// What varies from run to run in a failure's text, masked, so that runs that
// failed the same way read the same: `flaky` and the page group by it.

#include <string>
#include <string_view>

namespace fdi::runs {

// `text` with what one run's failure has and the next one's does not
// replaced by a placeholder:
// - a sandbox home's path (up to its `.tmpXXXXXX` folder) by `<home>`;
// - an agent identifier (`<prefix>-<pid>-<nanoseconds>`) by `<agent>`;
// - a date and time (`2027-01-04T05:06:07.89Z`, `05:06:07`) by `<time>`;
// - a number with a unit of time or size (`0.25 s`, `12ms`, `4096 bytes`),
//   one after `pid`, `process`, `byte` or `offset`, an address (`0x7ffd1234`)
//   and any run of ten digits or more, by `<n>`.
// Every other byte stays, so an exit code, a line number or a kind still
// tells two failures apart.
std::string mask_varying(std::string_view text);

// The masked first line of `text`, cut to at most `limit` bytes (at a
// character boundary, with "..." when cut): the key failures are grouped by.
std::string failure_key(std::string_view text, std::size_t limit = 240);

}  // namespace fdi::runs
