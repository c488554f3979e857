// A fetched page: every scanner and the extraction run on it without
// crashing, and the one-pass element search agrees with the search of one
// element at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web_import/html_extract.h"
#include "web_import/html_scan.h"

using namespace web_import::extract::html;

namespace {

void check_elements(std::string_view html, std::string_view name) {
  auto found = find_elements(html, name);
  const std::string open = "<" + std::string(name);
  size_t index = 0;
  size_t nesting_skips = 0;
  for (size_t pos = 0;;) {
    size_t start = find_ci(html, open, pos);
    if (start == std::string_view::npos) break;
    size_t end = html.find('>', start);
    if (end == std::string_view::npos) break;
    auto after = find_closing_tag(html, name, end + 1);
    if (!after) break;
    pos = end + 1;
    if (index < found.size() && found[index].start_tag.data() == html.data() + start) {
      ++index;
    } else {
      ++nesting_skips;  // nested past the cap
    }
  }
  if (index != found.size()) std::abort();
  if (nesting_skips > 0 && found.size() < kMaxElementNesting) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  check_elements(body, "div");
  check_elements(body, "a");
  (void)html_to_markdown(body);
  (void)strip_noise_containers(body);
  (void)embedded_readme_html(body);
  static const auto base = web_import::Url::parse("https://example.com/docs/page").value();
  FetchedResponse response{base, "text/html", body, 200, base};
  (void)extract_html(response);
  return 0;
}
