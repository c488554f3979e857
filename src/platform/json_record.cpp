// Reading an input record from its object or its array form.
#include "platform/json_record.h"

namespace jsonx {

// Checks the shape once so the field readers need not: an object passes even with fields missing,
// while an array must match the field count. With two fields, an array of one fails with "invalid
// length 1" and "2 elements", an array of three with "expected fewer elements in array". The
// record keeps a pointer to value, so value must outlive it.
Result<Record> Record::open(const json& value, std::string_view type_name, std::span<const std::string_view> fields) {
  if (value.is_object()) return Record(value, fields);
  if (!value.is_array()) return invalid_type(value, "struct " + std::string(type_name));
  const size_t count = value.size();
  if (count < fields.size()) {
    return fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(type_name) + " with " +
                std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
  }
  if (count > fields.size()) return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
  return Record(value, fields);
}

const json* Record::find(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  // A name's position in fields_ is its position in the array; open made both lengths equal, so
  // the index stays in range.
  for (size_t index = 0; index < fields_.size(); ++index) {
    if (fields_[index] == key) return &(*value_)[index];
  }
  return nullptr;
}

Result<const json*> Record::require(std::string_view key) const {
  const json* found = find(key);
  if (found == nullptr) return fail("missing field `" + std::string(key) + "`");
  return found;
}

Result<std::string> Record::string(std::string_view key) const { return expect_string(*TRY(require(key)), key); }

Result<bool> Record::boolean(std::string_view key) const {
  const json* found = TRY(require(key));
  if (!found->is_boolean()) return invalid_field_type(key, *found, "a boolean");
  return found->get<bool>();
}

Result<std::optional<std::string>> Record::optional_string(std::string_view key) const {
  const json* found = find(key);
  // An array cannot leave a place out, so null is how it says none; an object may do either.
  if (found == nullptr || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return invalid_field_type(key, *found, "a string or null");
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace jsonx
