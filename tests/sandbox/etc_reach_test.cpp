// Which paths of /etc are the secrets a run never reads.
#include "sandbox/etc_reach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(EtcReach, SecretsAreNamedAndTheirNeighboursAreNot) {
  struct Case {
    std::string path;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"shadow", true},
      {"shadow-", true},
      {"gshadow", true},
      {"sudoers", true},
      {"sudoers.d/README", true},
      {"ssh/ssh_host_ed25519_key", true},
      {"ssh/ssh_host_ed25519_key.pub", false},
      {"ssh/ssh_config", false},
      {"ssl/private", true},
      {"ssl/private/server.key", true},
      {"ssl/certs/ca-certificates.crt", false},
      {"NetworkManager/system-connections/home.nmconnection", true},
      {"NetworkManager/NetworkManager.conf", false},
      {"ppp/chap-secrets", true},
      {"ppp/options", false},
      {"krb5.keytab", true},
      {"passwd", false},
      {"java-17-openjdk/security/java.security", false},
      {"matplotlibrc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(etc_reach::is_secret(c.path), c.secret) << c.path;
}

TEST(EtcReach, TheMachinesEtcIsGrantedAroundItsSecrets) {
  const auto reach = etc_reach::current();
  ASSERT_TRUE(reach);
  bool passwd = false;
  for (const auto& entry : reach->granted) {
    EXPECT_FALSE(etc_reach::is_secret(entry.path.substr(5))) << entry.path;
    passwd |= entry.path == "/etc/passwd";
  }
  EXPECT_TRUE(passwd);
  // Named, or (for a program run as root) kept from others by its mode.
  for (const auto& secret : reach->secrets) {
    struct stat info {};
    const bool kept = ::geteuid() == 0 && ::lstat(secret.c_str(), &info) == 0 &&
                      (S_ISDIR(info.st_mode) ? (info.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)
                                             : (info.st_mode & S_IROTH) == 0);
    EXPECT_TRUE(etc_reach::is_secret(secret.substr(5)) || kept) << secret;
  }
  EXPECT_EQ(etc_reach::current(), reach) << "made again though /etc did not change";
}

}  // namespace
