/*
 * Appends XML straight to the caller's string, so the order of calls is the order of the document.
 * A start tag stays open for attributes until the first child or character data ends it through
 * end_start_tag(), and the destructor picks the closing form by whether that happened.
 */
#include "report/xml_writer.h"

#include <fmt/format.h>

#include "report/encode.h"
#include "text/xml.h"

namespace fdi::report::detail {

// The scope is built directly in the caller's variable. It cannot be copied, so one element writes
// one end.
XmlWriter::Element XmlWriter::element(std::string_view name) { return Element(*this, name); }

// The name is held as a view and read again for the end tag, so its text must outlive the element.
XmlWriter::Element::Element(XmlWriter& writer, std::string_view name)
    : writer_(writer), name_(name) {
  writer_.out_.push_back('<');
  writer_.out_.append(name_);
}

XmlWriter::Element::~Element() {
  if (has_content_) {
    fmt::format_to(std::back_inserter(writer_.out_), "</{}>", name_);
  } else {
    writer_.out_.append("/>");
  }
}

XmlWriter::Element& XmlWriter::Element::attribute(std::string_view name, std::string_view value) {
  fmt::format_to(std::back_inserter(writer_.out_), " {}=\"", name);
  text::append_xml_attribute(writer_.out_, value, writer_.target_);
  writer_.out_.push_back('"');
  return *this;
}

XmlWriter::Element& XmlWriter::Element::attribute(std::string_view name, std::uint64_t value) {
  fmt::format_to(std::back_inserter(writer_.out_), " {}=\"{}\"", name, value);
  return *this;
}

XmlWriter::Element& XmlWriter::Element::seconds(std::string_view name,
                                                std::chrono::nanoseconds value) {
  fmt::format_to(std::back_inserter(writer_.out_), " {}=\"", name);
  append_seconds(writer_.out_, value);
  writer_.out_.push_back('"');
  return *this;
}

XmlWriter::Element& XmlWriter::Element::space_before_content() {
  spaced_ = true;
  return *this;
}

XmlWriter::Element XmlWriter::Element::child(std::string_view name) {
  end_start_tag();
  return Element(writer_, name);
}

XmlWriter::Element& XmlWriter::Element::cdata(std::string_view text) {
  end_start_tag();
  text::append_cdata(writer_.out_, text, writer_.target_);
  return *this;
}

XmlWriter::Element& XmlWriter::Element::cdata_text(const text::SharedText& text) {
  end_start_tag();
  text::append_cdata(writer_.out_, text, writer_.target_);
  return *this;
}

// Runs before each piece of content but writes once. Even an empty cdata() counts as content, so
// the element then gets a full end tag.
void XmlWriter::Element::end_start_tag() {
  if (has_content_) return;
  has_content_ = true;
  writer_.out_.append(spaced_ ? " >" : ">");
}

}  // namespace fdi::report::detail
