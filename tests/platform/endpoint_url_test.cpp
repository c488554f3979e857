#include "platform/endpoint_url.h"

#include <gtest/gtest.h>

namespace {

TEST(EndpointUrl, PathGoesBeforeTheQuery) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://h/v1", "https://h/v1/chat/completions"},
      {"  https://h/v1///  ", "https://h/v1/chat/completions"},
      {"http://u:p@h:8/v1?api-key=k&x=1", "http://u:p@h:8/v1/chat/completions?api-key=k&x=1"},
      {"http://h/v1/?key=k#frag", "http://h/v1/chat/completions?key=k"},
      {"http://h/v1#only-a-fragment", "http://h/v1/chat/completions"},
      {"http://h?key=k", "http://h/chat/completions?key=k"},
      {"", "/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(http::endpoint_url(c.base, "/chat/completions"), c.url);
  }
}

}  // namespace
