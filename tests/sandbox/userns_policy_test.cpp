// What keeps user namespaces from the program, read from the kernel's
// switches: the fallback's Settings line and log say which one to change.
#include "sandbox/userns_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(UsernsPolicy, TheFirstSwitchThatRefusesNamespacesIsNamed) {
  struct Case {
    std::map<std::string, std::string> switches;
    userns_policy::Restriction expected;
  };
  using R = userns_policy::Restriction;
  const Case cases[] = {
      {{}, R::None},
      {{{"kernel/apparmor_restrict_unprivileged_userns", "0\n"}, {"user/max_user_namespaces", "63000\n"}}, R::None},
      {{{"kernel/apparmor_restrict_unprivileged_userns", "1\n"}, {"user/max_user_namespaces", "63000\n"}},
       R::AppArmor},
      {{{"kernel/unprivileged_userns_clone", "0\n"}}, R::CloneSwitch},
      {{{"kernel/unprivileged_userns_clone", "1\n"}, {"user/max_user_namespaces", "0\n"}}, R::NoneAllowed},
  };
  for (const Case& c : cases) {
    support::TempDir proc("veltrin-proc-sys");
    for (const auto& [name, value] : c.switches) proc.write(name, value);
    EXPECT_EQ(userns_policy::restriction(proc.path().string()), c.expected) << c.switches.size();
  }
}

}  // namespace
