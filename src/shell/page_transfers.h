// What crosses between the program and the page now in the view in parts:
// the uploads of long command texts it is sending (argument_parts.h) and
// the long answers it is taking (answer_parts.h), and the calls it may
// still take back. All belong to one page: when it is gone (reloaded,
// navigated, its web process ended) nothing more will come for an upload,
// and nobody will take an answer, so both are dropped at once, and every
// read it asked for is no longer wanted. An upload left waiting held every
// ordered command the next page called for as long as the wait for a part
// (ten seconds).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/answer_parts.h"
#include "shell/argument_parts.h"

namespace shell {

/// Whether the page still wants one call's answer. Set on the main thread,
/// read wherever the command runs.
class CallMark {
 public:
  bool wanted() const { return !left_.load(std::memory_order_acquire); }
  void leave() { left_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> left_{false};
};

/// The calls the page named so that it can take them back (a read of a
/// conversation it has left), by the page's id for each, until they are
/// answered. Used on the main thread only.
class PageCalls {
 public:
  /// The mark of a new call; none when the id is already in use.
  std::shared_ptr<CallMark> open(const std::string& id);
  /// The call was answered: its id is forgotten.
  void answered(const std::string& id);
  /// The page no longer wants the call `id`; nothing for an id not open
  /// (answered already, or never named).
  void leave(std::string_view id);
  /// Every call is left: the page is gone.
  void leave_all();
  /// How many calls are open.
  size_t size() const { return open_.size(); }

 private:
  std::map<std::string, std::shared_ptr<CallMark>, std::less<>> open_;
};

/// Used on the main thread only, but for page().
class PageTransfers {
 public:
  /// Which page this is: a new number every time the view's page changes.
  /// A reply made for one page that is ready only once another is there
  /// keeps no answer for it. Callable from any thread.
  uint64_t page() const { return page_.load(std::memory_order_acquire); }
  /// The view holds a new page (or none): drops every upload, whose
  /// commands answer at once that their page is gone, every answer not
  /// yet taken, and every call the page could still take back.
  void page_changed();

  Uploads uploads;
  AnswerParts answers;
  PageCalls calls;

 private:
  std::atomic<uint64_t> page_{0};
};

}  // namespace shell
