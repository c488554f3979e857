/*
 * Answers host lookups from a table of registered names first and from getaddrinfo otherwise. A
 * NameForTesting adds its entry when built and erases it when destroyed, with g_mutex guarding the
 * table throughout. Registration and lookup bring names to the same form before comparing. The
 * lock is released before the system lookup, so a slow resolver does not hold up registrations.
 */
#include "platform/name_resolution.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/net_address.h"
#include "platform/text.h"

namespace net {

namespace {

struct Registered {
  size_t id;
  std::string name;
  std::vector<std::string> addresses;
};

std::mutex g_mutex;
std::vector<Registered> g_registered;  // under g_mutex, newest last
size_t g_next_id = 0;                  // under g_mutex

std::string comparable(std::string_view name) {
  // Drops one final dot, so "Example.COM." and "example.com" compare equal.
  if (name.ends_with('.')) name.remove_suffix(1);
  return text::ascii_lower(name);
}

std::optional<std::vector<std::string>> registered(std::string_view host) {
  const std::string key = comparable(host);
  std::lock_guard lock(g_mutex);
  // Walks from the newest entry back, so a later registration hides an earlier one for the same
  // name.
  for (auto it = g_registered.rbegin(); it != g_registered.rend(); ++it) {
    if (it->name == key) return it->addresses;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> resolve_host(std::string_view host) {
  if (auto answer = registered(host)) return *answer;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::string text = socket_address_text(entry->ai_addr);
    if (text.empty()) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  ::freeaddrinfo(found);
  return out;
}

NameForTesting::NameForTesting(std::string name, std::vector<std::string> addresses) : name_(comparable(name)) {
  std::lock_guard lock(g_mutex);
  id_ = g_next_id++;
  g_registered.push_back({id_, name_, std::move(addresses)});
}

NameForTesting::~NameForTesting() {
  std::lock_guard lock(g_mutex);
  // Erases by id, not by name, so another live registration of the same name stays.
  std::erase_if(g_registered, [this](const Registered& entry) { return entry.id == id_; });
}

}  // namespace net
