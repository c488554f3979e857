// Cost of reading one HTML page as Markdown: a flat page of many small
// blocks (the common shape) and a page of deeply nested blocks, whose cost
// grows with the nesting because every element becomes a candidate.
#include <benchmark/benchmark.h>

#include <string>

#include "web_import/html_extract.h"

namespace {

using web_import::extract::html::FetchedResponse;

FetchedResponse page_of(std::string body) {
  return FetchedResponse{web_import::Url::parse("https://example.com/docs/page").value(), "text/html",
                         "<html><head><title>T</title></head><body>" + body + "</body></html>", 200};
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
BENCHMARK(BM_NestedPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
