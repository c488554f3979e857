// The three outside services of the weather built-in, all asked through the
// "curl" program: a text weather service for a one-line summary, and the
// Open-Meteo geocoding and forecast services for structured values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace skills::builtins {

/// The text weather service: its display name (as the catalogue texts name
/// it) and address. Each address can be replaced through its environment
/// variable (tests point them at a local server).
inline constexpr std::string_view kTextWeatherName = "wttr.in";
inline constexpr std::string_view kTextWeatherBaseUrl = "https://wttr.in";
inline constexpr std::string_view kTextWeatherBaseUrlEnv = "VELTRIN_WEATHER_TEXT_BASE_URL";
inline constexpr std::string_view kGeocodingBaseUrl = "https://geocoding-api.open-meteo.com";
inline constexpr std::string_view kGeocodingBaseUrlEnv = "VELTRIN_GEOCODING_BASE_URL";
inline constexpr std::string_view kForecastBaseUrl = "https://api.open-meteo.com";
inline constexpr std::string_view kForecastBaseUrlEnv = "VELTRIN_FORECAST_BASE_URL";

/// curl's "--max-time" per request, in seconds, and the runner's own limit.
inline constexpr uint64_t kTextWeatherMaxTimeSeconds = 8;
inline constexpr uint64_t kGeocodingMaxTimeSeconds = 5;
inline constexpr uint64_t kForecastMaxTimeSeconds = 8;
inline constexpr uint64_t kWeatherRunnerTimeoutSeconds = 12;

struct WeatherOptions {
  uint64_t textMaxTime = kTextWeatherMaxTimeSeconds;
  uint64_t geocodingMaxTime = kGeocodingMaxTimeSeconds;
  uint64_t forecastMaxTime = kForecastMaxTimeSeconds;
  uint64_t runnerTimeout = kWeatherRunnerTimeoutSeconds;
};

/// One resolved location.
struct Place {
  std::string name;
  std::string admin1;  // region
  std::string country;
  double latitude = 0;
  double longitude = 0;
};

/// Structured current values of the forecast.
struct ForecastValues {
  double temperature = 0;
  double humidity = 0;
  double wind = 0;
  int64_t code = -1;  // -1 when the answer had no integer code
  std::string time;
};

/// Why the forecast gave no values: `reason` for a report that still
/// succeeds on the text weather, `failure` for the error when nothing else
/// is usable.
struct ForecastProblem {
  std::string reason;
  std::string failure;
};

/// The shortest decimal text that reads back as `value`, never in exponent
/// form.
std::string coordinate_text(double value);

/// Request addresses; location and language go through form_encode.
std::string text_weather_url(std::string_view location);
std::string geocoding_url(std::string_view location, std::string_view language);
std::string forecast_url(double latitude, double longitude);

/// Runs `curl -s --max-time <seconds> <url>` under the runner's time-out: its
/// standard output, or the runner's error text. Not cancellable: a request is
/// short and bounded.
Result<std::string> curl_get(const std::string& url, uint64_t max_time_seconds, bool is_zh,
                             const WeatherOptions& options);

/// The first geocoding result with numeric coordinates; `name` defaults to
/// `location`, region and country to empty. None for any other answer.
std::optional<Place> read_geocoding(std::string_view body, std::string_view location);

/// The current values of a forecast answer, or the problem: a failed request
/// (`forecastUnavailable`), a body that is no JSON (`parseFailed`), no
/// `current` (`missingCurrent`), no numeric `temperature_2m`
/// (`missingTemperature`), each with its "unavailable..." failure text.
std::variant<ForecastValues, ForecastProblem> read_forecast(const Result<std::string>& run, bool is_zh);

}  // namespace skills::builtins
