// Every registered class: sorted unique handler ids, required properties
// present and readable, every readable value decoding through the tag codec,
// read-only properties refusing writes, and every property read into every
// room from 0 to its full size (exact-size heap blocks, so ASan sees any
// write past the room): the full value, or the Abort segmentation-not-supported.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/object.h"
#include "app/tag.h"
#include "app_fixture.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// Walks a property value of whole tagged values; true when it ends exactly.
bool decodes(std::span<const uint8_t> v) {
  while (!v.empty()) {
    const int n = decode_skip_value(v);
    if (n <= 0) return false;
    v = v.subspan(static_cast<size_t>(n));
  }
  return true;
}

struct read_t {
  int rc;
  std::vector<uint8_t> value;
  property_access_t a;
};

read_t read_into(app_layer_t *layer, uint32_t id, uint32_t prop, uint32_t room, uint32_t index, read_range_t *range) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[room ? room : 1]);
  read_t r{};
  r.a.object_id = id;
  r.a.property = prop;
  r.a.array_index = index;
  r.a.data = room ? buf.get() : nullptr;
  r.a.room = room;
  r.rc = object_read_property(layer, &r.a, range);
  if (r.rc > 0) r.value.assign(buf.get(), buf.get() + r.rc);
  return r;
}

// The object of each class under test, in a layer with a device and a few objects.
object_t *instance_of(TestLayer &l, const object_cls_entry_t &e) {
  object_cls_t *cls = e.get();
  if (!cls) return nullptr;
  if (cls->type == OBJECT_DEVICE) return l.get()->device;
  return l.add(cls, 100, std::string("x-") + e.name);
}

TEST(ClassConformance, EveryRegisteredClass) {
  ASSERT_FALSE(object_cls_registry().empty());
  for (const object_cls_entry_t &e : object_cls_registry()) {
    SCOPED_TRACE(e.name);
    TestLayer l;
    ASSERT_NE(l.add_device(1234), nullptr);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_NE(l.add(test_class(0), i, "ai" + std::to_string(i)), nullptr);
    object_t *obj = instance_of(l, e);
    ASSERT_NE(obj, nullptr);
    const object_cls_t *cls = obj->cls;
    ASSERT_EQ(cls, e.get());

    for (unsigned i = 1; i < cls->total; ++i)
      EXPECT_LT(prop_key_id(cls->handlers[i - 1].key), prop_key_id(cls->handlers[i].key));
    ASSERT_GE(cls->required, 3);
    EXPECT_EQ(cls->ids[0], PROP_OBJECT_IDENTIFIER);
    EXPECT_EQ(cls->ids[1], PROP_OBJECT_NAME);
    EXPECT_EQ(cls->ids[2], PROP_OBJECT_TYPE);
    for (unsigned i = 0; i < cls->total; ++i) {
      const property_handler_t *h = object_cls_find_property(cls, cls->ids[i]);
      ASSERT_NE(h, nullptr) << cls->ids[i];
      if (i < cls->required) EXPECT_NE(h->reader, nullptr) << cls->ids[i];
    }

    std::vector<uint32_t> props(cls->ids, cls->ids + cls->total);
    props.push_back(PROP_PROPERTY_LIST);
    for (uint32_t p : props) {
      SCOPED_TRACE(p);
      const property_handler_t *h = object_cls_find_property(cls, p);
      if (h && !h->reader) continue;
      const read_t full = read_into(l.get(), obj->id, p, 1476, ARRAY_INDEX_NONE, nullptr);
      ASSERT_GE(full.rc, 0);
      EXPECT_TRUE(decodes(full.value));
      for (uint32_t room = 0; room < static_cast<uint32_t>(full.rc); ++room) {
        const read_t r = read_into(l.get(), obj->id, p, room, ARRAY_INDEX_NONE, nullptr);
        ASSERT_EQ(r.rc, PROP_ABORT) << "room " << room;
        EXPECT_EQ(r.a.err_class, static_cast<uint32_t>(abort_reason::segmentation_not_supported));
      }
      EXPECT_EQ(read_into(l.get(), obj->id, p, static_cast<uint32_t>(full.rc), ARRAY_INDEX_NONE, nullptr).value,
                full.value);

      const bool is_array = p == PROP_PROPERTY_LIST || (h && (h->key & PROP_FLAG_ARRAY));
      const bool is_list = h && (h->key & PROP_FLAG_LIST);
      if (is_array) {
        const read_t count = read_into(l.get(), obj->id, p, 1476, 0, nullptr);
        ASSERT_GT(count.rc, 0);
        for (uint32_t room = 0; room < static_cast<uint32_t>(count.rc); ++room)
          EXPECT_EQ(read_into(l.get(), obj->id, p, room, 0, nullptr).rc, PROP_ABORT);
      }
      if (is_array || is_list) {
        // ReadRange framing in every room: a length, or an Abort, never past the room.
        for (uint32_t room = 0; room < 64; ++room) {
          read_range_t range{};
          const read_t r = read_into(l.get(), obj->id, p, room, ARRAY_INDEX_NONE, &range);
          if (r.rc < 0) {
            EXPECT_EQ(r.rc, PROP_ABORT) << "room " << room;
          } else {
            EXPECT_TRUE(decodes(r.value)) << "room " << room;
          }
        }
      }
      if (h && !h->writer) {
        uint8_t v[] = {0x21, 0x01};
        property_access_t a{};
        a.object_id = obj->id;
        a.property = p;
        a.data = v;
        a.length = sizeof v;
        EXPECT_EQ(object_write_property(l.get(), &a, nullptr), PROP_ERROR);
        EXPECT_EQ(a.err_code, static_cast<uint32_t>(error_code::write_access_denied));
      }
    }
  }
}

}  // namespace
