// The resource table, read once from resource.conf during start-up.
#include "platform/resource.h"

#include "platform/log.h"
#include "platform/util_file.h"

#ifndef LOG_LEVEL_RESOURCE
#define LOG_LEVEL_RESOURCE LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_RESOURCE;

// Written only on first use, during start-up on the main thread; read
// without a lock afterwards.
struct resource_state_t {
  json_item_t *tree;
};
resource_state_t s_resource;

// The text member `field` of resource `name`; messages name the lookup `func`.
const char *_resource_text(const json_item_t *tree, const char *name, const char *field,
                           const char *func) noexcept {
  if (tree == nullptr || name == nullptr) {
    LOG_ERROR_AS(k_log_level, func, "null argument");
    return nullptr;
  }
  const json_item_t *res = json_get_object_item(tree, name);
  if (res == nullptr) return nullptr;
  if (!json_is_object(res)) {
    LOG_ERROR_AS(k_log_level, func, "resource %s is not object", name);
    return nullptr;
  }
  const char *text = json_get_string(json_get_object_item(res, field));
  if (text == nullptr) LOG_ERROR_AS(k_log_level, func, "resource %s invalid %s", name, field);
  return text;
}

}  // namespace

json_item_t *platform_load_resource_conf() noexcept {
  return load_json_file("resource.conf", false);
}

json_item_t *platform_getset_resource(json_item_t *tree) noexcept {
  if (json_is_object(tree)) {
    if (s_resource.tree != tree) json_delete(s_resource.tree);
    s_resource.tree = tree;
    return tree;
  }
  if (tree != nullptr) LOG_ERROR(k_log_level, "json type should be object");
  if (s_resource.tree == nullptr) {
    json_item_t *loaded = platform_load_resource_conf();
    if (!json_is_object(loaded)) {
      json_delete(loaded);
      loaded = json_create_object();
    }
    s_resource.tree = loaded;
  }
  return s_resource.tree;
}

void platform_resource_exit() noexcept {
  json_delete(s_resource.tree);
  s_resource.tree = nullptr;
}

const char *get_type_by_resource_name(const json_item_t *tree, const char *name) noexcept {
  return _resource_text(tree, name, "type", __func__);
}

const char *get_ifname_by_resource_name(const json_item_t *tree, const char *name) noexcept {
  return _resource_text(tree, name, "ifname", __func__);
}
