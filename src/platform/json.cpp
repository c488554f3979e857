/*
 * Turns text into JSON values and back, and reads typed members out of them. Parsing goes through
 * read_document, which refuses deep nesting before it builds anything. Writing and sorted copying
 * keep their pending work in a vector, so a deep value does not use up the call stack. Member
 * readers come in two styles: the get_ functions answer nullopt for whatever does not fit, while
 * the require_, expect_ and optional_ functions return an error that names the field.
 */
#include "platform/json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/json_nesting.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace jsonx {

namespace {

/// Compact text of one value through an explicit stack of open containers:
/// the library's own dump recurses once per level.
template <class Json>
std::string dump_iterative(const Json& root) {
  struct Open {
    const Json* container;
    typename Json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Open> open;
  // Appends a scalar or an empty container whole. For a filled container it writes only the
  // opening bracket and pushes a frame, and the loop below writes the rest: {"a":[1,2]} pushes the
  // object, then the array, and closes them in reverse.
  auto write = [&](const Json& value) {
    if (value.is_structured() && !value.empty()) {
      out.push_back(value.is_object() ? '{' : '[');
      open.push_back({&value, value.cbegin(), true});
      return;
    }
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  write(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out.push_back(top.container->is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    // The stored iterator moves on before the member is written, so this container resumes at the
    // following member once the child's frame is popped.
    auto member = top.next++;
    if (top.container->is_object()) {
      // The key goes through the library as a string value, which gives it the same quoting,
      // escaping and UTF-8 replacement as other strings.
      out += Json(member.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out.push_back(':');
    }
    write(*member);  // may grow `open`; `top` is not used after this
  }
  return out;
}

// The caller, sorted, has already dealt with objects and arrays, so null is left to the default
// case.
sorted_json scalar_copy(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<int64_t>();
    case json::value_t::number_unsigned: return value.get<uint64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: return value.get_ref<const std::string&>();
    case json::value_t::binary: return sorted_json::binary(value.get_binary());
    default: return nullptr;
  }
}

}  // namespace

Result<json> parse(std::string_view text) { return std::move(TRY(read_document(text)).value); }

std::string positioned_parse_error(const nlohmann::json::parse_error& error) {
  // The library words it "parse error at line L, column C: <what>".
  std::string text = library_error_text(error);
  const std::string at_line = "at line ";
  auto line_at = text.find(at_line);
  auto comma = line_at == std::string::npos ? std::string::npos : text.find(", column ", line_at);
  auto colon = comma == std::string::npos ? std::string::npos : text.find(": ", comma);
  // A miss in any of the three searches is carried down to here as npos, and the text then goes
  // back unchanged.
  if (colon == std::string::npos) return text;
  std::string line = text.substr(line_at + at_line.size(), comma - line_at - at_line.size());
  // The 9 skips ", column ", which is nine characters long.
  std::string column = text.substr(comma + 9, colon - comma - 9);
  return text.substr(colon + 2) + " at line " + line + " column " + column;
}

Result<json> parse_positioned(std::string_view text) {
  return std::move(TRY(read_document(text, ErrorWording::Positioned)).value);
}

Result<json> parse_unique_keys(std::string_view text) {
  ReadDocument document = TRY(read_document(text));
  // Repeats are recorded in reading order from objects at any depth, so the message names the
  // first one met.
  if (!document.repeated.empty()) return fail("duplicate field `" + document.repeated.front().key + "`");
  return std::move(document.value);
}

std::string dump(const json& value) {
  // A raw value (json_writer.h) is an answer already written as JSON text.
  if (is_raw(value)) {
    const auto& bytes = value.get_binary();
    std::string text;
    // Reserving first settles the buffer: the advice then covers the memory that the append fills
    // without reallocating.
    text.reserve(bytes.size());
    advise_huge_pages(text.data(), text.capacity());
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text;
  }
  return dump_iterative(value);
}

std::string dump(const sorted_json& value) { return dump_iterative(value); }

sorted_json sorted(const json& value) {
  sorted_json out;
  // Each pending pair is a source value and the place its copy goes. Object
  // members live in map nodes and array elements are sized up front, so the
  // places stay valid while later members are added.
  std::vector<std::pair<const json*, sorted_json*>> pending{{&value, &out}};
  while (!pending.empty()) {
    // The pair is copied out, because pop_back destroys the original and the additions below may
    // move the vector's storage.
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_object()) {
      *to = sorted_json::object();
      for (auto member = from->cbegin(); member != from->cend(); ++member) {
        pending.emplace_back(&*member, &(*to)[member.key()]);
      }
    } else if (from->is_array()) {
      *to = sorted_json::array();
      auto& elements = to->get_ref<sorted_json::array_t&>();
      elements.resize(from->size());
      for (size_t i = 0; i < from->size(); ++i) pending.emplace_back(&(*from)[i], &elements[i]);
    } else {
      *to = scalar_copy(*from);
    }
  }
  return out;
}

// A member that is absent, null or of another type gives the same nullopt; a caller that must tell
// these apart needs require_string or optional_string.
std::optional<std::string> get_string(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> get_int(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return as_int64(*it);
}

// Integers count as numbers here, but a double holds them exactly only up to 2^53:
// 9007199254740993 comes back as 9007199254740992.
std::optional<double> get_number(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<int64_t> as_int64(const json& value) {
  // The library's is_number_integer is also true for unsigned values, so those are excluded here
  // and range-checked below. Parsed non-negative integers are stored unsigned, so a plain 5 takes
  // the second path.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<uint64_t> as_uint64(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // Unsigned values have already returned, so this sees signed ones only: a 5 stored as signed is
  // accepted and -1 is not.
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The dump of this namespace replaces invalid UTF-8; the library's own would by default throw
    // on it, in the middle of building an error message.
    case json::value_t::string: return "string " + dump(value);
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

Error invalid_type(const json& value, std::string_view expected) {
  return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error invalid_field_type(std::string_view key, const json& value, std::string_view expected) {
  return fail("invalid type for `" + std::string(key) + "`: " + describe(value) + ", expected " +
              std::string(expected));
}

Status require_object(const json& value, std::string_view type_name) {
  if (!value.is_object()) return invalid_type(value, "struct " + std::string(type_name));
  return {};
}

// The pointer leads into the object, so it holds only while the object lives and is not changed. A
// value that is not an object reports a missing field too, since the library's find gives end()
// for it; calling require_object first gives the clearer message.
Result<const json*> require_field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> expect_string(const json& value, std::string_view key) {
  if (!value.is_string()) return invalid_field_type(key, value, "a string");
  return value.get<std::string>();
}

// 9223372036854775808, one past the range, is reported as an invalid value, while 2.5 or "5" is
// reported as an invalid type.
Result<int64_t> expect_int64(const json& value, std::string_view key) {
  if (auto number = as_int64(value)) return *number;
  // An integer past the range is the right type with a wrong value; saying so
  // tells the sender the number, not its form, is the fault.
  if (value.is_number_integer()) {
    return fail("invalid value for `" + std::string(key) + "`: " + describe(value) +
                ", expected a signed 64-bit integer");
  }
  return invalid_field_type(key, value, "a signed 64-bit integer");
}

// TRY returns the missing-field error before the type is looked at, so a null member fails as a
// wrong type, not as missing.
Result<std::string> require_string(const json& object, std::string_view key) {
  return expect_string(*TRY(require_field(object, key)), key);
}

Result<bool> require_bool(const json& object, std::string_view key) {
  const json* value = TRY(require_field(object, key));
  if (!value->is_boolean()) return invalid_field_type(key, *value, "a boolean");
  return value->get<bool>();
}

Result<int64_t> require_int64(const json& object, std::string_view key) {
  return expect_int64(*TRY(require_field(object, key)), key);
}

Result<double> require_number(const json& object, std::string_view key) {
  const json* value = TRY(require_field(object, key));
  if (!value->is_number()) return invalid_field_type(key, *value, "a number");
  return value->get<double>();
}

// Unlike get_string, this keeps a wrong type apart from no value: absent and null succeed with an
// empty optional, while 5 is an error.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return invalid_field_type(key, *it, "a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace jsonx
