#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fdi::text {

// Text held as a row of immutable pieces that copies share: copying it, or
// appending one to another, copies no bytes. A failure's message can so
// carry all of a flood velm wrote, and the captured output, the failure
// text and every report hold those bytes once, where they were captured.
// Small appended text is gathered into pieces of this text's own.
//
// A piece is never changed once another holder shares it, so copies may be
// read on other threads; one SharedText is not for concurrent use.
class SharedText {
 public:
  SharedText() = default;
  // One piece of its own holding `text`.
  SharedText(std::string text);
  SharedText(std::string_view text) { append(text); }
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText&) = default;
  SharedText& operator=(const SharedText&) = default;
  // The moved-from text is empty.
  SharedText(SharedText&& other) noexcept { *this = std::move(other); }
  SharedText& operator=(SharedText&& other) noexcept;

  // Shares `bytes`, which `owner` keeps alive and unchanged; `utf8` says
  // they are known to be valid UTF-8 (decoded text), so that decoding the
  // whole need not read them again.
  static SharedText viewing(std::shared_ptr<const void> owner, std::string_view bytes,
                            bool utf8 = false);

  // Adds a copy of `bytes` at the end.
  void append(std::string_view bytes);
  // Adds `other`'s pieces at the end, shared. (A template, so that plain
  // text, which converts to either, always takes the copying overload; the
  // same holds for every overload on SharedText beside one on string_view.)
  template <std::same_as<SharedText> Shared>
  void append(const Shared& other) {
    append_shared(other);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Each piece in order, none empty; valid while this text or a copy lives.
  struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
    bool utf8 = false;  // known to be valid UTF-8
  };
  const std::vector<Piece>& pieces() const { return pieces_; }

  // The byte at `at`, which must be below size().
  char at(std::size_t at) const;
  // A copy of the bytes from `from` on, at most `count` of them: the whole
  // text with the defaults.
  std::string str(std::size_t from = 0, std::size_t count = std::string::npos) const;

  // A copy of the text up to its first line break (the whole when it has none).
  std::string first_line() const;

  friend bool operator==(const SharedText& text, std::string_view bytes);

 private:
  void append_shared(const SharedText& other);

  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  // The last piece is a string of this text's own that may still grow in
  // place while no copy shares it.
  bool own_tail_ = false;
};

// character_start (utf8.h) over text held in pieces. (A template, as
// SharedText::append is, so plain text takes the string_view form.)
std::size_t character_start_in_pieces(const SharedText& text, std::size_t at);
template <std::same_as<SharedText> Shared>
std::size_t character_start(const Shared& text, std::size_t at) {
  return character_start_in_pieces(text, at);
}

// The text decoded as UTF-8, one U+FFFD for each maximal invalid
// subsequence, as take_utf8_lossy does: valid text is handed back as it is,
// its pieces still shared.
SharedText take_utf8_lossy(SharedText&& text);

}  // namespace fdi::text
