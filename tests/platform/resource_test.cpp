#include "platform/resource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/tmpdir_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Each test runs in its own empty working directory, where the daemon looks
// for resource.conf.
class Resource : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(dir_.create("resource_test", true)); }
  void TearDown() override { platform_resource_exit(); }
  TestTmpDir dir_;
};

TEST_F(Resource, LoadsOnFirstUseAndLooksUp) {
  FILE *f = fopen("resource.conf", "w");
  ASSERT_NE(f, nullptr);
  fputs("{\"RS485-1\":{\"type\":\"USB\",\"ifname\":\"0:1\"},\"eth\":{\"type\":\"ETH\"},"
        "\"bad\":\"x\",\"odd\":{\"type\":5,\"ifname\":\"ppp0\"}}", f);
  fclose(f);
  json_item_t *res = platform_getset_resource(nullptr);
  ASSERT_TRUE(json_is_object(res));
  EXPECT_EQ(platform_getset_resource(nullptr), res);  // loaded once
  EXPECT_STREQ(get_type_by_resource_name(res, "RS485-1"), "USB");
  EXPECT_STREQ(get_ifname_by_resource_name(res, "RS485-1"), "0:1");
  CaptureStdout();
  EXPECT_EQ(get_type_by_resource_name(res, "missing"), nullptr);
  EXPECT_EQ(get_ifname_by_resource_name(res, "eth"), nullptr);
  EXPECT_EQ(get_type_by_resource_name(res, "bad"), nullptr);
  EXPECT_EQ(get_type_by_resource_name(res, "odd"), nullptr);
  EXPECT_STREQ(get_ifname_by_resource_name(res, "odd"), "ppp0");
  EXPECT_EQ(get_type_by_resource_name(nullptr, "eth"), nullptr);
  EXPECT_EQ(get_ifname_by_resource_name(res, nullptr), nullptr);
  EXPECT_EQ(GetCapturedStdout(),
            "[ERROR]get_ifname_by_resource_name: resource eth invalid ifname\r\n"
            "[ERROR]get_type_by_resource_name: resource bad is not object\r\n"
            "[ERROR]get_type_by_resource_name: resource odd invalid type\r\n"
            "[ERROR]get_type_by_resource_name: null argument\r\n"
            "[ERROR]get_ifname_by_resource_name: null argument\r\n");
}

TEST_F(Resource, MissingFileGivesAnEmptyTable) {
  CaptureStdout();
  json_item_t *res = platform_getset_resource(nullptr);
  std::string load_log = GetCapturedStdout();
  EXPECT_EQ(load_log,
            "read_file_to_text: open resource.conf failed(No such file or directory)\r\n"
            "load_json_file: read resource.conf failed\r\n");
  ASSERT_TRUE(json_is_object(res));
  EXPECT_FALSE(json_has_children(res));
  CaptureStdout();
  EXPECT_EQ(get_type_by_resource_name(res, "RS485-1"), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(Resource, SetTakesObjectsOnly) {
  json_item_t *mine = json_parse("{\"p\":{\"type\":\"PPP\",\"ifname\":\"ppp0\"}}");
  EXPECT_EQ(platform_getset_resource(mine), mine);
  json_item_t *arr = json_create_array();
  CaptureStdout();
  EXPECT_EQ(platform_getset_resource(arr), mine);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]platform_getset_resource: json type should be object\r\n");
  json_delete(arr);  // not taken over
  EXPECT_STREQ(get_type_by_resource_name(platform_getset_resource(nullptr), "p"), "PPP");
  json_item_t *other = json_create_object();
  EXPECT_EQ(platform_getset_resource(other), other);  // the first one is freed
}

}  // namespace
