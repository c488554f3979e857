// A keeper of a child's process group: a small process in that group that
// kills the whole group once the program is gone, however the program ends.
//
// A child the program starts outside a confined run (an MCP server and
// whatever its package runner starts) leads a process group of its own, and
// the program kills that group when it stops the child, or at its own end
// (child_groups.h). A program that is killed gets no end of its own: the
// child would live on with the user's rights until its work ends. The
// keeper watches a pipe whose only write end the program holds; the kernel
// closes it when the program ends in any way, and the keeper then kills
// the group, itself included.
//
// The keeper is forked from the program and never execs (system calls only
// after the fork); it is the program's child, reaped by end().
#pragma once

#include <sys/types.h>

#include "platform/result.h"

namespace group_keeper {

class Keeper {
 public:
  /// Starts a keeper in `group`, the process group a child of the program
  /// leads (the child not yet reaped, so the group exists). Fails with the
  /// system's error text when the pipe or the process cannot be made, or
  /// the keeper cannot join the group.
  static Result<Keeper> start(pid_t group);

  Keeper() = default;
  Keeper(Keeper&& other) noexcept;
  Keeper& operator=(Keeper&& other) noexcept;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  /// end().
  ~Keeper();

  /// Closes the keeper's pipe, so it kills what is left of the group
  /// (itself included), and reaps it. Nothing when there is no keeper.
  void end();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the write end, close-on-exec
};

}  // namespace group_keeper
