#include "text/shared_text.h"

#include <algorithm>
#include <utility>

#include "text/utf8.h"

namespace fdi::text {
namespace {

// Room a piece of the text's own starts with, so a run of small writes
// (lines of output, a report's head and notes) shares a few pieces.
constexpr std::size_t kOwnPieceRoom = 4096;

}  // namespace

SharedText::SharedText(std::string text) {
  if (text.empty()) return;
  auto own = std::make_shared<std::string>(std::move(text));
  size_ = own->size();
  pieces_.push_back({own, *own});
  own_tail_ = true;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  pieces_ = std::exchange(other.pieces_, {});
  size_ = std::exchange(other.size_, 0);
  own_tail_ = std::exchange(other.own_tail_, false);
  return *this;
}

SharedText SharedText::viewing(std::shared_ptr<const void> owner, std::string_view bytes,
                               bool utf8) {
  SharedText text;
  if (!bytes.empty()) {
    text.pieces_.push_back({std::move(owner), bytes, utf8});
    text.size_ = bytes.size();
  }
  return text;
}

void SharedText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  // Growing within its room never moves the string, so views of its first
  // bytes stay good; a copy holding the piece makes it shared, and left alone.
  if (own_tail_ && pieces_.back().owner.use_count() == 1) {
    const auto* held = static_cast<const std::string*>(pieces_.back().owner.get());
    auto* own = const_cast<std::string*>(held);  // made here, not const
    if (own->capacity() - own->size() >= bytes.size()) {
      own->append(bytes);
      pieces_.back().bytes = *own;
      return;
    }
  }
  auto own = std::make_shared<std::string>();
  own->reserve(std::max(bytes.size(), kOwnPieceRoom));
  own->append(bytes);
  pieces_.push_back({own, *own});
  own_tail_ = true;
}

void SharedText::append_shared(const SharedText& other) {
  if (other.empty()) return;
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  size_ += other.size_;
  // The last piece is now other's too.
  own_tail_ = false;
}

char SharedText::at(std::size_t at) const {
  for (const Piece& piece : pieces_) {
    if (at < piece.bytes.size()) return piece.bytes[at];
    at -= piece.bytes.size();
  }
  return '\0';
}

std::string SharedText::str(std::size_t from, std::size_t count) const {
  std::string out;
  if (from >= size_) return out;
  count = std::min(count, size_ - from);
  out.reserve(count);
  for (const Piece& piece : pieces_) {
    if (count == 0) break;
    if (from >= piece.bytes.size()) {
      from -= piece.bytes.size();
      continue;
    }
    const std::string_view part = piece.bytes.substr(from, count);
    out.append(part);
    count -= part.size();
    from = 0;
  }
  return out;
}

std::string SharedText::first_line() const {
  std::string line;
  for (const Piece& piece : pieces_) {
    const std::size_t end = piece.bytes.find('\n');
    line.append(piece.bytes.substr(0, end));
    if (end != std::string_view::npos) break;
  }
  return line;
}

bool operator==(const SharedText& text, std::string_view bytes) {
  if (text.size() != bytes.size()) return false;
  for (const SharedText::Piece& piece : text.pieces()) {
    if (bytes.substr(0, piece.bytes.size()) != piece.bytes) return false;
    bytes.remove_prefix(piece.bytes.size());
  }
  return true;
}

SharedText take_utf8_lossy(SharedText&& text) {
  // Valid pieces make valid text; where one is not, its invalid sequences
  // may run on into the next, so the whole is decoded at once (a copy).
  const bool valid =
      std::all_of(text.pieces().begin(), text.pieces().end(),
                  [](const SharedText::Piece& p) { return p.utf8 || is_valid_utf8(p.bytes); });
  if (valid) return std::move(text);
  return SharedText(take_utf8_lossy(text.str()));
}

std::size_t character_start_in_pieces(const SharedText& text, std::size_t at) {
  if (at == 0 || at >= text.size()) return at;
  // The character `at` falls in starts at most three bytes back.
  const std::size_t from = at - std::min<std::size_t>(at, 3);
  const std::string near = text.str(from, at - from + 1);
  return from + character_start(std::string_view(near), at - from);
}

}  // namespace fdi::text
