// The one strict argument decoder: keys are matched exactly, JSON types are
// never converted, optional null counts as absent (an optional boolean as
// false), and keys that no parameter names are ignored. Each kind accepts
// exactly what the command contract promises the page.
#include "app/command.h"

#include <cstdint>
#include <string>

namespace app {

namespace {

const char* expected_of(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText: return "a string";
    case ArgKind::Bool:
    case ArgKind::OptBool: return "a boolean";
    case ArgKind::Int: return "a signed 64-bit integer";
    case ArgKind::OptUInt64: return "an unsigned 64-bit integer";
    case ArgKind::OptUInt32: return "an unsigned 32-bit integer";
    case ArgKind::TextList: return "an array of strings";
    case ArgKind::Input: return "an object";
  }
  return "a value";
}

class Decoder {
 public:
  Decoder(const CommandSpec& spec, const CommandTable& table) : spec_(spec), table_(table) {}

  Error arg_error(std::string_view key, std::string_view reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(spec_.name) +
                "`: " + std::string(reason));
  }
  Error missing(std::string_view key) const { return arg_error(key, "missing required key " + std::string(key)); }
  Error wrong(const ArgSpec& arg, const json& value) const {
    bool is_number = value.is_number();
    return arg_error(arg.key, std::string(is_number ? "invalid value: " : "invalid type: ") + jsonx::describe(value) +
                                  ", expected " + expected_of(arg.kind));
  }

  Status read(const ArgSpec& arg, const json& payload, Args& out) const {
    auto it = payload.find(arg.key);
    const json* value = it == payload.end() ? nullptr : &*it;
    bool absent_or_null = value == nullptr || value->is_null();
    switch (arg.kind) {
      case ArgKind::Text:
        if (value == nullptr) return missing(arg.key);
        if (!value->is_string()) return wrong(arg, *value);
        break;
      case ArgKind::OptText:
        if (absent_or_null) return {};
        if (!value->is_string()) return wrong(arg, *value);
        break;
      case ArgKind::Bool:
        if (value == nullptr) return missing(arg.key);
        if (!value->is_boolean()) return wrong(arg, *value);
        break;
      case ArgKind::OptBool:
        if (absent_or_null) {
          out.values[std::string(arg.key)] = false;
          return {};
        }
        if (!value->is_boolean()) return wrong(arg, *value);
        break;
      case ArgKind::Int:
        if (value == nullptr) return missing(arg.key);
        if (!value->is_number_integer() || !jsonx::as_int64(*value)) return wrong(arg, *value);
        out.values[std::string(arg.key)] = *jsonx::as_int64(*value);
        return {};
      case ArgKind::OptUInt64:
      case ArgKind::OptUInt32: {
        if (absent_or_null) return {};
        auto number = value->is_number_integer() ? jsonx::as_uint64(*value) : std::nullopt;
        if (!number || (arg.kind == ArgKind::OptUInt32 && *number > UINT32_MAX)) return wrong(arg, *value);
        out.values[std::string(arg.key)] = *number;
        return {};
      }
      case ArgKind::TextList:
        return read_list(arg, value, out);
      case ArgKind::Input:
        return read_input(arg, value, out);
    }
    out.values[std::string(arg.key)] = *value;
    return {};
  }

 private:
  Status read_list(const ArgSpec& arg, const json* value, Args& out) const {
    if (value == nullptr) return missing(arg.key);
    if (!value->is_array()) return wrong(arg, *value);
    std::vector<std::string> texts;
    texts.reserve(value->size());
    for (const auto& element : *value) {
      if (!element.is_string()) {
        return arg_error(arg.key, "invalid type in the array: " + jsonx::describe(element) + ", expected a string");
      }
      texts.push_back(element.get<std::string>());
    }
    out.lists[std::string(arg.key)] = std::move(texts);
    return {};
  }

  // A record's own reader decides which JSON shapes it takes (several also
  // read an array of their values in declared order); without a reader only
  // an object passes.
  Status read_input(const ArgSpec& arg, const json* value, Args& out) const {
    if (value == nullptr) return missing(arg.key);
    if (const InputReader* reader = table_.input_reader(arg.input_type)) {
      auto checked = (*reader)(*value);
      if (!checked.ok()) return arg_error(arg.key, checked.error());
    } else if (!value->is_object()) {
      return wrong(arg, *value);
    }
    out.values[std::string(arg.key)] = *value;
    return {};
  }

  const CommandSpec& spec_;
  const CommandTable& table_;
};

}  // namespace

Result<Args> decode_args(const CommandSpec& spec, const json& payload, const CommandTable& table) {
  Decoder decoder(spec, table);
  Args args;
  if (spec.args.empty()) return args;
  if (!payload.is_object()) {
    return decoder.arg_error(spec.args.front().key,
                             "expected a JSON object of arguments, found " + jsonx::describe(payload));
  }
  for (const auto& arg : spec.args) TRY(decoder.read(arg, payload, args));
  return args;
}

}  // namespace app
