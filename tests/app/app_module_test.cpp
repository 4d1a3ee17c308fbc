// The module "app": start-up from app.conf and update.conf's tree, every
// failing step undone (the router's device gone, nothing leaked), the stop,
// and the virtual devices' layers.
#include "app/app_module.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/device.h"
#include "app/svc.h"
#include "app/tsm.h"
#include "app/object.h"
#include "app_fixture.h"
#include "platform/json.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// Runs in a scratch directory holding app.conf.
class AppModule : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app_module_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void app_conf(const std::string &text) {
    FILE *f = fopen("app.conf", "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::filesystem::path dir_, old_;
};

TEST_F(AppModule, StartsTheRoutersDeviceAndStopsIt) {
  app_conf(R"({"default_device": {"instance": 77, "name": "r", "description": "d"}, "apdu_timeout": 9000,
              "apdu_retries": 2})");
  json_item_t *update = json_parse(R"({"app": {"devices": [{"instance": 78}, {"instance": 9}], "apdu_retries": 5}})");
  ASSERT_EQ(app_startup(update), 0);
  device_t *d = device_of(&default_app_layer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, object_id(OBJECT_DEVICE, 78));
  EXPECT_EQ(text_view(&d->model.text), "Korvana");
  EXPECT_EQ(text_view(d->description), "d");
  EXPECT_NE(default_app_layer.confirmed[12], nullptr);
  // The update's item takes the place of app.conf's.
  EXPECT_EQ(tsm_get_apdu_timeout(), 9000u);
  EXPECT_EQ(tsm_get_apdu_retries(), 5u);
  // The update's "app" item is consumed; the rest of its tree stays with the module manager.
  EXPECT_EQ(json_get_object_item(update, "app"), nullptr);
  json_delete(update);
  app_cfg_changed_set(0);
  app_stop();
  EXPECT_EQ(default_app_layer.device, nullptr);
  EXPECT_EQ(default_app_layer.confirmed[12], nullptr);
  EXPECT_FALSE(app_cfg_changed_test(0));
  // And again: the stop undid everything the start did.
  ASSERT_EQ(app_startup(nullptr), 0);
  EXPECT_EQ(device_of(&default_app_layer)->id, object_id(OBJECT_DEVICE, 77));
  app_stop();
}

TEST_F(AppModule, AFailingStepUndoesTheOnesBefore) {
  const char *confs[] = {
      R"({"mappings": []})",                              // after the device
      R"({"default_device": {"instance": "x", "name": "r"}})",  // the device itself
      R"({"name_delimiter": "ab"})",                      // before the device
      R"([])",
  };
  for (const char *c : confs) {
    SCOPED_TRACE(c);
    app_conf(c);
    EXPECT_LT(app_startup(nullptr), 0);
    EXPECT_EQ(default_app_layer.device, nullptr);
    EXPECT_EQ(object_count(&default_app_layer), 0u);
  }
  unlink("app.conf");
  EXPECT_EQ(app_startup(nullptr), -1);
}

TEST_F(AppModule, LayersLoseTheirDeviceWhenCleaned) {
  // Without a virtual bus there is no MAC to give.
  EXPECT_EQ(app_layer_create(), nullptr);
  app_layer_t layer{};
  layer.index = 9;
  auto *d = static_cast<device_t *>(object_create(object_cls_get_device(), 0));
  json_item_t *conf = json_parse(R"({"instance": 5, "name": "v", "description": "x"})");
  ASSERT_EQ(device_json_init(d, conf), 0);
  json_delete(conf);
  ASSERT_EQ(object_attach(&layer, d), 0);
  ASSERT_EQ(apdu_set_confirmed_handler(&layer, 12, handler_read_property), 0);
  app_layer_clean(&layer);  // the device goes with its name and description
  EXPECT_EQ(layer.device, nullptr);
  EXPECT_EQ(object_count(&layer), 0u);
  EXPECT_EQ(layer.confirmed[12], nullptr);
}

}  // namespace
