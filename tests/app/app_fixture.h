// Shared pieces of the object-model tests: a default loop with a driven
// wheel, layers, devices and plain objects with their names.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_layer.h"
#include "app/device.h"
#include "app/object.h"
#include "platform/el.h"
#include "platform/global_lock.h"
#include "platform/tw.h"

// Default loop and a driven wheel for the whole program.
class AppEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 1000), 0);
    ASSERT_EQ(object_types_supported_init(), 0);
  }
  void TearDown() override {
    // The announce timer lapses at its first expiry with an empty queue.
    (void)tw_advance(tw_default(), 20000 / TW_TICK_MS);
    tw_exit(tw_default());
    el_exit(el_default());
  }
};

inline void app_advance_ms(uint64_t ms) { ASSERT_GE(tw_advance(tw_default(), static_cast<uint32_t>(ms / TW_TICK_MS)), 0); }

// A plain class of the given type, built from the base class once per type.
inline object_cls_t *test_class(uint16_t type) {
  static object_cls_t *classes[64] = {};
  if (!classes[type]) {
    classes[type] = object_cls_create();
    classes[type]->type = type;
  }
  return classes[type];
}

// Objects with their names, detached (device last) and destroyed at the end.
class TestLayer {
 public:
  explicit TestLayer(uint8_t index = 0) : layer_(std::make_unique<app_layer_t>()) { layer_->index = index; }
  ~TestLayer() { clear(); }
  TestLayer(const TestLayer &) = delete;
  TestLayer &operator=(const TestLayer &) = delete;

  app_layer_t *get() { return layer_.get(); }

  // A Device object attached first; nullptr on failure.
  device_t *add_device(uint32_t instance, const char *name = "dev") {
    auto *d = static_cast<device_t *>(object_create(object_cls_get_device(), 0));
    if (!d) return nullptr;
    if (object_init(d, instance, namechain_new(nullptr, name, false), nullptr) != 0 ||
        object_attach(get(), d) != 0) {
      namechain_free(d->name);
      object_destroy(d);
      return nullptr;
    }
    objects_.push_back(d);
    return d;
  }

  // An object of class cls attached with instance (4194303: chosen); the
  // attach result in *rc; the object when attached.
  object_t *add(object_cls_t *cls, uint32_t instance, const std::string &name, int *rc = nullptr) {
    object_t *o = object_create(cls, 0);
    EXPECT_NE(o, nullptr);
    if (!o) return nullptr;
    namechain_t *n = namechain_new(nullptr, name.c_str(), false);
    // An unset instance is chosen at attachment: only the name is set.
    int r = 0;
    if (instance == OBJECT_INSTANCE_MAX)
      o->name = n;
    else
      r = object_init(o, instance, n, nullptr);
    if (r == 0) r = object_attach(get(), o);
    if (rc) *rc = r;
    if (r != 0) {
      namechain_free(n);
      object_destroy(o);
      return nullptr;
    }
    objects_.push_back(o);
    return o;
  }

  // Detaches and frees one object added here.
  void remove(object_t *o) {
    ASSERT_EQ(object_detach(o), 0);
    std::erase(objects_, o);
    namechain_free(o->name);
    object_destroy(o);
  }

  void clear() {
    // Device last.
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
      if ((*it)->owner && object_id_type((*it)->id) != OBJECT_DEVICE) (void)object_detach(*it);
    }
    for (object_t *o : objects_) {
      if (o->owner) (void)object_detach(o);
      namechain_free(o->name);
      object_destroy(o);
    }
    objects_.clear();
  }

 private:
  std::unique_ptr<app_layer_t> layer_;
  std::vector<object_t *> objects_;
};
