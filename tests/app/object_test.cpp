// Object model core: the property-list order that extensions and moves give,
// the identifier tree (exact subtree counts under random attach and detach,
// lookups by index), instance choice, attach and detach rules, the name
// hash, and the dispatchers' errors.
#include "app/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "app_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

std::vector<uint32_t> ids_of(const object_cls_t *c) { return {c->ids, c->ids + c->total}; }

// ---- property lists ------------------------------------------------------------------

struct extend_step_t {
  uint32_t id;
  prop_group_t group;
};
struct list_case_t {
  const char *name;
  std::vector<extend_step_t> steps;
  std::vector<uint32_t> ids;  // whole list after the steps (base: 75 77 79 | 28)
  uint8_t required, optional;
};

constexpr auto R = prop_group_t::required;
constexpr auto O = prop_group_t::optional;
constexpr auto X = prop_group_t::other;

TEST(ObjectClass, ExtensionsAndMovesGiveThePropertyListOrder) {
  const list_case_t cases[] = {
      {"required appended in order", {{100, R}, {101, R}}, {75, 77, 79, 100, 101, 28}, 5, 1},
      {"optional ones in reverse order of addition", {{100, O}, {101, O}}, {75, 77, 79, 101, 100, 28}, 3, 3},
      {"other appended", {{100, X}, {101, X}}, {75, 77, 79, 28, 100, 101}, 3, 1},
      {"existing in its group unchanged", {{28, O}}, {75, 77, 79, 28}, 3, 1},
      {"required to optional: first optional", {{100, R}, {101, R}, {100, O}}, {75, 77, 79, 101, 100, 28}, 4, 2},
      {"required to other: first other", {{100, R}, {101, R}, {200, X}, {100, X}},
       {75, 77, 79, 101, 28, 100, 200}, 4, 1},
      {"optional to other: first other", {{200, X}, {100, O}, {100, X}}, {75, 77, 79, 28, 100, 200}, 3, 1},
      {"optional to required: last required", {{100, O}, {28, R}}, {75, 77, 79, 28, 100}, 4, 1},
      {"other to required: last required", {{100, O}, {200, X}, {201, X}, {201, R}},
       {75, 77, 79, 201, 28, 100, 200}, 4, 2},
      {"other to optional: last optional", {{200, X}, {201, X}, {201, O}}, {75, 77, 79, 28, 201, 200}, 3, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    object_cls_t *cls = object_cls_create();
    ASSERT_NE(cls, nullptr);
    for (const auto &s : c.steps) {
      property_handler_t *h = object_cls_property_extend(cls, s.id, s.group);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(prop_key_id(h->key), s.id);
      EXPECT_EQ(prop_key_group(h->key), s.group);
    }
    EXPECT_EQ(ids_of(cls), c.ids);
    EXPECT_EQ(cls->required, c.required);
    EXPECT_EQ(cls->optional, c.optional);
    // The handler table stays sorted, one entry per identifier.
    for (unsigned i = 1; i < cls->total; ++i)
      EXPECT_LT(prop_key_id(cls->handlers[i - 1].key), prop_key_id(cls->handlers[i].key));
    for (uint32_t id : c.ids) {
      const property_handler_t *h = object_cls_find_property(cls, id);
      ASSERT_NE(h, nullptr);
      const auto pos = std::find(c.ids.begin(), c.ids.end(), id) - c.ids.begin();
      const prop_group_t g = pos < c.required ? R : pos < c.required + c.optional ? O : X;
      EXPECT_EQ(prop_key_group(h->key), g) << id;
    }
    object_cls_destroy(cls);
  }
}

TEST(ObjectClass, RefusalsLeaveTheClassUnchanged) {
  object_cls_t *cls = object_cls_create();
  ASSERT_NE(cls, nullptr);
  const auto before = ids_of(cls);
  EXPECT_EQ(object_cls_property_extend(cls, PROP_OBJECT_NAME, O), nullptr);
  EXPECT_EQ(object_cls_property_extend(cls, PROP_OBJECT_IDENTIFIER, X), nullptr);
  EXPECT_EQ(object_cls_property_extend(cls, 1u << 24, R), nullptr);
  EXPECT_EQ(object_cls_property_extend(cls, 100, static_cast<prop_group_t>(3)), nullptr);
  EXPECT_EQ(object_cls_property_extend(nullptr, 100, R), nullptr);
  EXPECT_EQ(ids_of(cls), before);
  EXPECT_EQ(cls->required, 3);

  object_cls_t *ref = object_cls_reference_clone(cls);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(object_cls_property_extend(ref, 100, R), nullptr);
  EXPECT_EQ(object_cls_property_extend(ref, PROP_DESCRIPTION, O), nullptr);
  EXPECT_EQ(ref->ids, cls->ids);

  // A deep copy extends without touching its source.
  object_cls_t *copy = object_cls_clone(cls);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(object_cls_property_extend(copy, 100, R), nullptr);
  EXPECT_EQ(ids_of(cls), before);
  EXPECT_EQ(copy->total, cls->total + 1);
  object_cls_destroy(copy);
  object_cls_destroy(ref);
  object_cls_destroy(cls);
}

// ---- tree --------------------------------------------------------------------------

// Checks every subtree count and the order of the whole tree; returns the size.
uint32_t check_subtree(const rb_node_t *n) {
  if (!n) return 0;
  const uint32_t size = check_subtree(n->left) + check_subtree(n->right) + 1;
  EXPECT_EQ(container_of(n, &object_t::node)->subtree, size);
  return size;
}

TEST(ObjectTree, CountsStayExactUnderRandomAttachAndDetach) {
  TestLayer l;
  ASSERT_NE(l.add_device(1), nullptr);
  std::mt19937 rng(7);
  std::set<uint32_t> ids{object_id(OBJECT_DEVICE, 1)};
  std::vector<object_t *> live;
  for (int round = 0; round < 600; ++round) {
    if (live.empty() || rng() % 3 != 0) {
      const uint32_t type = rng() % 4, inst = rng() % 5000;
      if (ids.count(object_id(type, inst))) continue;
      object_t *o = l.add(test_class(static_cast<uint16_t>(type)), inst, "o" + std::to_string(round));
      ASSERT_NE(o, nullptr);
      ids.insert(o->id);
      live.push_back(o);
    } else {
      const size_t k = rng() % live.size();
      ids.erase(live[k]->id);
      l.remove(live[k]);
      live.erase(live.begin() + static_cast<long>(k));
    }
    ASSERT_EQ(check_subtree(l.get()->objects.node), ids.size());
  }
  ASSERT_EQ(object_count(l.get()), ids.size());
  uint32_t n = 0;
  const object_t *prev = nullptr;
  for (uint32_t id : ids) {
    object_t *o = object_find_index(l.get(), n);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id, id);
    EXPECT_EQ(object_find(l.get(), id), o);
    if (prev) EXPECT_EQ(object_find_next(prev), o);
    prev = o;
    ++n;
  }
  EXPECT_EQ(object_find_next(prev), nullptr);
  EXPECT_EQ(object_find_index(l.get(), n), nullptr);
}

TEST(ObjectTree, UnsetInstanceTakesTheNearestFreeOneFromTheFirstMet) {
  struct case_t {
    std::vector<uint32_t> existing;  // instances of type 0 attached first
    uint32_t expected;
  } const cases[] = {
      {{}, 0},
      {{7}, 8},
      {{3000000}, 2999999},
      {{7, 8, 9}, 10},
  };
  for (const auto &c : cases) {
    TestLayer l;
    ASSERT_NE(l.add_device(1), nullptr);
    for (uint32_t i : c.existing) ASSERT_NE(l.add(test_class(0), i, "e" + std::to_string(i)), nullptr);
    object_t *o = l.add(test_class(0), OBJECT_INSTANCE_MAX, "new");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id, object_id(0, c.expected));
    EXPECT_EQ(check_subtree(l.get()->objects.node), c.existing.size() + 2);
  }
  // With many objects the choice depends on the tree, but is always free.
  TestLayer l;
  ASSERT_NE(l.add_device(1), nullptr);
  for (uint32_t i = 0; i < 200; i += 2) ASSERT_NE(l.add(test_class(2), i, "v" + std::to_string(i)), nullptr);
  std::set<uint32_t> seen;
  for (int k = 0; k < 150; ++k) {
    object_t *o = l.add(test_class(2), OBJECT_INSTANCE_MAX, "u" + std::to_string(k));
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(seen.insert(o->id).second);
    ASSERT_EQ(check_subtree(l.get()->objects.node), object_count(l.get()));
  }
}

// ---- attach and detach ----------------------------------------------------------------

TEST(ObjectAttach, DeviceFirstUniqueNamesAndIdentifiers) {
  TestLayer a(0), b(1);
  int rc = 0;
  EXPECT_EQ(a.add(test_class(0), 1, "early", &rc), nullptr);
  EXPECT_EQ(rc, -1);
  device_t *dev = a.add_device(10);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(a.get()->device, dev);
  EXPECT_EQ(a.add_device(11, "second"), nullptr);

  ASSERT_NE(a.add(test_class(0), 1, "ai"), nullptr);
  EXPECT_EQ(a.add(test_class(0), 2, "ai", &rc), nullptr);
  EXPECT_EQ(rc, -EEXIST);
  EXPECT_EQ(a.add(test_class(0), 1, "other", &rc), nullptr);
  EXPECT_EQ(rc, -EEXIST);
  // The same name in another layer is fine.
  ASSERT_NE(b.add_device(20), nullptr);
  ASSERT_NE(b.add(test_class(0), 1, "ai"), nullptr);

  // The device leaves last.
  EXPECT_EQ(object_detach(dev), -1);
  EXPECT_EQ(dev->owner, a.get());
  EXPECT_EQ(object_find(a.get(), dev->id), dev);
}

TEST(ObjectAttach, NamesAreFoundFlattenedPerLayer) {
  TestLayer l;
  ASSERT_NE(l.add_device(1, "top"), nullptr);
  namechain_t *parent = namechain_new(nullptr, "hall", false);
  object_t *o = object_create(test_class(0), 0);
  ASSERT_EQ(object_init(o, 3, namechain_new(parent, "temp", false), nullptr), 0);
  ASSERT_EQ(object_attach(l.get(), o), 0);
  const std::string flat = std::string("hall") + namechain_separator() + "temp";
  EXPECT_EQ(object_find_name(l.get(), flat.data(), flat.size()), o);
  EXPECT_EQ(object_find_name(l.get(), "temp", 4), nullptr);
  EXPECT_EQ(object_find_name(l.get(), "top", 3), l.get()->device);
  EXPECT_EQ(object_find_name(l.get(), nullptr, 3), nullptr);
  EXPECT_EQ(object_find_name(l.get(), nullptr, 0), nullptr);
  // A second object whose chain renders the same text is refused.
  object_t *dup = object_create(test_class(1), 0);
  namechain_t *same = namechain_new(nullptr, flat.c_str(), false);
  ASSERT_EQ(object_init(dup, 3, same, nullptr), 0);
  EXPECT_EQ(object_attach(l.get(), dup), -EEXIST);
  object_destroy(dup);
  namechain_free(same);
  ASSERT_EQ(object_detach(o), 0);
  EXPECT_EQ(object_find_name(l.get(), flat.data(), flat.size()), nullptr);
  namechain_free(o->name);
  object_destroy(o);
  namechain_free(parent);
}

TEST(ObjectAttach, ALayerHoldsAtMost65535Objects) {
  TestLayer l;
  ASSERT_NE(l.add_device(1), nullptr);
  for (uint32_t i = 0; i < OBJECT_COUNT_MAX - 1; ++i) ASSERT_NE(l.add(test_class(0), i, "n" + std::to_string(i)), nullptr);
  ASSERT_EQ(object_count(l.get()), OBJECT_COUNT_MAX);
  int rc = 0;
  EXPECT_EQ(l.add(test_class(0), OBJECT_COUNT_MAX, "one too many", &rc), nullptr);
  EXPECT_EQ(rc, -ENOSPC);
  EXPECT_EQ(check_subtree(l.get()->objects.node), OBJECT_COUNT_MAX);
}

// A class whose start refuses one instance, for rebind's rollback.
int refuse_99(object_t *o) noexcept { return object_id_instance(o->id) == 99 ? -1 : 0; }

TEST(ObjectAttach, RebindMovesOrRollsBack) {
  object_cls_t *cls = object_cls_create();
  cls->type = 5;
  cls->start = refuse_99;
  TestLayer l;
  ASSERT_NE(l.add_device(1), nullptr);
  object_t *o = l.add(cls, 10, "bv");
  object_t *p = l.add(cls, 11, "bv2");
  ASSERT_NE(o, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(object_rebind(o, 10), 0);
  EXPECT_EQ(object_rebind(o, 11), -1);
  EXPECT_EQ(object_rebind(o, OBJECT_INSTANCE_MAX), -EINVAL);
  EXPECT_EQ(object_rebind(o, 12), 0);
  EXPECT_EQ(object_find(l.get(), object_id(5, 12)), o);
  EXPECT_EQ(object_find(l.get(), object_id(5, 10)), nullptr);
  EXPECT_EQ(object_rebind(o, 99), -1);
  EXPECT_EQ(o->id, object_id(5, 12));
  EXPECT_EQ(object_find(l.get(), object_id(5, 12)), o);
  EXPECT_EQ(object_find_name(l.get(), "bv", 2), o);
  EXPECT_EQ(check_subtree(l.get()->objects.node), 3u);
  l.clear();
  object_cls_destroy(cls);
}

TEST(ObjectLife, DestroyRefusesAttachedAndInitChecksInstances) {
  TestLayer l;
  device_t *d = l.add_device(1);
  ASSERT_NE(d, nullptr);
  object_destroy(d);  // refused: still attached
  EXPECT_EQ(object_find(l.get(), d->id), d);
  object_t *o = object_create(test_class(0), 0);
  namechain_t *n = namechain_new(nullptr, "x", false);
  EXPECT_EQ(object_init(o, OBJECT_INSTANCE_MAX, n, nullptr), -EINVAL);
  EXPECT_EQ(object_init(o, OBJECT_INSTANCE_MAX + 1, n, nullptr), -EINVAL);
  EXPECT_EQ(object_init(o, 5, nullptr, nullptr), -EINVAL);
  json_item_t *conf = json_parse(R"({"instance": 4194303, "name": "x"})");
  EXPECT_EQ(object_json_init(o, conf), -1);
  json_delete(conf);
  conf = json_parse(R"({"instance": 12, "name": "x", "description": "d", "other": 1})");
  ASSERT_EQ(object_json_init(o, conf), 0);
  EXPECT_EQ(o->id, object_id(0, 12));
  EXPECT_EQ(text_view(o->description), "d");
  // The items used are gone, the rest stays for the caller to report.
  EXPECT_EQ(json_child_count(conf), 1u);
  json_delete(conf);
  object_release_names(o);
  object_destroy(o);
  namechain_free(n);
}

// ---- dispatch -------------------------------------------------------------------------

int reader_fails(object_t *, property_access_t *, read_range_t *) noexcept { return PROP_ERROR; }
int writer_fails(object_t *, property_access_t *, list_op_t *) noexcept { return PROP_ERROR; }
int reader_ok(object_t *, property_access_t *, read_range_t *) noexcept { return 0; }

TEST(ObjectDispatch, RefusalsCarryClassAndCode) {
  object_cls_t *cls = object_cls_create();
  cls->type = 13;
  property_handler_t *h = object_cls_property_extend(cls, 85, R);  // plain, failing reader and writer
  h->reader = reader_fails;
  h->writer = writer_fails;
  h = object_cls_property_extend(cls, 110, O);  // array
  h->key |= PROP_FLAG_ARRAY;
  h->reader = reader_ok;
  h = object_cls_property_extend(cls, 300, O);  // list
  h->key |= PROP_FLAG_LIST;
  h->reader = reader_ok;
  h->writer = writer_fails;
  h = object_cls_property_extend(cls, 301, X);  // no reader, no writer
  (void)h;
  TestLayer l;
  ASSERT_NE(l.add_device(1), nullptr);
  ASSERT_NE(l.add(cls, 4, "msi"), nullptr);
  const uint32_t msi = object_id(13, 4);

  struct case_t {
    const char *name;
    bool write;
    uint32_t object, property, index;
    bool range;
    bool list_op;
    error_class cls;
    error_code code;
  } const cases[] = {
      {"no object", false, object_id(13, 5), 85, ARRAY_INDEX_NONE, false, false, error_class::object, error_code::unknown_object},
      {"no property", false, msi, 86, ARRAY_INDEX_NONE, false, false, error_class::property, error_code::unknown_property},
      {"no reader", false, msi, 301, ARRAY_INDEX_NONE, false, false, error_class::property, error_code::read_access_denied},
      {"index on plain", false, msi, 85, 1, false, false, error_class::property, error_code::property_is_not_an_array},
      {"reader without code", false, msi, 85, ARRAY_INDEX_NONE, false, false, error_class::property, error_code::other},
      {"range on plain", false, msi, 85, ARRAY_INDEX_NONE, true, false, error_class::services, error_code::property_is_not_a_list},
      {"range, index 0 on list", false, msi, 110, 0, true, false, error_class::services, error_code::property_is_not_a_list},
      {"range, index on array only", false, msi, 110, 2, true, false, error_class::services, error_code::property_is_not_a_list},
      {"property list range with index", false, msi, PROP_PROPERTY_LIST, 1, true, false, error_class::services, error_code::list_element_not_found},
      {"property list index past end", false, msi, PROP_PROPERTY_LIST, 6, false, false, error_class::property, error_code::invalid_array_index},
      {"write property list", true, msi, PROP_PROPERTY_LIST, ARRAY_INDEX_NONE, false, false, error_class::property, error_code::write_access_denied},
      {"write no object", true, object_id(13, 5), 85, ARRAY_INDEX_NONE, false, false, error_class::object, error_code::unknown_object},
      {"write no property", true, msi, 86, ARRAY_INDEX_NONE, false, false, error_class::property, error_code::unknown_property},
      {"write read-only", true, msi, 110, ARRAY_INDEX_NONE, false, false, error_class::property, error_code::write_access_denied},
      {"write index 0", true, msi, 300, 0, false, false, error_class::property, error_code::property_is_not_an_array},
      {"writer without code", true, msi, 85, ARRAY_INDEX_NONE, false, false, error_class::property, error_code::invalid_data_type},
      {"list op on plain", true, msi, 85, ARRAY_INDEX_NONE, false, true, error_class::services, error_code::property_is_not_a_list},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[64] = {0x00};
    property_access_t a{};
    a.object_id = c.object;
    a.property = c.property;
    a.array_index = c.index;
    a.data = buf;
    a.room = sizeof buf;
    a.length = 1;
    read_range_t range{};
    list_op_t op{0, 7};
    const int rc = c.write ? object_write_property(l.get(), &a, c.list_op ? &op : nullptr)
                           : object_read_property(l.get(), &a, c.range ? &range : nullptr);
    EXPECT_EQ(rc, PROP_ERROR);
    EXPECT_EQ(a.err_class, static_cast<uint32_t>(c.cls));
    EXPECT_EQ(a.err_code, static_cast<uint32_t>(c.code));
    if (c.list_op) EXPECT_EQ(op.first_failed_element, 0u);
  }
  l.clear();
  object_cls_destroy(cls);
}

TEST(ObjectDispatch, PropertyListLeavesOutTheFirstThree) {
  TestLayer l;
  ASSERT_NE(l.add_device(1), nullptr);
  object_cls_t *cls = object_cls_create();
  cls->type = 0;
  for (uint32_t id : {111u, 36u, 81u}) object_cls_property_extend(cls, id, R)->reader = reader_ok;
  ASSERT_NE(l.add(cls, 1, "ai"), nullptr);
  uint8_t buf[64];
  property_access_t a{};
  a.object_id = object_id(0, 1);
  a.property = PROP_PROPERTY_LIST;
  a.data = buf;
  a.room = sizeof buf;
  ASSERT_EQ(object_read_property(l.get(), &a, nullptr), 8);
  const uint8_t all[] = {0x91, 111, 0x91, 36, 0x91, 81, 0x91, 28};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(all, all + 8));
  a.array_index = 0;
  ASSERT_EQ(object_read_property(l.get(), &a, nullptr), 2);
  EXPECT_EQ(buf[1], 4);
  a.array_index = 2;
  ASSERT_EQ(object_read_property(l.get(), &a, nullptr), 2);
  EXPECT_EQ(buf[1], 36);
  a.array_index = ARRAY_INDEX_NONE;
  a.room = 7;
  EXPECT_EQ(object_read_property(l.get(), &a, nullptr), PROP_ABORT);
  EXPECT_EQ(a.err_class, static_cast<uint32_t>(abort_reason::segmentation_not_supported));
  // A ReadRange whose room holds not even the result's framing is logged.
  read_range_t rr{};
  a.room = 3;
  CaptureStdout();
  EXPECT_EQ(object_read_property(l.get(), &a, &rr), PROP_ABORT);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]_read_property_list_RR: rr_ack_prepare failed(-2)\r\n");
  l.clear();
  object_cls_destroy(cls);
}

}  // namespace
