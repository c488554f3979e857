// What of /etc a confined run reads: the system's configuration as the user
// can read it, less the secrets kept there. Runtimes keep their settings
// under /etc (a distribution's JDK its security file, TeX its texmf.cnf, R
// its base settings, ImageMagick its policy, matplotlib its matplotlibrc),
// so a list of what programs need always misses one; the secrets are the
// short list instead: password hashes, sudo's rules, host and service
// private keys, stored network and mail credentials. A user who is not root
// cannot read most of them anyway, the kernel judging each open; a run of a
// program run as root must not either, and for it every entry whose mode
// keeps others from reading it (a folder: from entering it) is withheld
// too, whatever its name (Wi-Fi and VPN keys, key files, tokens, bind
// passwords, the password tools' lock file), as the modes are when the
// reach is made.
//
// Landlock can only grant rights beneath a folder, so every entry of /etc
// is granted one by one except the secrets, and a folder that holds a
// secret is opened up the same way, one level down; with a root of the
// run's own or without one. The kernel ties each grant to a file, not to
// its name, and the reach holds each entry it judged open: a file renamed
// over an entry (as `passwd` replaces /etc/shadow) or made in /etc after the
// reach was made has no grant. In a root of the run's own, /etc is also bound whole,
// read-only, so its names are where programs look, and each secret that
// exists is covered by an empty entry no one may read (all a kernel whose
// Landlock cannot govern such a root has).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace etc_reach {

/// One entry of /etc granted.
struct Entry {
  std::string path;
  bool directory = false;
  /// The entry held open (O_PATH) since the reach was made, so a grant
  /// goes to the very file judged, never to one renamed over it since,
  /// and a run's start looks nothing up; -1 for a link (what it leads to
  /// may be replaced outside what the reach watches, as the resolver file
  /// is) and past kMaxHeld entries: opened by its name when a run starts.
  int fd = -1;
  /// Granted where it leads: a link of /etc.
  bool link = false;
};

/// The most entries a reach holds open.
inline constexpr size_t kMaxHeld = 384;

/// What a run is given of /etc, as the machine's /etc is now.
struct Reach {
  Reach() = default;
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;
  ~Reach();
  /// The folder walked: /etc, or the stand-in a test gave.
  std::string folder;
  /// Whether entries were judged by their modes too (a program run as
  /// root), so a run must not be granted one that others may not read.
  bool by_mode = false;
  /// Every entry but the secrets, one level down inside a folder that
  /// holds one. A link that leads to a folder outside
  /// /etc and the system folders is left out: it would bring that folder.
  std::vector<Entry> granted;
  /// The secrets that exist, to cover in a root of the run's own.
  std::vector<std::string> secrets;
  /// Files outside /etc that its links lead to (systemd-resolved's
  /// resolver file under /run): in a root of the run's own they are bound
  /// where they lie, so the link leads somewhere.
  std::vector<std::string> link_targets;
  /// How many of `granted` are held open.
  size_t held = 0;
};

/// The reach for the machine's /etc now: made once, and again when /etc or
/// a folder of it that holds a secret has changed since.
std::shared_ptr<const Reach> current();

/// The folder that stands for /etc: "/etc", or what a test set.
std::string folder();

/// Makes `stand_in` (a folder a test made) stand for /etc in every reach
/// made from now on; nullopt gives the machine's /etc back.
void set_folder_for_testing(std::optional<std::string> stand_in);

/// Whether others may not read what `info` describes (a folder: list or
/// enter it); a link never. Safe after fork: the child checks each entry
/// again as it grants it, since the entry may have been replaced since the
/// reach was made.
bool kept_from_others(const struct stat& info) noexcept;

/// Whether `relative` (a path below /etc, "ssh/ssh_host_rsa_key") is one of
/// the secrets, or lies inside one.
bool is_secret(const std::string& relative);

/// Whether every run reads `relative` (a path below /etc) whole: it is no
/// secret and holds none. False for /etc itself (""). For a program run as
/// root, what the current reach grants whole (judged by the modes when the
/// reach was made, as every run's grant is), so asking walks nothing.
bool readable_whole(const std::string& relative);

}  // namespace etc_reach
