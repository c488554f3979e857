// Cost of reading one HTML page as Markdown: a flat page of many small
// blocks (the common shape), a page of deeply nested blocks (only the
// outermost levels become candidates, so the cost stays near linear) and a
// real-sized page wrapped in a hundred divs. Peak memory is printed by
// running with /usr/bin/time -v.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "web_import/html_extract.h"

namespace {

using web_import::extract::html::FetchedResponse;

FetchedResponse page_of(std::string body) {
  const auto url = web_import::Url::parse("https://example.com/docs/page").value();
  return FetchedResponse{url, "text/html", "<html><head><title>T</title></head><body>" + body + "</body></html>", 200,
                         url};
}

void BM_FlatPage(benchmark::State& state) {
  std::string body;
  for (int i = 0; body.size() < static_cast<size_t>(state.range(0)); ++i) {
    body += "<div class=\"c\"><p>Paragraph " + std::to_string(i) +
            " with some words in it and <a href=\"/x\">a link</a>.</p><ul><li>item</li></ul></div>\n";
  }
  FetchedResponse response = page_of(body);
  for (auto _ : state) benchmark::DoNotOptimize(web_import::extract::html::extract_html(response));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.body.size()));
}
BENCHMARK(BM_FlatPage)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_NestedPage(benchmark::State& state) {
  std::string body;
  for (int64_t i = 0; i < state.range(0); ++i) body += "<div><p>text</p>";
  for (int64_t i = 0; i < state.range(0); ++i) body += "</div>";
  FetchedResponse response = page_of(body);
  for (auto _ : state) benchmark::DoNotOptimize(web_import::extract::html::extract_html(response));
}
BENCHMARK(BM_NestedPage)->Arg(100)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_WrappedPage(benchmark::State& state) {
  std::string inner;
  for (int i = 0; inner.size() < static_cast<size_t>(state.range(0)); ++i) {
    inner += "<section class=\"c\"><h2>Heading " + std::to_string(i) + "</h2><div class=\"x\"><p>Paragraph " +
             std::to_string(i) + " with some words in it and <a href=\"/x\">a link</a>.</p><ul><li>item</li>"
             "<li>two</li></ul></div></section>\n";
  }
  std::string body;
  for (int i = 0; i < 100; ++i) body += "<div>";
  body += inner;
  for (int i = 0; i < 100; ++i) body += "</div>";
  FetchedResponse response = page_of(body);
  for (auto _ : state) {
    // A budget that never runs out, so the whole rating is measured.
    benchmark::DoNotOptimize(
        web_import::extract::html::extract_html(response, web_import::extract::html::Budget(std::chrono::hours(1))));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.body.size()));
}
BENCHMARK(BM_WrappedPage)->Arg(4 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
