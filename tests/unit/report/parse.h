/*
 * Turns the text of a report back into plain structures that tests can compare. parse_json_lines
 * cuts the text at line breaks and gives each line to a JsonLineParser, which accepts only flat
 * objects. parse_xml lets expat walk a whole document and builds a tree of elements from its
 * callbacks. Malformed input is normally reported through an ok flag, so check it before relying
 * on the contents.
 */
#pragma once

// Just enough of a JSON and an XML reader to check what the formats write.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <expat.h>

namespace fdi::report::test_support {

// One flat json record: members in written order. Strings are decoded;
// numbers and literals keep their text. `ok` is false when the line is not a
// flat JSON object.
struct JsonMember {
  std::string key;
  std::string value;
  // Tells "true" in quotes from the bare literal, since value holds the same text for both.
  bool is_string = false;
  bool operator==(const JsonMember&) const = default;
};

// When ok is false, members still holds what was read before the error.
struct JsonObject {
  bool ok = false;
  std::vector<JsonMember> members;
  // Returns the first match if a key occurs twice. The pointer is valid only while members is
  // unchanged.
  const JsonMember* find(std::string_view key) const {
    for (const JsonMember& member : members) {
      if (member.key == key) return &member;
    }
    return nullptr;
  }
};

// Views the text without copying it, so the text must outlive the parser. The position is never
// reset, so one parser reads one record.
class JsonLineParser {
 public:
  explicit JsonLineParser(std::string_view text) : text_(text) {}

  JsonObject parse() {
    JsonObject object;
    skip_space();
    if (!take('{')) return object;
    skip_space();
    // Handled before the loop, which demands a member. For the same reason a comma just before the
    // closing brace is an error.
    if (take('}')) return finish(object);
    do {
      JsonMember member;
      skip_space();
      if (!string(member.key)) return object;
      skip_space();
      if (!take(':')) return object;
      skip_space();
      if (peek() == '"') {
        member.is_string = true;
        if (!string(member.value)) return object;
      } else {
        // A bare value runs up to a comma, brace or space. Nested objects and arrays end up here
        // too, and literal_ok rejects them for their brackets.
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ' ') {
          member.value.push_back(text_[pos_++]);
        }
        if (!literal_ok(member.value)) return object;
      }
      object.members.push_back(std::move(member));
      skip_space();
    } while (take(','));
    if (!take('}')) return object;
    return finish(object);
  }

 private:
  JsonObject& finish(JsonObject& object) {
    skip_space();
    // Anything but spaces after the closing brace makes the record invalid.
    object.ok = pos_ == text_.size();
    return object;
  }

  static bool literal_ok(const std::string& value) {
    if (value == "true" || value == "false") return true;
    if (value.empty()) return false;
    for (const char c : value) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) return false;  // no exponents
    }
    return true;
  }

  // Gives '\0' at the end of the text, so take and skip_space need no bounds check of their own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (peek() == ' ') ++pos_;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // JSON requires control characters inside a string to be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          // Reads four hex digits: "001b" gives 27, which is stored as a single character.
          const unsigned code = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
          pos_ += 4;
          if (code >= 0x80) return false;  // the formats escape only ASCII controls
          out.push_back(static_cast<char>(code));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

inline std::vector<JsonObject> parse_json_lines(std::string_view text) {
  std::vector<JsonObject> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line break, end is npos and substr takes all that is left. An empty line becomes a
    // record that is not ok.
    records.push_back(JsonLineParser(text.substr(0, end)).parse());
    if (end == std::string_view::npos) {
      records.back().ok = false;  // every record ends with a line break
      break;
    }
    text.remove_prefix(end + 1);
  }
  return records;
}

// An XML element as expat reports it.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  // All character data directly inside the element, including line breaks and indentation between
  // its children.
  std::string text;
  std::vector<XmlElement> children;
};

struct XmlDocument {
  bool ok = false;
  std::string error;
  XmlElement root;
};

inline XmlDocument parse_xml(std::string_view text) {
  struct State {
    XmlElement root;
    // The path from the root to the current element. A pointer stays valid while its element is
    // open, because the vector holding it grows only after that element has closed.
    std::vector<XmlElement*> open;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& s = *static_cast<State*>(data);
        XmlElement* element = &s.root;
        if (!s.open.empty()) {
          s.open.back()->children.emplace_back();
          element = &s.open.back()->children.back();
        }
        element->name = name;
        // expat passes names and values in turn, ended by a null pointer.
        for (; *attributes != nullptr; attributes += 2) {
          element->attributes.emplace_back(attributes[0], attributes[1]);
        }
        s.open.push_back(element);
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
  // expat may deliver one stretch of text in several pieces, so each is appended.
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* chars, int length) {
    auto& s = *static_cast<State*>(data);
    s.open.back()->text.append(chars, static_cast<std::size_t>(length));
  });
  XmlDocument doc;
  // The final 1 says that this is the whole document, so an element left unclosed is an error.
  doc.ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  if (!doc.ok) {
    // Has to be read before the parser is freed.
    doc.error = XML_ErrorString(XML_GetErrorCode(parser));
  }
  XML_ParserFree(parser);
  doc.root = std::move(state.root);
  return doc;
}

}  // namespace fdi::report::test_support
