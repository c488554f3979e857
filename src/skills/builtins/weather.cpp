// The weather built-in: the three requests in turn and the report.
#include "skills/builtins/weather.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/text.h"
#include "skills/builtins/args.h"
#include "skills/builtins/web_request.h"

namespace skills::builtins {

namespace {

// Builds a weather report from a text service and a forecast service, settling for less when one
// gives nothing. weather() drives it: the text answer is fetched first and kept, then geocoding
// resolves the place with the small city table as fallback, and only a resolved place leads to a
// forecast request. The outcome picks one of three report forms, or an error when neither source
// is usable. ReportText holds the lines these forms share and refers to locals of weather(), so it
// must not outlive that call.
struct CodeName {
  // A group with fewer than three codes repeats one to fill the array, as {45, 48, 48} does; the
  // repeat is harmless because weather_code_name stops at its first match.
  int64_t codes[3];
  std::string_view zh;
  std::string_view en;
};

constexpr CodeName kCodeNames[] = {
    {{0, 0, 0}, "晴朗", "Clear"},
    {{1, 1, 1}, "大致晴朗", "Mostly clear"},
    {{2, 2, 2}, "局部多云", "Partly cloudy"},
    {{3, 3, 3}, "阴天/多云", "Overcast/cloudy"},
    {{45, 48, 48}, "雾", "Fog"},
    {{51, 53, 55}, "毛毛雨", "Drizzle"},
    {{56, 57, 57}, "冻毛毛雨", "Freezing drizzle"},
    {{61, 63, 65}, "雨", "Rain"},
    {{66, 67, 67}, "冻雨", "Freezing rain"},
    {{71, 73, 75}, "雪", "Snow"},
    {{77, 77, 77}, "雪粒", "Snow grains"},
    {{80, 81, 82}, "阵雨", "Rain showers"},
    {{85, 86, 86}, "阵雪", "Snow showers"},
    {{95, 95, 95}, "雷暴", "Thunderstorm"},
    {{96, 99, 99}, "雷暴伴冰雹", "Thunderstorm with hail"},
};

struct BuiltinCity {
  // Both keys are compared with the output of place_lookup_key, so they must be written in its
  // form: no spaces, no "市", ASCII letters in lower case. A key such as "Hang Zhou" would never
  // match.
  std::string_view zh_key;
  std::string_view en_key;
  std::string_view name_zh, name_en, admin_zh, admin_en;
  double latitude, longitude;
};

constexpr BuiltinCity kBuiltinCities[] = {
    {"北京", "beijing", "北京", "Beijing", "北京", "Beijing", 39.9042, 116.4074},
    {"上海", "shanghai", "上海", "Shanghai", "上海", "Shanghai", 31.2304, 121.4737},
    {"杭州", "hangzhou", "杭州", "Hangzhou", "浙江", "Zhejiang", 30.2741, 120.1551},
    {"金华", "jinhua", "金华", "Jinhua", "浙江", "Zhejiang", 29.0791, 119.6474},
};

// Locale-independent fixed notation: the process locale may write commas.
std::string fixed(double value, int precision) {
  // to_chars reports an error when the digits do not fit, as for 1e100 with its 101 digits, and
  // the value is then shown as "?". It writes no terminating zero, so the string is built from the
  // written range.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// "-"? then digits with at most one ".", at least one digit.
bool is_plain_decimal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  // At least one digit is demanded, so "", "-" and "." are refused; a second "." falls through to
  // the refusal, as in "1.2.3".
  bool digit = false;
  bool dot = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// Brings user input to the form of the table keys: " Hang Zhou " becomes "hangzhou" and "北京市"
// becomes "北京".
std::string place_lookup_key(std::string_view location) {
  std::string key = i18n::replace_placeholder(text::remove_whitespace(text::trim(location)), "市", "");
  return text::ascii_lower(key);
}

// The report pieces shared by the three report forms.
struct ReportText {
  const std::string& location;
  // A reference on purpose: weather() replaces the text line after building ReportText when only
  // the forecast is usable, and text_weather_line() must show the replacement.
  const std::string& textLine;
  bool isZh;

  std::string query_line() const { return pick_text(isZh, "Weather query: ", "天气查询：") + location; }
  std::string place_line(const Place& place) const {
    return pick_text(isZh, "Resolved place: ", "解析地点：") + place.country + " " + place.admin1 + " " + place.name +
           " (" + fixed(place.latitude, 4) + ", " + fixed(place.longitude, 4) + ")";
  }
  std::string text_weather_line() const {
    return std::string(kTextWeatherName) + pick_text(isZh, " (forced metric): ", "（已强制公制）：") + textLine;
  }
  // The ending for reports without forecast values: first why they are lacking, then the advice to
  // rely on the text service alone.
  std::string single_source_lines(std::string_view reason) const {
    return pick_text(isZh, "Open-Meteo: ", "Open-Meteo：") + std::string(reason) + "\n" +
           pick_text(isZh, "Conclusion: use ", "结论：先使用 ") + std::string(kTextWeatherName) +
           pick_text(isZh, " as the single source for now. Tell the user the data source may be delayed.",
                     " 单源结果，回复用户时请说明数据源可能存在延迟。");
  }
};

// Puts a line break between items and none after the last, so an empty item in a report becomes a
// blank line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  return joined;
}

// The form used whenever forecast values exist, even when the text service failed; `validation`
// then says so. The time zone and units are fixed text here, so they must stay in step with the
// query in kForecastFields.
std::string full_report(const ReportText& r, const Place& place, const ForecastValues& values,
                        std::string_view validation) {
  bool zh = r.isZh;
  return join_lines({
      r.query_line(),
      r.place_line(place),
      "",
      r.text_weather_line(),
      "",
      pick_text(zh, "Open-Meteo (structured, Asia/Shanghai):", "Open-Meteo（结构化，Asia/Shanghai）："),
      pick_text(zh, "- Time: ", "- 时间：") + values.time,
      pick_text(zh, "- Temperature: ", "- 温度：") + fixed(values.temperature, 1) + "°C",
      pick_text(zh, "- Humidity: ", "- 湿度：") + fixed(values.humidity, 0) + "%",
      pick_text(zh, "- Wind speed: ", "- 风速：") + fixed(values.wind, 1) + " km/h",
      pick_text(zh, "- Weather: ", "- 天气：") + std::string(weather_code_name(values.code, zh)),
      "",
      pick_text(zh, "Validation: ", "校验结论：") + std::string(validation),
      pick_text(zh, "When replying to the user, prefer Celsius and mention the data comes from ",
                "回复用户时请优先使用摄氏度，并注明数据来自 ") +
          std::string(kTextWeatherName) +
          pick_text(zh, " and Open-Meteo dual-source validation.", " 与 Open-Meteo 双源校验。"),
  });
}

std::string text_only_report(const ReportText& r, const Place& place, std::string_view reason) {
  return join_lines({r.query_line(), r.place_line(place), "", r.text_weather_line(), "", r.single_source_lines(reason)});
}

// No forecast can be requested without coordinates, so the missing geocoding is given as the
// reason for the single source.
std::string no_place_report(const ReportText& r) {
  return join_lines({r.query_line(), "", r.text_weather_line(), "",
                     r.single_source_lines(i18n::lookup(r.isZh, "skills.weather.geocodeTemporarilyUnavailable"))});
}

}  // namespace

std::optional<double> parse_text_weather_celsius(std::string_view text) {
  // The literal is split because a hex escape takes as many hex digits as follow: in "\xB0C" the C
  // would become part of the escape.
  size_t mark = text.find("\xC2\xB0" "C");
  if (mark == std::string_view::npos) return std::nullopt;
  size_t start = mark;
  while (start > 0 && is_number_char(text[start - 1])) --start;
  // The walk back from the first mark collects the number's characters, so "+18°C (+16°C)" gives
  // "+18" and the later temperature is not looked at. The plus is dropped next because from_chars
  // does not accept one.
  std::string_view number = text.substr(start, mark - start);
  while (number.starts_with('+')) number.remove_prefix(1);
  // The walk back can also collect something like "12-15", which is no single number; it is
  // refused here, where from_chars would read the 12 and stop.
  if (!is_plain_decimal(number)) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string_view weather_code_name(int64_t code, bool is_zh) {
  for (const CodeName& entry : kCodeNames) {
    // Only listed codes match, not the range between them: 51 and 53 are Drizzle, but 52 is
    // Unknown.
    for (int64_t known : entry.codes) {
      if (known == code) return is_zh ? entry.zh : entry.en;
    }
  }
  return is_zh ? "未知" : "Unknown";
}

std::optional<Place> builtin_place(std::string_view location, bool is_zh) {
  std::string key = place_lookup_key(location);
  for (const BuiltinCity& city : kBuiltinCities) {
    if (key != city.zh_key && key != city.en_key) continue;
    return Place{std::string(is_zh ? city.name_zh : city.name_en), std::string(is_zh ? city.admin_zh : city.admin_en),
                 pick_text(is_zh, "China", "中国"), city.latitude, city.longitude};
  }
  return std::nullopt;
}

std::string validation_text(std::string_view text_weather_line, double forecast_temperature, bool is_zh) {
  auto celsius = parse_text_weather_celsius(text_weather_line);
  if (!celsius) return std::string(i18n::lookup(is_zh, "skills.weather.confidenceWttrUnparsed"));
  // The sign is dropped, so it does not matter which source is warmer: 20 against 24.5 gives 4.5,
  // which is medium. The limits apply to the unrounded difference, so 3.04 is medium although it
  // is printed as 3.0.
  double diff = std::fabs(*celsius - forecast_temperature);
  std::string_view key = diff <= 3.0   ? "skills.weather.confidenceHigh"
                         : diff <= 5.0 ? "skills.weather.confidenceMedium"
                                       : "skills.weather.confidenceLow";
  return i18n::format_with_text(is_zh, key, "diff", fixed(diff, 1));
}

Result<std::string> weather(const json& arguments, bool is_zh, const WeatherOptions& options) {
  std::string location = TRY(required_text(arguments, "location", is_zh));
  std::string language = optional_text(arguments, "language", is_zh ? "zh" : "en");

  auto text_run = curl_get(text_weather_url(location), options.textMaxTime, is_zh, options);
  // A blank answer counts as a failure too, with its own reason, since it would leave the report's
  // weather line empty.
  bool text_usable = text_run.ok() && !text::is_blank(text_run.value());
  std::string text_line = text_usable ? text::trim(text_run.value()) : std::string();
  std::string text_reason = text_run.ok() ? std::string(i18n::lookup(is_zh, "skills.weather.wttrEmpty"))
                                          : text_run.error();

  auto geocoding_run = curl_get(geocoding_url(location, language), options.geocodingMaxTime, is_zh, options);
  std::optional<Place> place = geocoding_run.ok() ? read_geocoding(geocoding_run.value(), location) : std::nullopt;
  // The table is asked only after geocoding has failed, so a geocoded place takes precedence even
  // for the four cities.
  if (!place) place = builtin_place(location, is_zh);

  ReportText report{location, text_line, is_zh};
  if (!place) {
    if (text_usable) return no_place_report(report);
    // Both sources are out at this point; the error carries the text service's reason.
    return fail(i18n::format_with_text(is_zh, "skills.weather.unavailableGeocode", "error", text_reason));
  }

  auto forecast = read_forecast(
      curl_get(forecast_url(place->latitude, place->longitude), options.forecastMaxTime, is_zh, options), is_zh);
  // The same problem has two wordings: `reason` goes into a report that still has the text
  // weather, `failure` becomes the error when nothing is left.
  if (auto* problem = std::get_if<ForecastProblem>(&forecast)) {
    if (text_usable) return text_only_report(report, *place, problem->reason);
    return fail(problem->failure);
  }
  const auto& values = std::get<ForecastValues>(forecast);
  if (!text_usable) {
    // Changes the string that `report` refers to, so this must come before full_report. There is
    // no second temperature to compare, hence the fixed validation sentence.
    text_line = std::string(i18n::lookup(is_zh, "skills.weather.wttrUnavailable"));
    return full_report(report, *place, values, i18n::lookup(is_zh, "skills.weather.confidenceOpenMeteoOnly"));
  }
  return full_report(report, *place, values, validation_text(text_line, values.temperature, is_zh));
}

Result<std::string> run_weather(const BuiltinCall& call) { return weather(call.arguments, call.isZh); }

}  // namespace skills::builtins
