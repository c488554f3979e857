// The weather built-in: the current weather of a place from two independent
// sources (a text weather service and Open-Meteo), with a note on how far
// their temperatures agree, written in the UI language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/weather_services.h"

namespace skills::builtins {

/// The Celsius temperature of a text weather line: the number (digits, "+",
/// "-", ".") right before its first "°C", leading "+" dropped; none when
/// there is no "°C" or no readable number.
std::optional<double> parse_text_weather_celsius(std::string_view text);

/// The WMO weather interpretation code's name; "Unknown" ("未知") for any
/// code without one (-1 stands for no code).
std::string_view weather_code_name(int64_t code, bool is_zh);

/// One of the four built-in cities (Beijing, Shanghai, Hangzhou, Jinhua)
/// for a location written in Chinese or pinyin, any ASCII case, spaces and
/// "市" ignored; its texts in the UI language. Used only when geocoding
/// finds nothing.
std::optional<Place> builtin_place(std::string_view location, bool is_zh);

/// The validation sentence for two temperatures: difference at most 3 high,
/// at most 5 medium, else low confidence; the unparsed sentence when the
/// text weather line has no Celsius temperature.
std::string validation_text(std::string_view text_weather_line, double forecast_temperature, bool is_zh);

/// The tool: reads `location` (required) and `language` (geocoding only;
/// "zh" or "en" by the UI language when blank), asks the three services in
/// turn and writes the report. Succeeds whenever one source is usable.
Result<std::string> weather(const json& arguments, bool is_zh, const WeatherOptions& options = {});

/// The built-in as the dispatcher runs it.
Result<std::string> run_weather(const BuiltinCall& call);

}  // namespace skills::builtins
