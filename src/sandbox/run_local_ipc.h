// What a run's processes share among themselves where the run has no
// namespaces of its own: POSIX shared memory and semaphores (files in
// /dev/shm) and Unix sockets, served by the run's supervisor from the calls
// the system-call filter hands it (seccomp user notifications). Process
// pools need both: Python's Lock and Queue are semaphores, its forkserver
// and Manager talk over a socket file in the temporary folder.
//
// /dev/shm is shared by every program of the user, and Landlock can only
// grant it whole, so a run gets no rule there. Instead the supervisor makes
// and opens a run's files in it for the run (the filter hands over opens
// from the working folder that create exclusively or refuse a final link,
// as shm_open and sem_open make them, links, and unlinks by path) and
// keeps a table of what the run
// made: a run opens, links and removes only its own files there, never
// another program's; whatever it leaves is removed when it ends. Every
// other call it is handed goes on to the kernel, where Landlock judges it
// as if the supervisor had never looked: the check only ever adds the
// run's own /dev/shm files.
//
// A socket file is made by the kernel where Landlock lets the run make
// files. Landlock does not govern connecting to one, so every connect(2)
// comes here: the supervisor opens what the address names as the caller
// would, and connects the caller's socket to it itself (through the
// descriptor it opened, so nothing the run changes afterwards redirects
// it) only when it is a socket file inside one of the run's own folders
// (made for the run alone: its temporary folder). Abstract names are
// refused: they live beside the machine's (the session bus, the display).
//
// A run in namespaces of its own hands its supervisor Unix connects alone:
// a socket file another program listens on may lie in the workspace, bound
// into the run's root, and a connect reaches it across namespaces. There
// the supervisor resolves the address in the caller's root and connects
// only to a socket file a socket of the run's own network namespace listens
// on (every socket there is the run's), wherever the run made it; a TCP
// connect is let on, the run's network namespace holding it to its proxy.
//
// Everything here runs in the supervisor, a copy of a threaded program
// made by fork: system calls only, nothing allocated.
#pragma once

#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>

#include "sandbox/caller_files.h"

namespace run_local_ipc {

/// The calls the filter hands over for this (the open calls only with the
/// flags above). Fills `out` (room for `capacity`); how many there are.
size_t socket_calls(uint32_t* out, size_t capacity) noexcept;
size_t shared_memory_calls(uint32_t* out, size_t capacity) noexcept;

/// Whether `number` is one of them.
bool handles(uint32_t number) noexcept;

/// A run's own files in /dev/shm and the folders its sockets may lie in.
struct State {
  /// Folders made for the run alone, where socket files can only be the
  /// run's own.
  caller_files::Folders socket_folders;
  /// The run has a network and mount namespace of its own (see above).
  bool own_network = false;

  /// Maps the table and opens /dev/shm; false when it cannot (the calls
  /// are then refused).
  bool open() noexcept;
  /// Removes the files the run made in /dev/shm and left there.
  void end() noexcept;

  struct File {
    uint64_t device;
    uint64_t inode;
    char name[256];
  };
  static constexpr size_t kMaxFiles = 1024;
  File* files = nullptr;
  size_t file_count = 0;
  int shm_folder = -1;
};

/// Answers the waiting call `notif` (handles() its number).
void serve(const seccomp_notif& notif, int listener, State& state) noexcept;

}  // namespace run_local_ipc
