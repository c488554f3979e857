// The text-to-speech client: signature, messages and escaping, and whole
// exchanges against a local websocket service.
#include <gtest/gtest.h>

#include <ctime>

#include "fake_tts_server.h"
#include "voice/edge_tts.h"
#include "voice_fixture.h"

namespace {

namespace tts = voice::edge_tts;
using Action = voice_test::FakeTtsServer::Action;
using Kind = Action::Kind;
using voice_test::FakeTtsServer;

class TtsTest : public voice_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    tts::clock_skew_seconds.store(0);
    env::set_for_testing(tts::kServiceUrlEnv, server_.url());
  }
  void TearDown() override {
    tts::clock_skew_seconds.store(0);
    StateTest::TearDown();
  }

  static std::string bytes_of(const json& answer) {
    std::string out;
    for (const auto& byte : answer) out.push_back(static_cast<char>(byte.get<int>()));
    return out;
  }

  static std::string query_value(const std::string& target, const std::string& key) {
    size_t at = target.find(key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    return target.substr(at, target.find('&', at) - at);
  }

  FakeTtsServer server_;
};

// Known answers from the shell, e.g. for the first row:
//   printf %s 1334854080000000006A5AA1D4EAFF4E9FB37E23D68491D6F4 | sha256sum | tr a-f A-F
// (the window's start in 100 ns ticks since 1601, then the client token).
TEST(TtsSignature, KnownAnswers) {
  struct Case {
    double unix_seconds;
    int64_t skew;
    const char* ticks;  // what is hashed before the token, for the reader
    const char* value;
  } cases[] = {
      // 2024-01-01T00:00:00Z, exactly on a window's start.
      {1704067200, 0, "133485408000000000", "2AC0A57C1214B9458F8725BB7800499BB594EC29DDA83424BC14661707141F2F"},
      // 299.5 s later plus two minutes of offset: the next window.
      {1704067499.5, 120, "133485411000000000", "B47E30F52B9A371287B3464E9CB67FF7FE2577AF052F9AE9E2F7DEB49B4B9C65"},
      // Before 1970 counts as 1970 itself.
      {-5, 0, "116444736000000000", "7ECB79D14E3AA576D2D79E6D487A1388156D91E614B1BE11C64226A29BC8DD8C"},
  };
  for (const auto& c : cases) EXPECT_EQ(tts::sec_ms_gec_at(c.unix_seconds, c.skew), c.value) << c.ticks;
}

TEST(TtsSignature, StaysWithinAFiveMinuteWindow) {
  // 2024-01-01T00:00:00Z is a multiple of 300 seconds.
  const double start = 1704067200;
  const std::string first = tts::sec_ms_gec_at(start, 0);
  EXPECT_EQ(tts::sec_ms_gec_at(start + 299.9, 0), first);
  EXPECT_NE(tts::sec_ms_gec_at(start + 300, 0), first);
  EXPECT_EQ(tts::sec_ms_gec_at(start - 120, 120), first);  // the offset shifts the clock
  EXPECT_EQ(tts::sec_ms_gec_at(-5, 0), tts::sec_ms_gec_at(0, 0));
}

TEST(TtsSignature, ServerDateSetsTheClockOffset) {
  tts::clock_skew_seconds.store(0);
  const auto now = static_cast<int64_t>(std::time(nullptr));
  std::time_t ahead = static_cast<std::time_t>(now + 120);
  char date[64];
  std::tm parts{};
  ::gmtime_r(&ahead, &parts);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  tts::apply_server_date(date);
  EXPECT_NEAR(static_cast<double>(tts::clock_skew_seconds.load()), 120, 2);
  tts::apply_server_date("yesterday-ish");
  EXPECT_NEAR(static_cast<double>(tts::clock_skew_seconds.load()), 120, 2);  // unparsable: unchanged
  EXPECT_EQ(tts::parse_rfc2822("Thu, 01 Jan 1970 01:00:00 +0100"), 0);
  EXPECT_EQ(tts::parse_rfc2822("01 Jan 1970 00:01:00 GMT"), 60);
  EXPECT_EQ(tts::parse_rfc2822("Thu, 01 Foo 1970 00:00:00 GMT"), std::nullopt);
  tts::clock_skew_seconds.store(0);
}

TEST(TtsMessages, EscapingAndDocumentShape) {
  EXPECT_EQ(tts::escape_text("a < b & c > d"), "a &lt; b &amp; c &gt; d");
  EXPECT_EQ(tts::escape_text("&amp; \"q\" 'a'"), "&amp;amp; \"q\" 'a'");
  EXPECT_EQ(tts::build_ssml("zh-CN-XiaoxiaoNeural", "hi"),
            "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='zh-CN'>"
            "<voice name='zh-CN-XiaoxiaoNeural'><prosody pitch='+0Hz' rate='+0%' volume='+0%'>hi"
            "</prosody></voice></speak>");
  const std::string config = tts::config_message("T");
  EXPECT_TRUE(config.starts_with("X-Timestamp:T\r\nContent-Type:application/json; charset=utf-8\r\n"
                                 "Path:speech.config\r\n\r\n{"));
  EXPECT_EQ(config.substr(config.find("\r\n\r\n") + 4).size(), 170u);
}

TEST(TtsMessages, TimestampUsesTheShortestExactFraction) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1738310950)};  // 2025-01-31T08:09:10Z
  EXPECT_EQ(tts::timestamp(base), "2025-01-31T08:09:10+00:00");
  EXPECT_EQ(tts::timestamp(base + milliseconds(120)), "2025-01-31T08:09:10.120+00:00");
  EXPECT_EQ(tts::timestamp(base + microseconds(123456)), "2025-01-31T08:09:10.123456+00:00");
  EXPECT_EQ(tts::timestamp(base + nanoseconds(123456789)), "2025-01-31T08:09:10.123456789+00:00");
}

TEST(TtsEndpoint, TheHostHeaderNamesAPortOnlyWhenItIsNotTheSchemes) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* host_header;
    const char* path;
  };
  const Case cases[] = {
      {"wss://speech.example/v1", "speech.example", "443", "speech.example", "/v1"},
      {"wss://speech.example:443/v1", "speech.example", "443", "speech.example", "/v1"},
      {"wss://speech.example:8443/v1", "speech.example", "8443", "speech.example:8443", "/v1"},
      {"ws://127.0.0.1:18080/a/b", "127.0.0.1", "18080", "127.0.0.1:18080", "/a/b"},
      {"ws://127.0.0.1:80", "127.0.0.1", "80", "127.0.0.1", "/"},
      {"ws://[::1]:9000/x", "::1", "9000", "[::1]:9000", "/x"},
      {"wss://[::1]/x", "::1", "443", "[::1]", "/x"},
  };
  for (const Case& c : cases) {
    auto endpoint = tts::parse_endpoint(c.url);
    ASSERT_TRUE(endpoint.ok()) << c.url << ": " << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->host_header, c.host_header) << c.url;
    EXPECT_EQ(endpoint->path, c.path) << c.url;
  }
  EXPECT_FALSE(tts::parse_endpoint("https://speech.example/v1").ok());
  EXPECT_FALSE(tts::parse_endpoint("wss:///v1").ok());
}

TEST(TtsFrames, AudioFollowsTheHeader) {
  EXPECT_EQ(tts::frame_audio(std::string("\x00\x03" "abcXYZ", 8)), "XYZ");
  EXPECT_EQ(tts::frame_audio(std::string("\x00\x00" "all", 5)), "all");
  EXPECT_EQ(tts::frame_audio(std::string("\x00\x03" "abc", 5)), "");  // header only
  EXPECT_EQ(tts::frame_audio(std::string("\x01", 1)), "");
}

TEST_F(TtsTest, SpeaksTrimmedTextAndGathersAudioUntilTurnEnd) {
  server_.script({{Kind::Text, "Path:turn.start\r\n\r\n{}"},
                  {Kind::Binary, FakeTtsServer::audio_frame("ID3")},
                  {Kind::Binary, std::string("\x05", 1)},
                  {Kind::Binary, FakeTtsServer::audio_frame("MP3")},
                  {Kind::Text, "X-RequestId:1\r\nPath:turn.end\r\n\r\n{}"},
                  {Kind::Binary, FakeTtsServer::audio_frame("never read")}});
  auto answer = invoke("edge_tts_speak", json{{"text", "  a < b & c  "}, {"voice", " en-US-AriaNeural "}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(bytes_of(answer.value()), "ID3MP3");

  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(query_value(request.target, "TrustedClientToken"), tts::kClientToken);
  EXPECT_EQ(query_value(request.target, "Sec-MS-GEC-Version"), "1-143.0.3650.75");
  EXPECT_EQ(query_value(request.target, "Sec-MS-GEC").size(), 64u);
  EXPECT_EQ(query_value(request.target, "ConnectionId").size(), 32u);
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(request.header("Origin"), std::string(tts::kOrigin));
  EXPECT_EQ(request.header("Accept-Encoding"), "gzip, deflate, br, zstd");
  EXPECT_EQ(request.header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
            "Safari/537.36 Edg/143.0.0.0");
  const std::string cookie = request.header("Cookie").value_or("");
  EXPECT_TRUE(cookie.starts_with("muid=") && cookie.ends_with(";") && cookie.size() == 38) << cookie;
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_NE(request.messages[0].find("Path:speech.config"), std::string::npos);
  const std::string& ssml = request.messages[1];
  EXPECT_TRUE(ssml.starts_with("X-RequestId:")) << ssml;
  EXPECT_NE(ssml.find("\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:"), std::string::npos);
  EXPECT_NE(ssml.find("<voice name='en-US-AriaNeural'>"), std::string::npos);
  EXPECT_NE(ssml.find("volume='+0%'>a &lt; b &amp; c</prosody>"), std::string::npos);
}

TEST_F(TtsTest, EachCallHasItsOwnIdsAndTheServerDateMovesTheNextSignature) {
  std::time_t ahead = std::time(nullptr) + 3600;
  char date[64];
  std::tm parts{};
  ::gmtime_r(&ahead, &parts);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  server_.script({{Kind::Binary, FakeTtsServer::audio_frame("A")}, {Kind::Close, ""}}, std::string(date));
  ASSERT_TRUE(invoke("edge_tts_speak", json{{"text", "one"}, {"voice", "v"}}).ok());  // closed after audio: kept
  EXPECT_NEAR(static_cast<double>(tts::clock_skew_seconds.load()), 3600, 2);
  ASSERT_TRUE(invoke("edge_tts_speak", json{{"text", "two"}, {"voice", "v"}}).ok());
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(query_value(seen[0].target, "ConnectionId"), query_value(seen[1].target, "ConnectionId"));
  EXPECT_NE(seen[0].header("Cookie"), seen[1].header("Cookie"));
  // An hour ahead lands in another five-minute window.
  EXPECT_NE(query_value(seen[0].target, "Sec-MS-GEC"), query_value(seen[1].target, "Sec-MS-GEC"));
  EXPECT_EQ(query_value(seen[1].target, "Sec-MS-GEC"),
            tts::sec_ms_gec_at(static_cast<double>(std::time(nullptr)), tts::clock_skew_seconds.load()));
}

TEST_F(TtsTest, FailureTexts) {
  EXPECT_EQ(invoke("edge_tts_speak", json{{"text", "   "}, {"voice", ""}}).error(), "Missing text");
  EXPECT_EQ(invoke("edge_tts_speak", json{{"text", "hi"}, {"voice", " "}}).error(), "Missing voice");

  server_.script({{Kind::Text, "Path:turn.end\r\n\r\n"}});
  EXPECT_EQ(invoke("edge_tts_speak", json{{"text", "hi"}, {"voice", "v"}}).error(), "Edge TTS returned no audio data");
  server_.script({{Kind::Drop, ""}});
  EXPECT_EQ(invoke("edge_tts_speak", json{{"text", "hi"}, {"voice", "v"}}).error(), "Edge TTS returned no audio data");
  EXPECT_TRUE(server_.seen().size() == 2u);

  env::set_for_testing(tts::kServiceUrlEnv, "ws://127.0.0.1:1/consumer");
  auto refused = invoke("edge_tts_speak", json{{"text", "hi"}, {"voice", "v"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(TtsTest, ReceiveDeadlineCoversTheWholePhase) {
  // Audio keeps coming but the turn never ends: the deadline still applies.
  server_.script({{Kind::Binary, FakeTtsServer::audio_frame("A")}, {Kind::WaitForClient, ""}});
  tts::SynthesisOptions options{server_.url(), std::chrono::milliseconds(300)};
  auto answer = tts::synthesize("hi", "v", options);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Edge TTS request timed out");
}

}  // namespace
