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

}  // namespace jsonx
