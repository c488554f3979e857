// A command's message text that the page sends in parts. WebKit rebuilds
// every message on the window's thread, at a cost that grows with its size
// (a 17 MB argument held the window and Stop for over a second), so the page
// posts a long text as an invoke that names an upload, followed by parts of
// a bounded size, one at a time: whatever the page calls meanwhile (Stop)
// waits for one part at most. The invoke takes its place in line when it
// arrives; the command's own thread waits for the last part before it
// parses the text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace shell {

/// How long a command waits for the next part of its text. The page sends
/// them back to back, a few milliseconds apart; a page that went away
/// (reloaded, navigated) ends its uploads at once (Uploads::drop_all), so
/// this is only for a page that is still there but stopped sending (hung).
/// The wait holds the commands called after this one, so it is not long.
inline constexpr std::chrono::milliseconds kPartWait{10'000};

/// The text of one upload, filled by the main thread, read once by the
/// command's thread. The parts are kept as they came and joined by the
/// reader: growing one string on the main thread copied all of it again
/// now and then, which held that thread for as long as a whole message did.
class UploadText {
 public:
  /// Adds the next part; the last one completes the text. A part after the
  /// last, or after the reader gave up, is refused.
  Status append(std::string part, bool last);
  /// The whole text once its last part came; fails when no part came for
  /// `part_wait`, or at once when the page that sent it is gone. Blocks;
  /// never call it on the main thread.
  Result<std::string> wait(std::chrono::milliseconds part_wait = kPartWait);
  /// Ends the upload: its page is gone, so nothing more will come. The
  /// reader, waiting or not yet, gets the failure at once; the parts are
  /// let go.
  void drop();
  /// Whether the reader gave up on it (or it was dropped).
  bool abandoned();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> parts_;
  bool complete_ = false;
  bool abandoned_ = false;
  bool dropped_ = false;
};

/// The uploads under way, by the page's id for them. Used on the main thread.
class Uploads {
 public:
  /// A new upload; none when the id is taken. Forgets the uploads whose
  /// readers gave up, whose pages will send nothing more.
  std::shared_ptr<UploadText> open(const std::string& id);
  /// Adds a part to the upload `id` and forgets the upload after its last
  /// part. Fails for an id not open (never opened, complete, or refused).
  Status add_part(const std::string& id, std::string part, bool last);
  /// Forgets the upload `id` (its command will not run).
  void close(const std::string& id);
  /// Drops every upload under way: the page that sent them is gone, and the
  /// commands waiting for their parts (holding every ordered command called
  /// after them) answer at once.
  void drop_all();

 private:
  std::map<std::string, std::shared_ptr<UploadText>, std::less<>> open_;
};

}  // namespace shell
