// One running program per data folder. The first start holds a lock file in
// the folder for as long as it runs and listens on a local socket; a later
// start on the same folder finds the lock taken, asks the first one to show
// its window and ends. Two programs on one folder would share the database
// and fight over the webhook port and the channel workers.
//
// A lock file and an abstract local socket rather than the toolkit's
// unique-application service: that one needs a session bus, which test
// runners, virtual displays and some desktops do not have; the lock is
// released by the kernel whenever its holder ends, however it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace instance {

/// The lock file inside the data folder.
inline constexpr const char* kLockFileName = "instance.lock";
/// How long a later start waits for the first one to answer.
inline constexpr std::chrono::milliseconds kHandoverTimeout{5000};

class Claim {
 public:
  /// Creates `data_dir` with its parents when missing and takes its lock.
  /// When the lock was free the claim is `first()` and listens for later
  /// starts. When another program of the same user holds it, that program is
  /// asked to show its window and the claim is not first. Fails with the
  /// system's text when the folder or the lock file cannot be made, and when
  /// the holder does not answer within `timeout` (or is another user's).
  static Result<Claim> take(const std::filesystem::path& data_dir,
                            std::chrono::milliseconds timeout = kHandoverTimeout);

  bool first() const { return lock_.valid(); }

  /// The listening socket for the main loop to watch (first claims only; -1
  /// when the name was taken and later starts cannot reach this one).
  int listener() const { return listener_.get(); }

  /// Answers every start waiting on the listener; never blocks. Returns how
  /// many of them asked to be shown the window (starts of other users are
  /// refused and not counted).
  int answer_waiting_starts();

 private:
  Claim() = default;

  process::UniqueFd lock_;
  process::UniqueFd listener_;
};

/// The abstract socket name (without its leading NUL) of the data folder
/// with this device and inode. Named like the lock, which belongs to the
/// folder itself rather than to the path that led to it: a start through
/// another path to the same folder (a link, a renamed parent) finds the
/// lock taken and must reach its holder under the same name.
std::string socket_name(dev_t device, ino_t inode);

}  // namespace instance
