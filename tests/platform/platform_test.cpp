// Configuration loading of the platform layer, in a scratch working directory.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class PlatformConf : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/platform_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    for (const char *f : {"app.conf", "network.conf", "update.conf"}) unlink(f);
    ASSERT_EQ(chdir(old_), 0);
    rmdir(dir_.c_str());
  }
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
  std::string dir_;
  char old_[4096] = {};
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
