#include "i18n/outbound_refusal.h"

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace i18n {

std::string outbound_reason(bool is_zh, net::Refusal why) {
  switch (why) {
    case net::Refusal::Internal: return std::string(lookup(is_zh, "common.outbound.internal"));
    case net::Refusal::ThisMachine: return std::string(lookup(is_zh, "common.outbound.thisMachine"));
    case net::Refusal::Unresolved: return std::string(lookup(is_zh, "common.outbound.unresolved"));
    case net::Refusal::Unreadable: return std::string(lookup(is_zh, "common.outbound.unreadable"));
  }
  return std::string(lookup(is_zh, "common.outbound.unreadable"));
}

std::string outbound_refusal(bool is_zh, std::string_view address, net::Refusal why) {
  return replace_placeholder(format_with_text(is_zh, "common.outbound.connectRefused", "address", address),
                             "{reason}", outbound_reason(is_zh, why));
}

std::string outbound_address(std::string_view address, std::string_view host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.empty() || text::iequals_ascii(bare, address)) return std::string(address);
  return std::string(address) + " (" + std::string(host) + ")";
}

}  // namespace i18n
