#include "jsonfile/jsonfile.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "ascii/ascii.h"
#include "os/fd.h"
#include "os/files.h"

namespace chorusdeck {
namespace {

using nlohmann::ordered_json;

// Builds the document from the parser's events. The library's own builder
// stores members through the object's map interface, which keeps one member
// per name; appending to the object's underlying vector keeps them all.
class DocumentBuilder : public nlohmann::json_sax<ordered_json> {
 public:
  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override {
    return add(value);
  }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override {
    return add(ordered_json::binary(std::move(value)));
  }
  bool start_object(std::size_t) override {
    return open(ordered_json::object());
  }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ordered_json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    error_ = JsonSyntaxError{ex.what(), position};
    return false;
  }

  ordered_json& document() { return document_; }
  JsonSyntaxError& error() { return error_; }

 private:
  // Places `value` in the innermost open container, or as the document.
  // Only the innermost container grows, so the pointers to the open ones,
  // its ancestors, stay valid.
  ordered_json* place(ordered_json value) {
    if (open_.empty()) {
      document_ = std::move(value);
      return &document_;
    }
    ordered_json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<ordered_json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = static_cast<ordered_json::object_t::Container&>(
        parent.get_ref<ordered_json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool add(ordered_json value) {
    place(std::move(value));
    return true;
  }

  bool open(ordered_json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  ordered_json document_;
  std::vector<ordered_json*> open_;  // innermost last
  std::string key_;
  JsonSyntaxError error_;
};

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  // The system would stop at the NUL and open some other file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(ErrnoError("open " + path, EINVAL));
  }
  const auto fd = OpenFile(path, OpenOptions{}, "open " + path);
  if (!fd) return std::unexpected(fd.error());
  return ReadOpenFile(fd->get(), path);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  // One byte past the bound tells a file at the bound from a larger one.
  std::string content;
  const std::string context = "read " + path;
  char buf[65536];
  for (;;) {
    const size_t room = kMaxFileBytes + 1 - content.size();
    const auto n = ReadSome(fd, buf, std::min(sizeof buf, room), context);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return content;
    content.append(buf, *n);
    if (content.size() > kMaxFileBytes) {
      return Fail(context + ": the file is larger than 1 MiB");
    }
  }
}

std::expected<ordered_json, JsonSyntaxError> ParseJson(std::string_view text,
                                                       JsonExtent extent) {
  DocumentBuilder builder;
  try {
    // Errors reach builder.parse_error; this catch is for the library's
    // exceptions should any other path raise one.
    if (ordered_json::sax_parse(text, &builder,
                                ordered_json::input_format_t::json,
                                extent == JsonExtent::kWholeText)) {
      return std::move(builder.document());
    }
  } catch (const ordered_json::exception& e) {
    return std::unexpected(JsonSyntaxError{e.what(), 0});
  }
  return std::unexpected(std::move(builder.error()));
}

bool SameMemberName(std::string_view a, std::string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

std::vector<const ordered_json*> MembersNamed(
    const ordered_json::object_t& object, std::string_view name) {
  std::vector<const ordered_json*> values;
  for (const auto& [key, value] : object) {
    if (EqualsIgnoringAsciiCase(key, name)) values.push_back(&value);
  }
  return values;
}

}  // namespace chorusdeck
