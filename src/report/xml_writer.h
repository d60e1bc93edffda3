#pragma once

// Writes an XML document through scopes: opening an element returns a scope
// whose end closes it, so however the writing code leaves (an early return,
// an exception), every element it opened is closed and the text stays whole.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/shared_text.h"
#include "text/terminal.h"

namespace fdi::report::detail {

class XmlWriter {
 public:
  class Element;

  // Appends to `out`, which must outlive the writer; text is encoded for
  // `target`. Nothing is written before the first element: the caller writes
  // any XML declaration itself.
  explicit XmlWriter(std::string& out, text::Target target = text::Target::any)
      : out_(out), target_(target) {}

  // The outermost element, open until the returned scope ends.
  Element element(std::string_view name);

  // One open element. Attributes go on its start tag, so they must come
  // before any content; its end writes "/>" when it has no content and the
  // end tag otherwise. While a child is open, write only through the child.
  class Element {
   public:
    ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    Element& attribute(std::string_view name, std::string_view value);
    Element& attribute(std::string_view name, std::uint64_t value);
    // The value as seconds in the json number form (append_seconds).
    Element& seconds(std::string_view name, std::chrono::nanoseconds value);
    // Ends the start tag with " >" rather than ">" when content follows, as
    // the junit suite element has always been spelled.
    Element& space_before_content();

    // A child element, open until the returned scope ends.
    Element child(std::string_view name);
    // `text` as character data (append_cdata).
    Element& cdata(std::string_view text);
    // The same for text in pieces, each valid UTF-8 on its own.
    template <std::same_as<text::SharedText> Shared>
    Element& cdata(const Shared& text) {
      return cdata_text(text);
    }

   private:
    friend class XmlWriter;
    Element(XmlWriter& writer, std::string_view name);
    void end_start_tag();
    Element& cdata_text(const text::SharedText& text);

    XmlWriter& writer_;
    std::string_view name_;
    bool has_content_ = false;
    bool spaced_ = false;
  };

 private:
  std::string& out_;
  text::Target target_;
};

}  // namespace fdi::report::detail
