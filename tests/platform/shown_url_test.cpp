// Addresses read from a configuration are shown without the credentials
// their user information may carry, and keep everything else.
#include <gtest/gtest.h>

#include "platform/shown_url.h"

namespace {

TEST(AddressWithoutCredentials, TakesOutUserInformationThatMayHoldASecret) {
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      // A clone made with a token keeps it in the remote.
      {"https://x-access-token:ghp_abc@github.com/o/r.git", "https://github.com/o/r.git"},
      // A token alone stands where the user name goes.
      {"https://ghp_abc@github.com/o/r.git", "https://github.com/o/r.git"},
      {"HTTP://user:pa%40ss@host:8080/r?x=1#f", "HTTP://host:8080/r?x=1#f"},
      // A raw "@" in a password: all of it goes, the host stays.
      {"https://user:p@ss@gitlab.example/g/r", "https://gitlab.example/g/r"},
      {"https://oauth2:tok@[2001:db8::1]:8443/r", "https://[2001:db8::1]:8443/r"},
      {"https://user:tok@host", "https://host"},
      {"ftp://user:secret@files.example/pub", "ftp://files.example/pub"},
      // ssh names the account by its user: kept, a password is not.
      {"ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"},
      {"ssh://git:hunter2@host:2222/r.git", "ssh://git@host:2222/r.git"},
      {"git+ssh://deploy:pw@host/r", "git+ssh://deploy@host/r"},
      // git's scp-like form.
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"deploy:pw@host.example:o/r.git", "deploy@host.example:o/r.git"},
      // Nothing to take out.
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"https://host/@scope/package", "https://host/@scope/package"},
      {"https://host/r?mail=a@b", "https://host/r?mail=a@b"},
      {"host.example:o/r.git", "host.example:o/r.git"},
      {"/srv/git/team@2024:r.git", "/srv/git/team@2024:r.git"},
      {"file:///srv/git/r.git", "file:///srv/git/r.git"},
      {"../sibling.git", "../sibling.git"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::address_without_credentials(c.address), c.shown) << c.address;
  }
}

}  // namespace
