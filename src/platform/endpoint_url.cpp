// Joining an endpoint path onto a base address ahead of its query.
#include "platform/endpoint_url.h"

#include "platform/text.h"

namespace http {

namespace {

// Where the query or the fragment starts, or the end.
size_t end_of_path(std::string_view url) {
  size_t end = url.find_first_of("?#");
  return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

std::string_view endpoint_path_part(std::string_view base_url) {
  std::string_view url = text::trim_view(base_url);
  std::string_view path = url.substr(0, end_of_path(url));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view endpoint_query_part(std::string_view base_url) {
  std::string_view url = text::trim_view(base_url);
  std::string_view rest = url.substr(end_of_path(url));
  if (rest.empty() || rest.front() != '?') return {};
  return rest.substr(0, rest.find('#'));
}

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  return std::string(endpoint_path_part(base_url)) + std::string(path) + std::string(endpoint_query_part(base_url));
}

}  // namespace http
