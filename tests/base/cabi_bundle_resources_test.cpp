/*
 * Checks how the resources root of an application bundle is found and published, either from the
 * executable's directory or from KEL_APP_RESOURCES. The published root is process-wide state:
 * ensureFromExeDir sets it, bundleResourcesPath reads it and resetForTest clears it, which is why
 * the fixture resets around each test. Within a test the order of calls matters, because after a
 * successful publish later calls return early.
 */
#include "base/cabi_bundle_resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::cabi_bundle_resources {
namespace cabi_bundle_resources_test {

// Every test starts with nothing published and KEL_APP_RESOURCES unset, and
// leaves the process that way.
class BundleResources : public ::testing::Test {
 protected:
  BundleResources() {
    env_.unset("KEL_APP_RESOURCES");
    resetForTest();
  }
  ~BundleResources() override { resetForTest(); }
  test::EnvGuard env_;
};

// A bundle at <dir>/Kel.app with Contents/Resources/bin/keld of the given mode.
std::string makeBundle(const test::TempDir& dir, mode_t keld_mode) {
  // The returned path is the Resources directory, not Kel.app, so callers append "/bin" to get the
  // executable's directory.
  std::string resources = dir.file("Kel.app/Contents/Resources");
  std::filesystem::create_directories(resources + "/bin");
  test::writeFile(resources + "/bin/keld", "#!/bin/sh\n");
  ::chmod((resources + "/bin/keld").c_str(), keld_mode);
  return resources;
}

TEST_F(BundleResources, RootFromExecutableDirectory) {
  EXPECT_EQ(bundleResourcesFromExeDir("/Applications/Kel.app/Contents/Resources/bin"),
            "/Applications/Kel.app/Contents/Resources");
  EXPECT_FALSE(bundleResourcesFromExeDir("/usr/local/bin"));
  EXPECT_FALSE(bundleResourcesFromExeDir(""));
}

TEST_F(BundleResources, PublishesOnceFromTheBundle) {
  test::TempDir dir;
  // Outside a bundle: nothing is published and start continues.
  EXPECT_TRUE(ensureFromExeDir("/usr/local/bin"));
  EXPECT_EQ(bundleResourcesPath().error(), Error::BundleResourcesUnset);

  // Mode 0644 has no execute bit, so keld counts as missing although it exists. The reported name
  // is relative to the root.
  std::string resources = makeBundle(dir, 0644);
  EXPECT_EQ(ensureFromExeDir(resources + "/bin").error(), Error::MissingMember);
  EXPECT_EQ(lastMissingMember(), "bin/keld");
  EXPECT_FALSE(bundleResourcesPath());

  ::chmod((resources + "/bin/keld").c_str(), 0755);
  ASSERT_TRUE(ensureFromExeDir(resources + "/bin"));
  EXPECT_FALSE(lastMissingMember());
  EXPECT_EQ(*bundleResourcesPath(), resources);

  // A second call returns at once, without checking again.
  ::chmod((resources + "/bin/keld").c_str(), 0644);
  env_.set("KEL_APP_RESOURCES", "/nonexistent");
  EXPECT_TRUE(ensureFromExeDir("/elsewhere"));
  EXPECT_EQ(*bundleResourcesPath(), resources);
}

TEST_F(BundleResources, EnvironmentOverride) {
  test::TempDir dir;
  test::writeFile(dir.file("file"), "x");
  env_.set("KEL_APP_RESOURCES", dir.file("file"));
  // An empty directory alone is no bundle, so this error can only come from the variable.
  EXPECT_EQ(ensureFromExeDir("").error(), Error::AppResourcesNotADirectory);
  // The two failures must leave nothing published, or the ensure below would return early and not
  // take up the new override.
  EXPECT_EQ(publishRoot(std::string(5000, '/')).error(), Error::PathTooLong);
  std::string resources = makeBundle(dir, 0755);
  env_.set("KEL_APP_RESOURCES", resources);
  ASSERT_TRUE(ensureFromExeDir("/usr/local/bin"));
  EXPECT_EQ(*bundleResourcesPath(), resources);
}

}  // namespace
}  // namespace kel::cabi_bundle_resources
