#pragma once

// Address space reserved ahead for one buffer that may grow large, so that
// it grows in place rather than by copying. Where the system offers no such
// reservation, reserve() returns null and the buffer stays on the heap.
// The room's own; any call may be made from any thread.

#include <cstddef>

namespace fdi::platform::reservation {

// Reserves `size` bytes of address space, none of it memory yet. Null when
// the system refuses, or has no reservations.
char* reserve(std::size_t size);

// Makes [base + from, base + to) of a reservation readable and writable;
// false when the system refuses. Committing in steps keeps the system's
// commit accounting to what may be used soon.
bool commit(char* base, std::size_t from, std::size_t to);

// Makes the committed pages of [base + from, base + to) present, so that
// writing there takes no page faults (a read into them then takes none
// while it holds a pipe, where the writer would wait). `from` may fall
// anywhere in a page. Where the system cannot do this ahead, the pages
// fault in as they are written, as they would without the call.
void make_present(char* base, std::size_t from, std::size_t to);

// Gives back the whole reservation at `base`, `size` bytes.
void release(char* base, std::size_t size);

}  // namespace fdi::platform::reservation
