#include "platform/reservation.h"

// No reservations: every buffer grows on the heap.
namespace fdi::platform::reservation {

char* reserve(std::size_t) { return nullptr; }
bool commit(char*, std::size_t, std::size_t) { return false; }
void make_present(char*, std::size_t, std::size_t) {}
void release(char*, std::size_t) {}

}  // namespace fdi::platform::reservation
