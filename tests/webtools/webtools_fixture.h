// Shared by the web built-in tests: service addresses pointed at local fake
// servers for the length of a test, and a request id that can be cancelled.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/generation_registry.h"
#include "fakes/fake_provider.h"
#include "platform/env.h"
#include "platform/ids.h"
#include "platform/net_address.h"

namespace webtools_test {

using namespace std::chrono_literals;
using fakes::FakeProvider;
using fakes::ScriptedResponse;

/// Every environment override a test made is dropped afterwards.
class WebToolsTest : public testing::Test {
 protected:
  void TearDown() override { env::clear_testing_overrides(); }

  static void point(std::string_view env_name, const std::string& origin) { env::set_for_testing(env_name, origin); }
};

/// A registered chat request, cancelled on demand.
class CancellableRequest {
 public:
  CancellableRequest() : id_("req-webtools-" + ids::new_uuid()), registration_(chat::GenerationRegistration::open(id_)) {
    EXPECT_TRUE(registration_.ok()) << registration_.error();
  }
  const std::string& id() const { return id_; }
  void cancel() { ASSERT_TRUE(chat::cancel_generation(id_).ok()); }

 private:
  std::string id_;
  Result<chat::GenerationRegistration> registration_;
};

/// The port of an "http(s)://127.0.0.1:<port>" origin, so a test can
/// register it as a public peer (net::PublicForTesting).
inline int port_of(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

/// An HTML answer with an optional declared charset.
inline ScriptedResponse html(std::string body, std::string content_type = "text/html; charset=utf-8") {
  return ScriptedResponse::text(200, std::move(body), std::move(content_type));
}

/// An answer that only starts after `delay`.
inline ScriptedResponse delayed(ScriptedResponse response, std::chrono::milliseconds delay) {
  response.delay_before_head = delay;
  return response;
}

}  // namespace webtools_test
