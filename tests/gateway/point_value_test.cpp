// The family-neutral point calls over each of the nine value classes, and
// the hook state that tells a map's own writes and a return to service.
#include <gtest/gtest.h>

#include <memory>

#include "app/app_fixture.h"
#include "app/obj_value.h"
#include "gateway/point_value.h"
#include "platform/namechain.h"
#include "platform/util.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

struct class_case_t {
  object_cls_t *(*cls)() noexcept;
  point_family_t family;
  bool commandable;
  const char *letters;
  uint32_t value;    // in the object's terms, other than the initial one
  const char *text;  // its MIB text
};

const class_case_t k_classes[] = {
    {object_cls_get_bi, point_family_t::binary, false, "BI", 1, "1"},
    {object_cls_get_bv, point_family_t::binary, false, "BV", 1, "1"},
    {object_cls_get_bo, point_family_t::binary, true, "BO", 1, "1"},
    {object_cls_get_ai, point_family_t::analog, false, "AI", point_float_bits(-21.25f), "-2.1250000e+01"},
    {object_cls_get_av, point_family_t::analog, false, "AV", point_float_bits(0.1f), "1.0000000e-01"},
    {object_cls_get_ao, point_family_t::analog, true, "AO", point_float_bits(7.5f), "7.5000000e+00"},
    {object_cls_get_msi, point_family_t::multistate, false, "MI", 3, "3"},
    {object_cls_get_msv, point_family_t::multistate, false, "MV", 3, "3"},
    {object_cls_get_mso, point_family_t::multistate, true, "MO", 3, "3"},
};

struct object_deleter {
  void operator()(object_t *o) const noexcept {
    namechain_free(o->name);
    object_destroy(o);
  }
};
using object_ptr = std::unique_ptr<object_t, object_deleter>;

object_ptr make(object_cls_t *(*cls)() noexcept) {
  object_t *o = object_create(cls(), 0);
  if (!o) return nullptr;
  object_ptr p(o);
  if (object_init(o, 1, namechain_new(nullptr, "o", false), nullptr) < 0) return nullptr;
  if (o->cls->cov == object_cls_get_msi()->cov) static_cast<multistate_object_t *>(o)->states = 4;
  return p;
}

TEST(PointValue, EachClassThroughTheFamilyCalls) {
  for (const class_case_t &c : k_classes) {
    SCOPED_TRACE(c.letters);
    object_ptr o = make(c.cls);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(point_type_letters(object_id_type(o->id)), c.letters);
    ASSERT_NE(point_present(o.get(), c.family), c.value);
    if (c.commandable) {
      // Nothing commanded: the present value follows the default.
      EXPECT_FALSE(point_commanded(o.get(), c.family));
      point_relinquish_default_set(o.get(), c.family, c.value);
      EXPECT_EQ(point_relinquish_default(o.get(), c.family), c.value);
      EXPECT_EQ(point_present(o.get(), c.family), c.value);
      ASSERT_EQ(c.family == point_family_t::binary   ? bo_present_value_set(o.get(), 0, 8)
                : c.family == point_family_t::analog ? ao_present_value_set(o.get(), 1.f, 8)
                                                     : mso_present_value_set(o.get(), 1, 8),
                1);
      EXPECT_TRUE(point_commanded(o.get(), c.family));
      EXPECT_EQ(point_relinquish_default(o.get(), c.family), c.value);
    } else {
      point_present_set(o.get(), c.family, c.value);
      EXPECT_EQ(point_present(o.get(), c.family), c.value);
    }
    char text[FLOAT_TEXT_SIZE];
    point_value_text(text, c.family, c.value);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(PointValue, HookSeesAReturnToServiceOnce) {
  object_ptr o = make(object_cls_get_av);
  ASSERT_NE(o, nullptr);
  object_out_of_service_set(o.get(), true);
  point_hook_t h{};
  // Bound while out of service: its first call in service is a return.
  point_hook_bind(&h, o.get());
  object_out_of_service_set(o.get(), false);
  EXPECT_EQ(point_hook_service(&h, o.get()), point_service_t::back);
  EXPECT_EQ(point_hook_service(&h, o.get()), point_service_t::in);
  object_out_of_service_set(o.get(), true);
  EXPECT_EQ(point_hook_service(&h, o.get()), point_service_t::out);
  EXPECT_EQ(point_hook_service(&h, o.get()), point_service_t::out);
  object_out_of_service_set(o.get(), false);
  EXPECT_EQ(point_hook_service(&h, o.get()), point_service_t::back);
}

TEST(PointValue, ApplyingScopesNest) {
  point_hook_t h{};
  {
    const point_applying_scope outer(&h);
    {
      const point_applying_scope inner(&h);
      EXPECT_TRUE(h.applying);
    }
    EXPECT_TRUE(h.applying);
  }
  EXPECT_FALSE(h.applying);
}

}  // namespace
