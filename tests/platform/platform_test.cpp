// Configuration loading of the platform layer, in a scratch working directory.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tmpdir_test_util.h"

namespace {

class PlatformConf : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(dir_.create("platform_test", true)); }
  static void write(const char *name, const char *text) {
    FILE *f = fopen(name, "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
  static std::string print(json_item_t *tree) {
    char *t = json_print_buffered(tree, 64, 0);
    std::string s = t ? t : "";
    free(t);
    json_delete(tree);
    return s;
  }
  TestTmpDir dir_;
};

TEST_F(PlatformConf, DefaultDeviceGetsTheFixedModel) {
  write("app.conf",
        R"({"a":1,"default_device":{"model":"x","instance":5,"application":"y","password":"z","model":"w"}})");
  EXPECT_EQ(print(app_conf_load()), R"({"a":1,"default_device":{"instance":5,"model":"Korvana"}})");
}

TEST_F(PlatformConf, DefaultDeviceThatIsNoObjectIsLeftAlone) {
  write("app.conf", R"({"default_device":"model"})");
  EXPECT_EQ(print(app_conf_load()), R"({"default_device":"model"})");
  write("app.conf", R"([1])");
  EXPECT_EQ(print(app_conf_load()), "[1]");
}

TEST_F(PlatformConf, MissingFiles) {
  EXPECT_EQ(app_conf_load(), nullptr);
  EXPECT_EQ(platform_load_network_conf(), nullptr);
  EXPECT_EQ(platform_load_update_conf(), nullptr);
  write("update.conf", R"({"app":{}})");
  EXPECT_EQ(print(platform_load_update_conf()), R"({"app":{}})");
}

}  // namespace
