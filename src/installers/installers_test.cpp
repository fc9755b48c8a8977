/*
 * Checks that registration makes each installer kind available through installer::GetManager under
 * its exact name, and that the latest registration of a name wins.
 */
#include "installers/installers.h"

#include <gtest/gtest.h>

#include "installer/installer.h"

namespace installers {
namespace {

// Does nothing but carry a chosen name; its distinct type lets dynamic_cast tell it from the real
// manager of that name.
class FakeManager final : public installer::Manager {
 public:
  explicit FakeManager(std::string name) : name_(std::move(name)) {}
  installer::InstallResult Install(const installer::InstallParams&) override { return {}; }
  installer::InstallerType Name() const override { return name_; }
  void Uninstall(const installer::UninstallParams&) override {}

 private:
  std::string name_;
};

TEST(Registry, EveryKindUnderItsNameAndNothingElse) {
  Register();
  for (const char* name : {"naked", "archive", "nsis", "inno", "msi", "dmg"}) {
    installer::Manager* m = installer::GetManager(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->Name(), name);
  }
  // "Naked" shows that the lookup is case-sensitive.
  for (const char* name : {"unknown", "unsupported", "", "Naked"}) EXPECT_EQ(installer::GetManager(name), nullptr) << name;

  // A second registration under a name replaces the first.
  installer::RegisterManager(std::make_shared<FakeManager>("naked"));
  EXPECT_NE(dynamic_cast<FakeManager*>(installer::GetManager("naked")), nullptr);
  // Registering again displaces the fake, which also leaves the real manager in the registry after
  // the test.
  Register();
  EXPECT_EQ(dynamic_cast<FakeManager*>(installer::GetManager("naked")), nullptr);
}

}  // namespace
}  // namespace installers
