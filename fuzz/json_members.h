// For the JSON fuzz targets: a second reading of a document, straight from
// the JSON library's parse events, that records the root's kind and every
// member of a root object in document order, repeated names included. The
// decoders build a document first and walk it; this reading does not, so
// the two can be compared.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chorusdeck::fuzzing {

enum class Kind { kNull, kText, kArray, kOther };

struct Member {
  std::string name;
  Kind kind = Kind::kOther;
  std::string text;                // for kText
  bool allTexts = true;            // for kArray: each element null or a text
  std::vector<std::string> texts;  // for kArray: null elements as ""
};

struct Reading {
  std::optional<size_t> errorByte;  // where the parser stopped, 1-based
  std::string errorWhat;            // the library's message
  Kind root = Kind::kOther;
  bool rootIsObject = false;
  std::vector<Member> members;
};

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class MemberReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(Kind::kNull, nullptr); }
  bool boolean(bool) override { return value(Kind::kOther, nullptr); }
  bool number_integer(number_integer_t) override {
    return value(Kind::kOther, nullptr);
  }
  bool number_unsigned(number_unsigned_t) override {
    return value(Kind::kOther, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override {
    return value(Kind::kOther, nullptr);
  }
  bool string(string_t& text) override { return value(Kind::kText, &text); }
  bool binary(binary_t&) override { return value(Kind::kOther, nullptr); }
  bool start_object(std::size_t) override {
    if (open_.empty()) reading_.rootIsObject = true;
    value(Kind::kOther, nullptr);
    open_.push_back('o');
    return true;
  }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::kArray, nullptr);
    open_.push_back('a');
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    reading_.errorByte = position;
    reading_.errorWhat = ex.what();
    return false;
  }

  Reading& reading() { return reading_; }

 private:
  // A value opens at the current depth: as the root, as a member of the
  // root object, or as an element of an array member.
  bool value(Kind kind, const string_t* text) {
    if (open_.empty()) {
      reading_.root = kind;
    } else if (open_.size() == 1 && open_[0] == 'o') {
      Member m;
      m.name = key_;
      m.kind = kind;
      if (text) m.text = *text;
      reading_.members.push_back(std::move(m));
    } else if (open_.size() == 2 && open_[0] == 'o' && open_[1] == 'a') {
      Member& m = reading_.members.back();
      if (kind == Kind::kNull) {
        m.texts.emplace_back();
      } else if (kind == Kind::kText) {
        m.texts.push_back(*text);
      } else {
        m.allTexts = false;
      }
    }
    return true;
  }

  Reading reading_;
  std::vector<char> open_;
  std::string key_;
};

// Reads `text` as one JSON value; `whole` also requires nothing but white
// space after it.
inline Reading ReadMembers(std::string_view text, bool whole) {
  MemberReader reader;
  nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                            whole);
  return std::move(reader.reading());
}

}  // namespace chorusdeck::fuzzing
