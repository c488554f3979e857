// What crosses between the program and the page now in the view in parts:
// the uploads of long command texts it is sending (argument_parts.h) and
// the long answers it is taking (answer_parts.h). Both belong to one page:
// when it is gone (reloaded, navigated, its web process ended) nothing more
// will come for an upload, and nobody will take an answer, so both are
// dropped at once. An upload left waiting held every ordered command the
// next page called for as long as the wait for a part (ten seconds).
#pragma once

#include <cstdint>

#include "shell/answer_parts.h"
#include "shell/argument_parts.h"

namespace shell {

/// Used on the main thread only.
class PageTransfers {
 public:
  /// Which page this is: a new number every time the view's page changes.
  /// A reply made for one page that is ready only once another is there
  /// keeps no answer for it.
  uint64_t page() const { return page_; }
  /// The view holds a new page (or none): drops every upload, whose
  /// commands answer at once that their page is gone, and every answer not
  /// yet taken.
  void page_changed();

  Uploads uploads;
  AnswerParts answers;

 private:
  uint64_t page_ = 0;
};

}  // namespace shell
