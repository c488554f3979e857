/*
 * Tests the weather answer, which combines a text line from wttr.in with a structured forecast
 * from Open-Meteo. The first tests feed fixed values to the helpers that parse temperatures, name
 * weather codes, look up built-in places, compare the sources and read forecasts. The WeatherRun
 * tests then script one local server for all three services and call weather, which asks for the
 * text line, then the place, then the forecast at that place's coordinates. One usable source is
 * enough for a report, and an error comes back when both fail or the location is missing. Scripts
 * for the server must be set before weather is called.
 */
#include "skills/builtins/weather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webtools_fixture.h"

namespace {

using namespace skills::builtins;
using webtools_test::FakeProvider;
using webtools_test::ScriptedResponse;
using webtools_test::WebToolsTest;

TEST(WeatherText, CelsiusOfTheTextLine) {
  struct Case {
    std::string line;
    // Holds nullopt when the line gives no readable Celsius value.
    std::optional<double> celsius;
  };
  // The number directly before the first °C counts, so the first line gives 7 and not the 5 in
  // brackets. One leading plus is tolerated even before a minus, which makes "+-3" read as -3,
  // while "--3" and "1.2.3" are rejected whole instead of being read in part.
  const std::vector<Case> cases = {
      {"Paris: cloudy +7°C (+5°C) 81% wind", 7.0},
      {"Oslo: snow -3°C", -3.0},
      {"Oslo: snow +-3°C", -3.0},
      {"x: +.5°C", 0.5},
      {"x: 12.25°C (-1°C)", 12.25},
      {"x: --3°C", std::nullopt},
      {"x: 1.2.3°C", std::nullopt},
      {"x: +°C", std::nullopt},
      {"°C first", std::nullopt},
      {"x: 7°F", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Exact comparison of doubles works here because each expected value, such as 12.25 or 0.5,
    // has an exact binary form.
    EXPECT_EQ(parse_text_weather_celsius(c.line), c.celsius);
  }
}

TEST(WeatherText, CodeNamesAndBuiltInPlaces) {
  EXPECT_EQ(weather_code_name(0, false), "Clear");
  EXPECT_EQ(weather_code_name(48, true), "雾");
  EXPECT_EQ(weather_code_name(81, false), "Rain showers");
  EXPECT_EQ(weather_code_name(99, false), "Thunderstorm with hail");
  // Codes outside the table get a name too, so a report can be written for them. The -1 matters
  // most, since read_forecast uses it when the code is no integer.
  for (int64_t unknown : {-1, -45, 4, 100}) EXPECT_EQ(weather_code_name(unknown, false), "Unknown");
  EXPECT_EQ(weather_code_name(-1, true), "未知");

  // Outer and inner spaces, letter case and the 市 ending do not hinder the match.
  auto hangzhou = builtin_place(" Hang Zhou 市 ", true);
  ASSERT_TRUE(hangzhou.has_value());
  EXPECT_EQ(hangzhou->name, "杭州");
  EXPECT_EQ(hangzhou->admin1, "浙江");
  EXPECT_EQ(hangzhou->country, "中国");
  // The flag picks the language of the result, not of the input: a Chinese name with false gives
  // English names.
  auto beijing = builtin_place("北京市", false);
  ASSERT_TRUE(beijing.has_value());
  EXPECT_EQ(beijing->name, "Beijing");
  EXPECT_EQ(beijing->country, "China");
  EXPECT_DOUBLE_EQ(beijing->latitude, 39.9042);
  EXPECT_EQ(builtin_place("JINHUA", false)->admin1, "Zhejiang");
  EXPECT_FALSE(builtin_place("Paris", false).has_value());
  EXPECT_FALSE(builtin_place("ＢＥＩＪＩＮＧ", false).has_value());  // only ASCII letters are lowered
}

TEST(WeatherText, AgreementBetweenTheSources) {
  struct Case {
    std::string line;
    double forecast;
    std::string text;
  };
  const std::string about = "Dual-source temperature difference is about ";
  // The difference is taken without its sign: 7 against 2 gives 5.0, and -1 against 4.5 gives 5.5.
  // The borders belong to the milder verdict, so exactly 3.0 is still consistent and exactly 5.0
  // is still a small difference.
  const std::vector<Case> cases = {
      {"+7°C", 10.0, about + "3.0°C; they are mostly consistent, with higher confidence."},
      {"+7°C", 10.2, about + "3.2°C; there is a small difference, so mention the sources."},
      {"+7°C", 2.0, about + "5.0°C; there is a small difference, so mention the sources."},
      {"-1°C", 4.5, about + "5.5°C; the difference is large, so do not state it as definitive."},
      {"sunny", 4.5,
       "Could not parse Celsius temperature from wttr.in text; Open-Meteo can be used as structured reference."},
  };
  for (const Case& c : cases) {
    // The forecast is part of the trace because several cases share the line "+7°C".
    SCOPED_TRACE(c.line + " vs " + std::to_string(c.forecast));
    EXPECT_EQ(validation_text(c.line, c.forecast, false), c.text);
  }
}

TEST(WeatherText, ForecastAnswers) {
  auto values = read_forecast(
      std::string(R"({"current":{"time":"t","temperature_2m":1,"relative_humidity_2m":"80","weather_code":2.0}})"),
      false);
  // Only temperature_2m is required. The wind speed is absent here and two other fields have the
  // wrong type, yet the result is still a set of values.
  ASSERT_TRUE(std::holds_alternative<ForecastValues>(values));
  const auto& v = std::get<ForecastValues>(values);
  EXPECT_EQ(v.temperature, 1.0);
  EXPECT_EQ(v.humidity, 0.0);  // a text is no number
  EXPECT_EQ(v.code, -1);       // 2.0 is no integer
  EXPECT_EQ(v.time, "t");

  struct Case {
    // What the forecast request brought back: a failure, or the body as text.
    Result<std::string> run;
    // Goes into a report that still has a wttr.in line to offer.
    std::string reason;
    // The complete error text for when wttr.in has nothing usable either.
    std::string failure;
  };
  std::vector<Case> cases;
  // The request's own error is quoted in both texts, so its cause is not lost.
  cases.push_back({fail("curl broke"), "resolved the place, but the weather API is temporarily unavailable (curl broke).",
                   "Weather service is temporarily unavailable: Open-Meteo weather query failed (curl broke) and "
                   "wttr.in has no usable result."});
  cases.push_back({std::string("{}"), "weather response is missing the current field.",
                   "Weather service is temporarily unavailable: Open-Meteo response is missing current and wttr.in "
                   "has no usable result."});
  // Valid JSON that is not an object is treated like an object without current.
  cases.push_back({std::string("[1]"), "weather response is missing the current field.",
                   "Weather service is temporarily unavailable: Open-Meteo response is missing current and wttr.in "
                   "has no usable result."});
  // Here current exists but is no object, so the complaint moves on to the temperature inside it.
  cases.push_back({std::string(R"({"current":"x"})"), "weather response is missing the temperature_2m field.",
                   "Weather service is temporarily unavailable: Open-Meteo response is missing temperature_2m and "
                   "wttr.in has no usable result."});
  // A temperature given as text counts as missing. This is stricter than for humidity, which falls
  // back to 0 in the same situation.
  cases.push_back({std::string(R"({"current":{"temperature_2m":"9"}})"),
                   "weather response is missing the temperature_2m field.",
                   "Weather service is temporarily unavailable: Open-Meteo response is missing temperature_2m and "
                   "wttr.in has no usable result."});
  for (const Case& c : cases) {
    auto problem = read_forecast(c.run, false);
    ASSERT_TRUE(std::holds_alternative<ForecastProblem>(problem));
    EXPECT_EQ(std::get<ForecastProblem>(problem).reason, c.reason);
    EXPECT_EQ(std::get<ForecastProblem>(problem).failure, c.failure);
  }

  auto garbled = read_forecast(std::string("{oops"), false);
  ASSERT_TRUE(std::holds_alternative<ForecastProblem>(garbled));
  // The middle of the reason is the JSON parser's own wording, so the test pins down only the
  // start and the position it mentions.
  EXPECT_TRUE(std::get<ForecastProblem>(garbled).reason.starts_with("weather response parsing failed ("));
  EXPECT_NE(std::get<ForecastProblem>(garbled).reason.find("line 1"), std::string::npos)
      << std::get<ForecastProblem>(garbled).reason;
}

TEST(WeatherText, RequestAddresses) {
  // Coordinates are written with as many digits as they need, without padding zeros: 120.0 becomes
  // "120".
  EXPECT_EQ(coordinate_text(48.85341), "48.85341");
  EXPECT_EQ(coordinate_text(-0.5), "-0.5");
  EXPECT_EQ(coordinate_text(120.0), "120");
  // Very small values must not switch to exponent form, which would put "1e-07" into the request
  // address.
  EXPECT_EQ(coordinate_text(1e-7), "0.0000001");
}

// The three services behind one local server, asked through the real curl.
class WeatherRun : public WebToolsTest {
 protected:
  // One server can stand for all three services because their paths differ: the place name for the
  // text line, /v1/search for geocoding and /v1/forecast for the forecast.
  void SetUp() override {
    point(kTextWeatherBaseUrlEnv, service.origin());
    point(kGeocodingBaseUrlEnv, service.origin());
    point(kForecastBaseUrlEnv, service.origin());
  }
  // Runs even when an ASSERT has ended the test early, so a stalled answer is let go on that path
  // as well.
  void TearDown() override {
    service.release_stalls();
    WebToolsTest::TearDown();
  }

  // Scripts one geocoding hit. The latitude has five decimals so that tests can tell the exact
  // value in a request from the rounded one in a report.
  void paris_geocoding() {
    service.on("GET", "/v1/search",
               ScriptedResponse::json_answer(200, {{"results",
                                                    {{{"latitude", 48.85341},
                                                      {"longitude", 2.3488},
                                                      {"name", "Paris"},
                                                      {"admin1", "Île-de-France"},
                                                      {"country", "France"}}}}}));
  }
  // Wraps the given object as the current field. Leaving out a key is how a test plays an
  // incomplete forecast.
  void forecast(const json& current) {
    service.on("GET", "/v1/forecast", ScriptedResponse::json_answer(200, {{"current", current}}));
  }
  // The values make rounding and formatting visible: 80.6 is reported as 81%, the integer 7 as 7.0
  // km/h, and code 81 as rain showers.
  static json paris_current() {
    return {{"time", "2026-12-13T12:00"},
            {"temperature_2m", 10.2},
            {"relative_humidity_2m", 80.6},
            {"wind_speed_10m", 7},
            {"weather_code", 81}};
  }

  FakeProvider service;
};

TEST_F(WeatherRun, BothSourcesGiveTheFullReport) {
  service.on("GET", "/Paris", ScriptedResponse::text(200, "  Paris: cloudy +7°C (+5°C) 81% wind\n"));
  paris_geocoding();
  forecast(paris_current());

  // The spaces around the name are trimmed before it is used, both in the report and in the
  // requests.
  auto report = weather({{"location", " Paris "}}, false);
  ASSERT_TRUE(report.ok()) << report.error();
  // The whole text is compared, so a changed blank line fails too. The difference of 3.2 is 10.2
  // from the forecast minus the 7 before the first °C of the text line.
  EXPECT_EQ(*report,
            "Weather query: Paris\n"
            "Resolved place: France Île-de-France Paris (48.8534, 2.3488)\n"
            "\n"
            "wttr.in (forced metric): Paris: cloudy +7°C (+5°C) 81% wind\n"
            "\n"
            "Open-Meteo (structured, Asia/Shanghai):\n"
            "- Time: 2026-12-13T12:00\n"
            "- Temperature: 10.2°C\n"
            "- Humidity: 81%\n"
            "- Wind speed: 7.0 km/h\n"
            "- Weather: Rain showers\n"
            "\n"
            "Validation: Dual-source temperature difference is about 3.2°C; there is a small difference, so mention "
            "the sources.\n"
            "When replying to the user, prefer Celsius and mention the data comes from wttr.in and Open-Meteo "
            "dual-source validation.");

  // The order is fixed: the forecast comes last because its address needs the coordinates found by
  // geocoding.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/Paris?m&format=%l:+%c+%t+(%f)+%h+%w");
  // No language argument was given, so the language follows the flag: false gives en here.
  EXPECT_EQ(requests[1].target, "/v1/search?name=Paris&count=1&language=en&format=json");
  // The forecast is asked with the full 48.85341, while the report shows 48.8534.
  EXPECT_EQ(requests[2].target,
            "/v1/forecast?latitude=48.85341&longitude=2.3488"
            "&current=temperature_2m,relative_humidity_2m,wind_speed_10m,weather_code&timezone=Asia%2FShanghai");
}

TEST_F(WeatherRun, TheBuiltInPlaceStandsInForGeocoding) {
  // The name in the path is encoded like a query value, with a plus for each space.
  service.on("GET", "/Hang+Zhou+%E5%B8%82", ScriptedResponse::text(200, "杭州: ☀️ +20°C"));
  service.on("GET", "/v1/search", ScriptedResponse::close_without_answer());
  // There is no time field, which leaves the time line of the report empty. The wind speed 3.26 is
  // rounded to 3.3.
  forecast({{"temperature_2m", 20}, {"relative_humidity_2m", 50}, {"wind_speed_10m", 3.26}, {"weather_code", 0}});

  // A language made of spaces counts as not given, so the true flag selects zh for geocoding.
  auto report = weather({{"location", "Hang Zhou 市"}, {"language", "  "}}, true);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(*report,
            "天气查询：Hang Zhou 市\n"
            "解析地点：中国 浙江 杭州 (30.2741, 120.1551)\n"
            "\n"
            "wttr.in（已强制公制）：杭州: ☀️ +20°C\n"
            "\n"
            "Open-Meteo（结构化，Asia/Shanghai）：\n"
            "- 时间：\n"
            "- 温度：20.0°C\n"
            "- 湿度：50%\n"
            "- 风速：3.3 km/h\n"
            "- 天气：晴朗\n"
            "\n"
            "校验结论：双源温度差约 0.0°C，基本一致，置信度较高。\n"
            "回复用户时请优先使用摄氏度，并注明数据来自 wttr.in 与 Open-Meteo 双源校验。");
  auto geocoding = service.requests_to("GET", "/v1/search");
  // Geocoding is asked even for a place that is built in, and the dropped connection is not tried
  // again.
  ASSERT_EQ(geocoding.size(), 1u);
  EXPECT_EQ(geocoding[0].target, "/v1/search?name=Hang+Zhou+%E5%B8%82&count=1&language=zh&format=json");
  auto forecasts = service.requests_to("GET", "/v1/forecast");
  ASSERT_EQ(forecasts.size(), 1u);
  // These coordinates come from the built-in entry, as geocoding delivered none.
  EXPECT_TRUE(forecasts[0].target.starts_with("/v1/forecast?latitude=30.2741&longitude=120.1551&"));
}

TEST_F(WeatherRun, TextWeatherAloneStillAnswers) {
  // This answer serves both runs of the test; only the geocoding and forecast scripts change in
  // between.
  service.on("GET", "/Paris", ScriptedResponse::text(200, "Paris: +7°C"));
  // Geocoding finds nothing for a place that is not built in: report C.
  service.on("GET", "/v1/search", ScriptedResponse::json_answer(200, {{"results", json::array()}}));
  auto no_place = weather({{"location", "Paris"}}, false);
  ASSERT_TRUE(no_place.ok()) << no_place.error();
  EXPECT_EQ(*no_place,
            "Weather query: Paris\n\nwttr.in (forced metric): Paris: +7°C\n\n"
            "Open-Meteo: geocoding is temporarily unavailable, so structured cross-checking cannot be performed.\n"
            "Conclusion: use wttr.in as the single source for now. Tell the user the data source may be delayed.");

  // A place but a forecast that is no JSON: report B with the reason.
  paris_geocoding();
  service.on("GET", "/v1/forecast", ScriptedResponse::text(200, "<html>busy</html>"));
  auto garbled = weather({{"location", "Paris"}}, false);
  ASSERT_TRUE(garbled.ok()) << garbled.error();
  // The start and the end are checked separately because the parser's message between them is not
  // fixed by this code.
  EXPECT_TRUE(garbled->starts_with("Weather query: Paris\nResolved place: France Île-de-France Paris (48.8534, "
                                   "2.3488)\n\nwttr.in (forced metric): Paris: +7°C\n\n"
                                   "Open-Meteo: weather response parsing failed ("))
      << *garbled;
  EXPECT_TRUE(garbled->ends_with(").\nConclusion: use wttr.in as the single source for now. Tell the user the data "
                                 "source may be delayed."))
      << *garbled;
}

TEST_F(WeatherRun, OpenMeteoAloneStillAnswers) {
  // The connection closes without an answer, which has to cost only the text line and not the
  // report.
  service.on("GET", "/Paris", ScriptedResponse::close_without_answer());
  paris_geocoding();
  forecast(paris_current());
  auto report = weather({{"location", "Paris"}}, false);
  ASSERT_TRUE(report.ok()) << report.error();
  // The line breaks inside the searched text make it match a whole line, so nothing may follow the
  // placeholder.
  EXPECT_NE(report->find("\nwttr.in (forced metric): wttr.in is temporarily unavailable\n"), std::string::npos)
      << *report;
  EXPECT_NE(report->find("\nValidation: wttr.in is temporarily unavailable; this result only uses Open-Meteo "
                         "structured data.\n"),
            std::string::npos)
      << *report;
}

TEST_F(WeatherRun, NoUsableSourceIsAnError) {
  // An empty text answer and no place at all.
  service.on("GET", "/Atlantis", ScriptedResponse::text(200, " \n"));
  // An answer without a results key means no place, just like the empty results array in the
  // earlier test.
  service.on("GET", "/v1/search", ScriptedResponse::json_answer(200, json::object()));
  auto nowhere = weather({{"location", "Atlantis"}}, false);
  ASSERT_FALSE(nowhere.ok());
  // A text answer of only white space is a failure with a reason of its own, although the request
  // itself succeeded.
  EXPECT_EQ(nowhere.error(),
            "Weather service is temporarily unavailable: wttr.in query failed (wttr.in returned an empty result) and "
            "Open-Meteo geocoding is unavailable.");

  // The text service fails outright and the forecast has no temperature.
  service.on("GET", "/Paris", ScriptedResponse::close_without_answer());
  paris_geocoding();
  forecast({{"time", "t"}});
  auto no_temperature = weather({{"location", "Paris"}}, true);
  ASSERT_FALSE(no_temperature.ok());
  // This is the failure text that read_forecast prepares, passed on unchanged as the error.
  EXPECT_EQ(no_temperature.error(), "天气服务暂时不可用：Open-Meteo 响应缺少 temperature_2m，wttr.in 也没有可用结果。");

  // A missing location, one that is no string, and one that is blank after trimming all give the
  // same error. The full-width space U+3000 is trimmed as well.
  for (const json& arguments : {json::object(), json{{"location", 3}}, json{{"location", "\u3000"}}}) {
    EXPECT_EQ(weather(arguments, false).error(), "Missing argument: location");
  }
}

TEST_F(WeatherRun, ASlowServiceIsCutOffByItsTimeLimit) {
  service.on("GET", "/Paris", ScriptedResponse::stall());
  paris_geocoding();
  forecast(paris_current());
  WeatherOptions options;
  // Limits only the text service, whose answer is stalled until TearDown, so the timeout is what
  // ends the wait.
  options.textMaxTime = 1;
  auto report = weather({{"location", "Paris"}}, false, options);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_NE(report->find("wttr.in is temporarily unavailable\n"), std::string::npos) << *report;
  // The later requests still run after the timeout, so the forecast reaches the report.
  EXPECT_NE(report->find("- Temperature: 10.2°C"), std::string::npos) << *report;
  auto text_requests = service.requests_to("GET", "/Paris");
  // A timed-out text request is not repeated, or the wait would add up.
  ASSERT_EQ(text_requests.size(), 1u);
  // The request must keep a curl user agent, because wttr.in answers such clients with plain text.
  // The fallback to an empty string turns a missing header into a failed check.
  EXPECT_NE(text_requests[0].header("user-agent").value_or("").find("curl"), std::string::npos);
}

}  // namespace
