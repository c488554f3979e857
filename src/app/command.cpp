// Argument accessors, handler registry and the not-available answer of the
// command contract.
#include "app/command.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace app {

namespace {

// A key the row does not name is a programmer error in the handler.
[[noreturn]] void unknown_key(std::string_view key) {
  std::fprintf(stderr, "handler asked for undeclared argument `%.*s`\n", static_cast<int>(key.size()), key.data());
  std::abort();
}

const json& value_of(const Args& args, std::string_view key) {
  auto it = args.values.find(key);
  if (it == args.values.end()) unknown_key(key);
  return it->second;
}

}  // namespace

const std::string& Args::text(std::string_view key) const { return value_of(*this, key).get_ref<const std::string&>(); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || it->second.is_null()) return std::nullopt;
  return it->second.get<std::string>();
}

bool Args::flag(std::string_view key) const {
  auto it = values.find(key);
  return it != values.end() && it->second.is_boolean() && it->second.get<bool>();
}

int64_t Args::integer(std::string_view key) const { return value_of(*this, key).get<int64_t>(); }

std::optional<uint64_t> Args::opt_uint(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || it->second.is_null()) return std::nullopt;
  return it->second.get<uint64_t>();
}

const std::vector<std::string>& Args::texts(std::string_view key) const {
  auto it = lists.find(key);
  if (it == lists.end()) unknown_key(key);
  return it->second;
}

const json& Args::input(std::string_view key) const { return value_of(*this, key); }

Error not_available(std::string_view name) { return fail("command `" + std::string(name) + "` is not available yet"); }

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& spec : specs_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void CommandTable::set_handler(std::string_view name, Handler handler) {
  if (find(name) == nullptr) {
    std::fprintf(stderr, "set_handler: `%.*s` is not in the command table\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  handlers_[std::string(name)] = std::move(handler);
  real_handlers_.insert(std::string(name));
}

const Handler& CommandTable::handler(std::string_view name) const {
  auto it = handlers_.find(name);
  assert(it != handlers_.end());
  return it->second;
}

bool CommandTable::has_real_handler(std::string_view name) const { return real_handlers_.contains(name); }

void CommandTable::set_input_reader(std::string_view input_type, InputReader reader) {
  input_readers_[std::string(input_type)] = std::move(reader);
}

const InputReader* CommandTable::input_reader(std::string_view input_type) const {
  auto it = input_readers_.find(input_type);
  return it == input_readers_.end() ? nullptr : &it->second;
}

}  // namespace app
