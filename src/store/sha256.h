#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fdi::store {

// SHA-256 over bytes fed in any number of pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hex_digest();

 private:
  void block(const unsigned char* p);
  std::array<std::uint32_t, 8> h_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes fed
};

}  // namespace fdi::store
