#include "platform/module_mng.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/tmpdir_test_util.h"

namespace {

std::vector<std::string> g_log;  // "start:<name>[:tree]" and "stop:<name>"
int g_fail_at = -1;              // index of the module whose startup fails

template <int I>
int startup(json_item_t *tree) {
  static const char *const names[] = {"network", "app", "map", "last"};
  g_log.push_back(std::string("start:") + names[I] + (tree ? ":tree" : ""));
  if (tree) {
    EXPECT_NE(json_get_object_item(tree, "app"), nullptr);
  }
  return I == g_fail_at ? -(10 + I) : I;
}
template <int I>
void stop() {
  static const char *const names[] = {"network", "app", "map", "last"};
  g_log.push_back(std::string("stop:") + names[I]);
}

// Four modules, the third one without stop; run in a scratch directory.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_fail_at = -1;
    ASSERT_NO_FATAL_FAILURE(dir_.create("module_mng_test", true));
    ASSERT_EQ(module_mng_init(), 0);
    for (module_t *m : {&network_, &app_, &map_, &last_}) ASSERT_EQ(module_mng_register(m), 0);
  }
  void TearDown() override {
    for (module_t *m : {&network_, &app_, &map_, &last_}) EXPECT_EQ(module_mng_unregister(m), 0);
  }
  static void write_update_conf(const char *text) {
    FILE *f = fopen("update.conf", "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
  module_t network_{.name = "network", .startup = startup<0>, .stop = stop<0>};
  module_t app_{.name = "app", .startup = startup<1>, .stop = stop<1>};
  module_t map_{.name = "map", .startup = startup<2>, .stop = nullptr};
  module_t last_{.name = "last", .startup = startup<3>, .stop = stop<3>};
  TestTmpDir dir_;
};

using log_t = std::vector<std::string>;

TEST_F(Modules, StartInOrderWithTheTreeAndStopLastFirst) {
  write_update_conf("{\"app\": {\"devices\": []}}");
  EXPECT_EQ(module_mng_startup(), 3);  // the last startup's result
  EXPECT_EQ(g_log, (log_t{"start:network:tree", "start:app:tree", "start:map:tree",
                          "start:last:tree"}));
  g_log.clear();
  module_mng_stop();
  EXPECT_EQ(g_log, (log_t{"stop:last", "stop:app", "stop:network"}));
  g_log.clear();
  module_mng_stop();  // nothing started any more
  EXPECT_TRUE(g_log.empty());
}

TEST_F(Modules, MissingOrBrokenUpdateConfGivesNoTree) {
  const log_t started{"start:network", "start:app", "start:map", "start:last"};
  EXPECT_EQ(module_mng_startup(), 3);
  EXPECT_EQ(g_log, started);
  module_mng_stop();
  g_log.clear();
  write_update_conf("{\"app\": ");
  testing::internal::CaptureStdout();
  EXPECT_EQ(module_mng_startup(), 3);
  testing::internal::GetCapturedStdout();  // the parse error is reported by the loader
  EXPECT_EQ(g_log, started);
  module_mng_stop();
}

TEST_F(Modules, FailedStartupStopsTheEarlierModulesLastFirst) {
  struct {
    int fail_at;
    log_t log;
    const char *line;
  } const cases[] = {
      {0, {"start:network"}, "[ERROR]module_mng_startup: module network startup failed(-10)\r\n"},
      {1, {"start:network", "start:app", "stop:network"},
       "[ERROR]module_mng_startup: module app startup failed(-11)\r\n"},
      {3, {"start:network", "start:app", "start:map", "start:last", "stop:app", "stop:network"},
       "[ERROR]module_mng_startup: module last startup failed(-13)\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fail_at);
    g_log.clear();
    g_fail_at = c.fail_at;
    testing::internal::CaptureStdout();
    EXPECT_EQ(module_mng_startup(), -(10 + c.fail_at));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(g_log, c.log);
    g_log.clear();
    module_mng_stop();  // the failed start left nothing started
    EXPECT_TRUE(g_log.empty());
  }
}

TEST_F(Modules, RegistrationErrors) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(module_mng_register(&app_), -EINVAL);
  EXPECT_EQ(module_mng_register(nullptr), -EINVAL);
  module_t lone{.name = "lone"};
  EXPECT_EQ(module_mng_unregister(&lone), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]module_mng_register: module app already register\r\n"
            "[ERROR]module_mng_register: null argument\r\n"
            "[WARN]module_mng_unregister: module lone already unregister\r\n");
}

}  // namespace
