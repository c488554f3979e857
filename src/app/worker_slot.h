// A locked slot that holds at most one running worker process (a channel
// worker). Putting a new child in, clearing the slot or dropping it stops the
// child held before: look whether it has exited, else kill its process group
// and reap it; its pipes are closed. Failures of that stop are WARN lines of
// the worker's log area, never errors of the caller.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "logs/area.h"
#include "platform/lock.h"
#include "platform/process.h"

class WorkerSlot {
 public:
  /// `log_area` names the worker in its WARN lines ("feishu_ws",
  /// "wechat_personal"): "failed to inspect worker: {}" when its status
  /// cannot be read, "failed to stop worker: {}" when it cannot be killed.
  explicit WorkerSlot(logs::Area log_area);
  ~WorkerSlot();
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  /// Stops the child held so far, then keeps `child` (none: the slot stays
  /// empty). A poisoned slot answers "poisoned lock: another task failed
  /// inside" and keeps nothing (the new child is stopped too).
  Status replace(std::optional<process::Child> child);
  Status clear() { return replace(std::nullopt); }

  /// Stops the child held, and from then on stops every child put in instead
  /// of keeping it (replace answers "the program is ending"): a launch that
  /// was under way when the program began to end leaves no worker behind.
  void close();

  /// Process id of the child held, if any (a poisoned slot counts as empty).
  std::optional<pid_t> pid();

  /// Runs `work` on the held child (or nullptr) under the slot's lock.
  Status with_child(const std::function<void(process::Child*)>& work);

  logs::Area log_area() const { return area_; }

 private:
  logs::Area area_;
  PoisonableMutex<std::optional<process::Child>> child_;
  std::atomic<bool> closed_{false};
};

namespace worker_slot {

/// The stop described above, for a child taken out of its slot.
void stop_child(process::Child& child, logs::Area log_area);

}  // namespace worker_slot
