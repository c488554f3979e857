// Input records that the page may send either as a JSON object or as a JSON
// array of the field values in declared order. One reader serves both forms,
// so a field is checked the same way whichever form carried it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace jsonx {

class Record {
 public:
  /// Opens `value` as the record `type_name` whose fields, in declared order,
  /// are `fields` (the span must outlive the record). An object is read by
  /// key; an array must hold exactly one value per field. Fails with
  ///   invalid type: <what came>, expected struct <type_name>
  /// for any other JSON value, and for an array of another length with
  ///   invalid length <n>, expected struct <type_name> with <k> elements
  ///   invalid length <n>, expected fewer elements in array
  static Result<Record> open(const json& value, std::string_view type_name,
                             std::span<const std::string_view> fields);

  /// The value of `key` (which must be one of the fields); null when an
  /// object does not hold it. An array form holds every field.
  const json* find(std::string_view key) const;

  /// The value of `key`, or "missing field `key`".
  Result<const json*> require(std::string_view key) const;

  /// Required fields of one JSON type (the jsonx wording on failure).
  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;

  /// A string field that may be absent or null (both give none).
  Result<std::optional<std::string>> optional_string(std::string_view key) const;

 private:
  Record(const json& value, std::span<const std::string_view> fields) : value_(&value), fields_(fields) {}

  const json* value_;
  std::span<const std::string_view> fields_;
};

}  // namespace jsonx
