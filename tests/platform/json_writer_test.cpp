// The JSON writer prints what dump() prints for the same values, and a raw
// value travels as its text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/json_writer.h"

namespace {

TEST(JsonWriter, TextsAreEscapedAsDumpEscapesThem) {
  // Explicit lengths keep the NUL byte, which would otherwise end the string early. The last three
  // rows are not valid UTF-8: stray bytes, a three-byte character missing its final byte, and an
  // encoded surrogate.
  const std::vector<std::string> texts{
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("\x01\x1f\x7f", 3),
      std::string("nul \0 inside", 12),
      "中文 and 😀",
      "\xff\xfe broken",
      "cut \xe4\xb8",
      "\xed\xa0\x80 surrogate",
  };
  for (const auto& value : texts) {
    std::string out;
    jsonx::Writer(out).text(value);
    EXPECT_EQ(out, jsonx::dump(json(value))) << value;
  }
}

TEST(JsonWriter, NestedRecordsMatchTheTreeKeyForKey) {
  std::string out;
  jsonx::Writer w(out);
  // No call here asks for a comma; the writer has to place them from the order of calls. Every
  // begin therefore needs its matching end, including for the empty array and object.
  w.begin_array();
  w.begin_object();
  w.key("id").text("a");
  w.key("n").integer(std::numeric_limits<int64_t>::min());
  w.key("max").integer(std::optional<int64_t>(std::numeric_limits<int64_t>::max()));
  // An empty optional still writes its key, with null as the value, matching the nullptr members
  // of the tree below.
  w.key("none").integer(std::optional<int64_t>());
  w.key("maybe").text(std::optional<std::string>());
  w.key("flag").boolean(false);
  w.key("empty").begin_array().end_array();
  w.key("inner").begin_object().key("x").null().key("y").begin_array().integer(1).boolean(true).end_array().end_object();
  w.end_object();
  w.begin_object().end_object();
  w.end_array();

  // Members are added in the order the writer wrote them, since the comparison is on text and a
  // different order would fail.
  json tree = json::array();
  json first = json::object();
  first["id"] = "a";
  first["n"] = std::numeric_limits<int64_t>::min();
  first["max"] = std::numeric_limits<int64_t>::max();
  first["none"] = nullptr;
  first["maybe"] = nullptr;
  first["flag"] = false;
  first["empty"] = json::array();
  first["inner"] = json::object();
  first["inner"]["x"] = nullptr;
  first["inner"]["y"] = json::array({1, true});
  tree.push_back(first);
  tree.push_back(json::object());
  EXPECT_EQ(out, jsonx::dump(tree));
}

TEST(JsonWriter, ARawValueIsItsTextWhereverItIsDumped) {
  const std::string text = R"([{"content":"中文","n":1}])";
  json value = jsonx::raw(text);
  EXPECT_TRUE(jsonx::is_raw(value));
  EXPECT_EQ(jsonx::dump(value), text);
  EXPECT_EQ(jsonx::parse(jsonx::dump(value)).value()[0]["content"], "中文");
  // A raw value is held as JSON binary, but being binary is not enough: neither subtype 7 nor a
  // missing subtype counts as raw.
  EXPECT_FALSE(jsonx::is_raw(json::binary({1, 2, 3}, 7)));
  EXPECT_FALSE(jsonx::is_raw(json::binary({1, 2, 3})));
  EXPECT_FALSE(jsonx::is_raw(json(text)));
}

// A long answer is written into its bytes and carried without a copy; above
// kHugeBufferBytes its buffers only ask for huge pages, the bytes the same.
TEST(JsonWriter, ARawValueTakesItsBytesAtAnySize) {
  for (size_t size : {size_t{0}, size_t{100}, jsonx::kHugeBufferBytes + 12345}) {
    SCOPED_TRACE(size);
    std::string text = "[\"" + std::string(size, 'x') + "\"]";
    // Marks the middle so that shifted or lost bytes would show. At size 0 the mark replaces the
    // closing quote and gives ["y], which is not valid JSON, yet raw() must still carry it
    // unchanged.
    text[text.size() / 2] = 'y';
    std::vector<std::uint8_t> bytes = jsonx::large_buffer(text.size());
    EXPECT_GE(bytes.capacity(), text.size());
    // The buffer has room reserved but holds nothing, so the text is appended rather than written
    // over existing bytes.
    EXPECT_TRUE(bytes.empty());
    bytes.insert(bytes.end(), text.begin(), text.end());
    // Taken after the insert, as growth could have moved the storage; from here on the address
    // must stay the same.
    const std::uint8_t* data = bytes.data();
    json value = jsonx::raw(std::move(bytes));
    EXPECT_TRUE(jsonx::is_raw(value));
    if (size > 0) {
      EXPECT_EQ(value.get_binary().data(), data);  // moved, not copied
    }
    EXPECT_EQ(jsonx::dump(value), text);
    EXPECT_EQ(jsonx::dump(jsonx::raw(text)), text);
  }
}

// The text handed to the page: a raw answer's own bytes, any other value
// as dump() prints it.
TEST(JsonWriter, AWrittenTextTakesARawValuesBytesAndPrintsAnyOther) {
  std::string text = R"([{"content":"中文","n":1}])";
  json value = jsonx::raw(text);
  // Noted before the move, so that the same address afterwards proves the bytes were taken over.
  const std::uint8_t* data = value.get_binary().data();
  const jsonx::WrittenText taken(std::move(value));
  EXPECT_EQ(taken.view(), text);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(taken.view().data()), data);

  json tree = json::parse(text);
  EXPECT_EQ(jsonx::WrittenText(tree).view(), jsonx::dump(tree));
  // An empty raw text stays empty and does not turn into null or a pair of quotes.
  EXPECT_EQ(jsonx::WrittenText(jsonx::raw(std::string())).view(), "");
  EXPECT_EQ(jsonx::WrittenText(json::binary({1, 2, 3})).view(), jsonx::dump(json::binary({1, 2, 3})));
}

}  // namespace
