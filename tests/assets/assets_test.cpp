/*
 * Runs assets::lookup over small tables of Brotli-compressed entries and checks what a request
 * path yields. A successful lookup carries the path of the entry served, its content type and the
 * decompressed body; a failed one carries an error text. Most tests read the shared kTable, while
 * those for a missing index page and for damaged streams build their own table, because kTable has
 * an index page and intact entries. The last test reads the table built into the program.
 */
#include "app/assets.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

// Real Brotli streams made with the brotli tool; the comment is the text inside.
constexpr char kIndex[] = "\x1f\x1a\x00\xf8\x25\x79\x7c\xe0\x52\x90\x4d\x84\x49\x0c\xdc\x60\xe6\xe4\xf2\x00";  // <!doctype html><p>index</p>
constexpr char kManifest[] =  // {"canvas":760,"footYRatio":0.92}
    "\x8f\x0f\x80\x7b\x22\x63\x61\x6e\x76\x61\x73\x22\x3a\x37\x36\x30\x2c\x22\x66\x6f\x6f\x74\x59\x52\x61\x74\x69\x6f"
    "\x22\x3a\x30\x2e\x39\x32\x7d\x03";
constexpr char kDocs[] = "\x0f\x05\x80\x3c\x70\x3e\x64\x6f\x63\x73\x3c\x2f\x70\x3e\x03";              // <p>docs</p>
constexpr char kGuide[] = "\x1f\x0b\x00\xf8\x25\x79\x7c\xe0\x4a\x90\x4d\xca\x88\x66\x3a\x06";          // <p>guide</p>
constexpr char kScript[] = "\x0f\x09\x80\x65\x78\x70\x6f\x72\x74\x20\x63\x6f\x6e\x73\x74\x20\x61\x20\x3d\x20\x31\x3b\x03";  // export const a = 1;
constexpr char kStyle[] = "\x8f\x02\x80\x62\x6f\x64\x79\x7b\x7d\x03";  // body{}
constexpr char kImage[] = "\x0f\x01\x80\x69\x6d\x67\x03";              // img

// N counts the literal's closing zero, which is not part of the stream, hence N - 1. The length
// has to come from the array: kIndex has a zero as its third byte, so a view made from a plain
// pointer would end after two bytes.
template <size_t N>
constexpr std::string_view bytes(const char (&data)[N]) {
  return std::string_view(data, N - 1);
}

// Paths stand in ascending byte order; the two non-ASCII names come last because \xE8 and \xEF
// compare above ASCII. The size is spelled out, so a ninth row does not compile until the 8 is
// raised.
const std::array<assets::Asset, 8> kTable{{
    {"/assets/a b.js", bytes(kScript)},
    {"/bolli/poses/idle.png", bytes(kImage)},
    {"/bolli/poses/manifest.json", bytes(kManifest)},
    {"/docs.html", bytes(kDocs)},
    {"/guide/index.html", bytes(kGuide)},
    {"/index.html", bytes(kIndex)},
    {"/\xE8\xB5\x84\xE6\x96\x99.css", bytes(kStyle)},  // 资料.css
    {"/\xEF\xBF\xBD.css", bytes(kStyle)},              // U+FFFD.css
}};

struct LookupCase {
  // Passed to lookup as written, with percent escapes still in place.
  const char* request;
  // Path of the table entry expected to answer, which can differ from the request: "/docs" is
  // answered by "/docs.html". "/index.html" is also the answer when nothing else matches.
  const char* served;
  const char* content_type;
};

TEST(Assets, RequestPathsFindTheirAsset) {
  const LookupCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/chat/session_42", "/index.html", "text/html"},  // a route of the page itself
      {"/bolli/poses/", "/index.html", "text/html"},     // a folder is no asset
      {"/bolli/poses/manifest.json", "/bolli/poses/manifest.json", "application/json"},
      {"/bolli/poses/manifest.json/", "/bolli/poses/manifest.json", "application/json"},
      {"/bolli/poses/idle.png", "/bolli/poses/idle.png", "image/png"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
      {"/%E8%B5%84%E6%96%99.css", "/\xE8\xB5\x84\xE6\x96\x99.css", "text/css"},
      {"/%e8%b5%84%e6%96%99.css", "/\xE8\xB5\x84\xE6\x96\x99.css", "text/css"},
      {"/%FF.css", "/\xEF\xBF\xBD.css", "text/css"},           // invalid UTF-8 becomes U+FFFD
      {"/bolli%2Fposes%2Fmanifest.json", "/bolli/poses/manifest.json", "application/json"},
      {"/assets/a%2", "/index.html", "text/html"},              // a broken escape stays literal
      {"//", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto response = assets::lookup(kTable, c.request);
    // Stops the test at the first failed lookup, since the lines below read through the response.
    ASSERT_TRUE(response.ok()) << c.request << ": " << response.error();
    EXPECT_EQ(response->path, c.served) << c.request;
    EXPECT_EQ(response->content_type, c.content_type) << c.request;
  }
}

TEST(Assets, ServesTheDecompressedBytes) {
  auto manifest = assets::lookup(kTable, "/bolli/poses/manifest.json");
  ASSERT_TRUE(manifest.ok());
  // Compares the whole text, so a body left compressed or cut short would not pass.
  EXPECT_EQ(manifest->body, R"({"canvas":760,"footYRatio":0.92})");
  auto index = assets::lookup(kTable, "/");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->body, "<!doctype html><p>index</p>");
}

TEST(Assets, WithoutIndexAnUnknownPathIsNotFound) {
  const std::array<assets::Asset, 1> table{{{"/docs.html", bytes(kDocs)}}};
  // With no index page to fall back on, the lookup fails, and the error names the path without its
  // outer slashes: "/nowhere/" is reported as "nowhere". The "/docs" request below shows that the
  // ".html" match does not depend on an index page.
  auto missing = assets::lookup(table, "/nowhere/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "asset not found: nowhere");
  EXPECT_TRUE(assets::lookup(table, "/docs").ok());
}

TEST(Assets, CorruptOrTruncatedEntriesFailInsteadOfServingGarbage) {
  // The first entry keeps 8 of the 20 bytes of kIndex, so its stream starts well and then ends
  // early. The second is plain text that was never compressed.
  const std::array<assets::Asset, 2> table{{
      {"/index.html", bytes(kIndex).substr(0, 8)},
      {"/x.js", "not brotli at all"},
  }};
  auto truncated = assets::lookup(table, "/");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error(), "brotli: truncated stream");
  auto corrupt = assets::lookup(table, "/x.js");
  ASSERT_FALSE(corrupt.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(corrupt.error().rfind("brotli: ", 0), 0u) << corrupt.error();
}

TEST(Assets, TheBuiltInTableServesAPage) {
  auto index = assets::lookup(assets::embedded(), "/");
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->path, "/index.html");
  // The page's text is not fixed here, so finding an html tag is enough to show that the body was
  // decompressed.
  EXPECT_NE(index->body.find("<html"), std::string::npos);
}

}  // namespace
