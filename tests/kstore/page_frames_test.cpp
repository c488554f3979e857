// The PDF reader's output as the program reads it back: whole frames are
// kept, one cut short by a kill is dropped, and anything the reader would
// not write ends reading.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pdf_reader/page_frames.h"

namespace {

using pdf_reader::Stop;

TEST(PageFrames, WhatTheReaderWritesReadsBack) {
  const std::string output = pdf_reader::pages_frame(3) + pdf_reader::page_frame_head(6) + "first\n" +
                             pdf_reader::page_frame_head(0) + pdf_reader::page_frame_head(9) + "line\nfeed" +
                             pdf_reader::stop_frame(Stop::Time);
  const auto frames = pdf_reader::read_frames(output);
  EXPECT_FALSE(frames.malformed);
  EXPECT_EQ(frames.pages, 3);
  EXPECT_EQ(frames.texts, (std::vector<std::string_view>{"first\n", "", "line\nfeed"}));
  EXPECT_EQ(frames.stop, Stop::Time);
}

TEST(PageFrames, CutShortOrOutOfShape) {
  struct Case {
    const char* name;
    std::string output;
    size_t texts;
    bool stopped;
    bool malformed;
  };
  const std::string head = "pages 2\npage 3\nabc";
  const Case cases[] = {
      {"nothing yet", "", 0, false, false},
      {"killed inside a page", head + "page 10\nabcd", 1, false, false},
      {"killed inside a header", head + "pag", 1, false, false},
      {"killed inside the count", "pages 1", 0, false, false},
      {"a page before the count", "page 3\nabc", 0, false, true},
      {"more pages than counted", "pages 1\npage 1\na" "page 1\nb", 1, false, true},
      {"a length that is no number", "pages 1\npage -3\nabc", 0, false, true},
      {"a length past any number", "pages 1\npage 99999999999999999999999\nabc", 0, false, true},
      {"an unknown frame", head + "note hi\n", 1, false, true},
      {"an unknown stop", head + "stop later\n", 1, false, true},
      {"bytes after the stop", head + "stop end\nmore", 1, true, true},
      {"a header that never ends", "pages 1\n" + std::string(100, '7'), 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = pdf_reader::read_frames(c.output);
    EXPECT_EQ(frames.texts.size(), c.texts);
    EXPECT_EQ(frames.stop.has_value(), c.stopped);
    EXPECT_EQ(frames.malformed, c.malformed);
  }
}

}  // namespace
