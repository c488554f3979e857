#include "platform/json.h"

#include <vector>
#include <set>

namespace jsonx {

namespace {

std::string parse_error_text(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and reason.
  if (auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

Result<json> parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(parse_error_text(e));
  }
}

Result<json> parse_unique_keys(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second && duplicate.empty()) {
          duplicate = key;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), callback);
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(parse_error_text(e));
  }
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump(const sorted_json& value) {
  return value.dump(-1, ' ', false, sorted_json::error_handler_t::replace);
}

sorted_json sorted(const json& value) {
  if (value.is_object()) {
    sorted_json out = sorted_json::object();
    for (const auto& [key, member] : value.items()) out[key] = sorted(member);
    return out;
  }
  if (value.is_array()) {
    sorted_json out = sorted_json::array();
    for (const auto& member : value) out.push_back(sorted(member));
    return out;
  }
  return sorted_json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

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

std::optional<double> get_number(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<int64_t> as_int64(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<uint64_t> as_uint64(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace jsonx
