// Requests to the weather services and the reading of their answers.
#include "skills/builtins/weather_services.h"

#include <charconv>

#include "i18n/catalogue.h"
#include "platform/json.h"
#include "platform/text.h"
#include "skills/builtins/form_encode.h"
#include "skills/builtins/web_request.h"
#include "skills/command_runner.h"

namespace skills::builtins {

namespace {

// Builds the request addresses of the weather services, fetches them with curl and turns the JSON
// answers into Place and ForecastValues. The text service's answer is passed on as it is.
// Geocoding comes before the forecast, whose address needs the coordinates found. read_geocoding
// answers none for whatever it cannot use, since the caller has a fallback, while read_forecast
// says what went wrong, in one wording for a partial report and one for an error.
constexpr std::string_view kTextWeatherQuery = "?m&format=%l:+%c+%t+(%f)+%h+%w";
// Appended to the address as it stands, so the slash in the time zone is already encoded. The
// field names must match the keys read_forecast looks up.
constexpr std::string_view kForecastFields =
    "&current=temperature_2m,relative_humidity_2m,wind_speed_10m,weather_code&timezone=Asia%2FShanghai";

ForecastProblem problem(bool is_zh, std::string_view reason_key, std::string_view failure_key,
                        std::string_view error) {
  return ForecastProblem{i18n::format_with_text(is_zh, reason_key, "error", error),
                         i18n::format_with_text(is_zh, failure_key, "error", error)};
}

double number_or_zero(const json& object, std::string_view key) {
  return jsonx::get_number(object, key).value_or(0.0);
}

}  // namespace

std::string coordinate_text(double value) {
  char buffer[64];
  // The fixed format matters for small values: 0.00001 stays "0.00001", where the plain shortest
  // form would be "1e-05".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

// Only the location is encoded; the query is added afterwards so that its "%" and "+" stay as
// written. In the format, the temperature must stay ahead of the one in brackets, because
// parse_text_weather_celsius takes the first "°C".
std::string text_weather_url(std::string_view location) {
  return service_base_url(kTextWeatherBaseUrlEnv, kTextWeatherBaseUrl) + "/" + form_encode(location) +
         std::string(kTextWeatherQuery);
}

std::string geocoding_url(std::string_view location, std::string_view language) {
  return service_base_url(kGeocodingBaseUrlEnv, kGeocodingBaseUrl) + "/v1/search?name=" + form_encode(location) +
         "&count=1&language=" + form_encode(language) + "&format=json";
}

std::string forecast_url(double latitude, double longitude) {
  return service_base_url(kForecastBaseUrlEnv, kForecastBaseUrl) + "/v1/forecast?latitude=" +
         coordinate_text(latitude) + "&longitude=" + coordinate_text(longitude) + std::string(kForecastFields);
}

Result<std::string> curl_get(const std::string& url, uint64_t max_time_seconds, bool is_zh,
                             const WeatherOptions& options) {
  // Without curl's --fail option an HTTP error page counts as output, so the JSON readers judge
  // the body itself. By default curl's limits of 5 and 8 seconds run out before the runner's 12.
  auto output = TRY(skills::execution::run_command("curl", {"-s", "--max-time", std::to_string(max_time_seconds), url},
                                                   ".", "", options.runnerTimeout, std::nullopt, is_zh));
  return std::move(output.stdoutText);
}

std::optional<Place> read_geocoding(std::string_view body, std::string_view location) {
  auto parsed = jsonx::parse(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto results = parsed->find("results");
  if (results == parsed->end() || !results->is_array() || results->empty()) return std::nullopt;
  // Only the first result is considered, in line with count=1 in the address. Without both
  // coordinates it is useless for the forecast and is dropped.
  const json& first = (*results)[0];
  auto latitude = jsonx::get_number(first, "latitude");
  auto longitude = jsonx::get_number(first, "longitude");
  if (!latitude || !longitude) return std::nullopt;
  return Place{jsonx::get_string(first, "name").value_or(std::string(location)),
               jsonx::get_string(first, "admin1").value_or(""), jsonx::get_string(first, "country").value_or(""),
               *latitude, *longitude};
}

std::variant<ForecastValues, ForecastProblem> read_forecast(const Result<std::string>& run, bool is_zh) {
  if (!run.ok()) {
    return problem(is_zh, "skills.weather.forecastUnavailable", "skills.weather.unavailableForecast", run.error());
  }
  auto parsed = jsonx::parse(run.value());
  if (!parsed.ok()) {
    return problem(is_zh, "skills.weather.parseFailed", "skills.weather.unavailableParse", parsed.error());
  }
  // The end iterator stands in when the body is valid JSON but no object, such as a list, so both
  // cases give the same problem.
  auto current = parsed->is_object() ? parsed->find("current") : parsed->end();
  if (!parsed->is_object() || current == parsed->end()) {
    return problem(is_zh, "skills.weather.missingCurrent", "skills.weather.unavailableCurrent", "");
  }
  auto temperature = jsonx::get_number(*current, "temperature_2m");
  if (!temperature) {
    return problem(is_zh, "skills.weather.missingTemperature", "skills.weather.unavailableTemperature", "");
  }
  ForecastValues values;
  // Temperature is the one required value, since the validation compares it. Humidity and wind
  // fall back to 0, the time to an empty text, and the code to -1, which weather_code_name shows
  // as Unknown.
  values.temperature = *temperature;
  values.humidity = number_or_zero(*current, "relative_humidity_2m");
  values.wind = number_or_zero(*current, "wind_speed_10m");
  values.code = jsonx::get_int(*current, "weather_code").value_or(-1);
  values.time = jsonx::get_string(*current, "time").value_or("");
  return values;
}

}  // namespace skills::builtins
