// Out of memory in the object model: every allocation refused, each builder
// and constructor gives none and leaves nothing behind, and works again once
// memory is back (a class getter retries).
#include "../platform/fail_alloc_test_util.h"

#include <gtest/gtest.h>

#include "app/device.h"
#include "app/object.h"

namespace {

struct fail_new_t {
  fail_new_t() { g_fail_nothrow_new = true; }
  ~fail_new_t() { g_fail_nothrow_new = false; }
};

TEST(ObjectOutOfMemory, BuildersAndConstructorsGiveNone) {
  {
    fail_new_t oom;
    EXPECT_EQ(object_cls_create(), nullptr);
    EXPECT_EQ(object_cls_get_device(), nullptr);
  }
  object_cls_t *cls = object_cls_get_device();
  ASSERT_NE(cls, nullptr);
  {
    fail_new_t oom;
    EXPECT_EQ(object_cls_clone(cls), nullptr);
    EXPECT_EQ(object_cls_reference_clone(cls), nullptr);
    EXPECT_EQ(object_create(cls, 0), nullptr);
  }
  object_t *o = object_create(cls, 0);
  ASSERT_NE(o, nullptr);
  object_destroy(o);
}

}  // namespace
