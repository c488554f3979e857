// JSON conventions: ordered_json for records written in declared order,
// sorted_json where keys must come out sorted; readers never coerce types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

using json = nlohmann::ordered_json;
using sorted_json = nlohmann::json;

namespace jsonx {

/// Parses one JSON value; surrounding white space allowed, anything else is an
/// error whose text names line and column. Duplicate keys keep the last value.
Result<json> parse(std::string_view text);

/// As parse, but a syntax error reads the way the forms and manifests that
/// people type show it: "<what the reader found> at line L column C".
Result<json> parse_positioned(std::string_view text);
/// That wording for a syntax error a caller caught itself.
std::string positioned_parse_error(const nlohmann::json::parse_error& error);

/// As parse, but an object holding the same key twice is an error.
Result<json> parse_unique_keys(std::string_view text);

/// Compact text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump(const json& value);
std::string dump(const sorted_json& value);

/// Copies a value into a form whose objects iterate with sorted keys.
sorted_json sorted(const json& value);

// Strict member readers: absent or wrong type gives nullopt, never a conversion.
std::optional<std::string> get_string(const json& object, std::string_view key);
std::optional<bool> get_bool(const json& object, std::string_view key);
std::optional<int64_t> get_int(const json& object, std::string_view key);
std::optional<double> get_number(const json& object, std::string_view key);

/// An integer in the signed 64-bit range (a fraction or an unsigned value past
/// INT64_MAX is not one).
std::optional<int64_t> as_int64(const json& value);
/// An integer from 0 to UINT64_MAX (negative numbers and fractions are not).
std::optional<uint64_t> as_uint64(const json& value);

// Strict record readers for input objects. Their failures are the texts the
// page and the logs show, so every reader words them the same way:
//   missing field `key`
//   invalid type for `key`: <what was sent>, expected <what was wanted>
//   invalid value for `key`: <integer>, expected a signed 64-bit integer
// Nothing is converted: "5" is no integer, 1 is no boolean, 2.0 is no integer.

/// A value named the way the messages name it: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"x\"", "an array",
/// "an object".
std::string describe(const json& value);

/// "invalid type: <describe>, expected <expected>", for a value that has no
/// key (a whole record, an element of a list).
Error invalid_type(const json& value, std::string_view expected);
/// "invalid type for `key`: <describe>, expected <expected>".
Error invalid_field_type(std::string_view key, const json& value, std::string_view expected);

/// Fails with invalid_type(value, "struct <type_name>") unless value is an object.
Status require_object(const json& value, std::string_view type_name);

/// The member `key` of an object (null included); "missing field `key`".
Result<const json*> require_field(const json& object, std::string_view key);

/// The member `key`, which must be present and of the named JSON type.
Result<std::string> require_string(const json& object, std::string_view key);
Result<bool> require_bool(const json& object, std::string_view key);
/// An integer in the signed 64-bit range; a larger integer is an invalid value.
Result<int64_t> require_int64(const json& object, std::string_view key);
/// Any JSON number, integers included.
Result<double> require_number(const json& object, std::string_view key);

/// The member `key` as a string; absent or null gives none.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key);

/// The checks of require_string / require_int64 for a value already in hand
/// (a member found another way, or a position of a record sent as an array);
/// `key` names the field in the message.
Result<std::string> expect_string(const json& value, std::string_view key);
Result<int64_t> expect_int64(const json& value, std::string_view key);

}  // namespace jsonx

// Optional values written out: absent becomes JSON null, never a default.
namespace jsonx {

/// The value as JSON, or null when there is none.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace jsonx
