// Object model core: class building, the object life cycle, the identifier
// tree with subtree counts, the name hash and the property dispatchers.
#include "app/object.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/app_layer.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

constexpr unsigned k_name_chains = 512;

struct object_state_t {
  hlist_head_t names[k_name_chains];
  uint8_t types_supported[OBJECT_TYPES_SUPPORTED_BITS / 8];
};
object_state_t g_obj;

// ---- classes --------------------------------------------------------------------

uint32_t _handler_index(const object_cls_t *cls, uint32_t id) noexcept {
  uint32_t lo = 0, hi = cls->total;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (prop_key_id(cls->handlers[mid].key) < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Position of id in ids[from, to), or -1.
int _list_find(const object_cls_t *cls, uint32_t id, uint32_t from, uint32_t to) noexcept {
  for (uint32_t i = from; i < to; ++i)
    if (cls->ids[i] == id) return static_cast<int>(i);
  return -1;
}

template <class T>
bool _grow(T **arr, uint32_t n) noexcept {
  void *p = realloc(*arr, sizeof(T) * n);
  if (!p) return false;
  *arr = static_cast<T *>(p);
  return true;
}

template <class T>
T *_copy_array(const T *src, uint32_t n) noexcept {
  if (n == 0) return nullptr;
  T *p = static_cast<T *>(malloc(sizeof(T) * n));
  if (p) memcpy(p, src, sizeof(T) * n);
  return p;
}

object_cls_t *_cls_copy(const object_cls_t *cls, bool deep, const char *func) noexcept {
  if (!cls) {
    LOG_ERROR_AS(k_log_level, func, "null argument");
    return nullptr;
  }
  auto *c = new (std::nothrow) object_cls_t(*cls);
  if (!c) {
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    return nullptr;
  }
  if (deep) {
    c->handlers = _copy_array(cls->handlers, cls->total);
    c->ids = _copy_array(cls->ids, cls->total);
    c->reference = 0;
    if (cls->total && (!c->handlers || !c->ids)) {
      free(c->handlers);
      free(c->ids);
      delete c;
      LOG_ERROR_AS(k_log_level, func, "not enough memory");
      return nullptr;
    }
  } else {
    c->reference = 1;
  }
  return c;
}

void _nop(object_t *) noexcept {}
int _start_ok(object_t *) noexcept { return 0; }

int _read_object_type(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_result(a, encode_application_enumerated(prop_room(a), object_id_type(obj->id)));
}
int _read_object_name(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  const size_t n = namechain_length(obj->name);
  const int h = encode_application_text_header(prop_room(a), static_cast<uint32_t>(n));
  if (h < 0 || h + n > a->room) return prop_abort(a, abort_reason::segmentation_not_supported);
  if (n) namechain_write(reinterpret_cast<char *>(a->data) + h + n, obj->name);
  return static_cast<int>(h + n);
}
int _read_description(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_read_text(a, text_view(obj->description));
}

constexpr property_def_t k_base_props[] = {
    {"PROP_OBJECT_IDENTIFIER", PROP_OBJECT_IDENTIFIER, prop_group_t::required, 0, object_read_identifier, nullptr},
    {"PROP_OBJECT_NAME", PROP_OBJECT_NAME, prop_group_t::required, 0, _read_object_name, nullptr},
    {"PROP_OBJECT_TYPE", PROP_OBJECT_TYPE, prop_group_t::required, 0, _read_object_type, nullptr},
    {"PROP_DESCRIPTION", PROP_DESCRIPTION, prop_group_t::optional, 0, _read_description, nullptr},
};
static_assert(property_defs_unique(k_base_props));

// ---- tree ---------------------------------------------------------------------

object_t *_owner(rb_node_t *n) noexcept { return container_of(n, &object_t::node); }
uint32_t _size(rb_node_t *n) noexcept { return n ? _owner(n)->subtree : 0; }
void _recount(rb_node_t *n) noexcept {
  _owner(n)->subtree = static_cast<uint16_t>(_size(n->left) + _size(n->right) + 1);
}

void _aug_rotate(rb_node_t *old_node, rb_node_t *new_node) noexcept {
  _owner(new_node)->subtree = _owner(old_node)->subtree;
  _recount(old_node);
}
void _aug_copy(rb_node_t *old_node, rb_node_t *new_node) noexcept {
  _owner(new_node)->subtree = _owner(old_node)->subtree;
}
void _aug_propagate(rb_node_t *n, rb_node_t *stop) noexcept {
  for (; n != stop; n = rb_parent(n)) _recount(n);
}
constexpr rb_augment_t k_aug = {_aug_propagate, _aug_copy, _aug_rotate};

object_t *_tree_find(const rb_root_t *root, uint32_t id) noexcept {
  rb_node_t *n = root->node;
  while (n) {
    object_t *o = _owner(n);
    if (id < o->id)
      n = n->left;
    else if (id > o->id)
      n = n->right;
    else
      return o;
  }
  return nullptr;
}

void _tree_link(rb_root_t *root, object_t *obj, rb_node_t *parent, rb_node_t **link) noexcept {
  rb_link_node(&obj->node, parent, link);
  obj->subtree = 1;
  rb_insert_augmented(&obj->node, root, _aug_rotate);
}

// Inserts by identifier; false when the identifier is taken.
bool _tree_insert(rb_root_t *root, object_t *obj) noexcept {
  if (_tree_find(root, obj->id)) return false;
  rb_node_t **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    _owner(parent)->subtree++;
    link = obj->id < _owner(parent)->id ? &parent->left : &parent->right;
  }
  _tree_link(root, obj, parent, link);
  return true;
}

void _tree_erase(rb_root_t *root, object_t *obj) noexcept {
  (void)rb_erase_augmented(&obj->node, root, &k_aug);
}

// Gives an object of an unset instance the instance the walk from the root
// finds, and links it there.
void _tree_insert_unset(rb_root_t *root, object_t *obj) noexcept {
  const uint32_t type = object_id_type(obj->id);
  rb_node_t **link = &root->node, *parent = nullptr;
  object_t *met = nullptr;
  while (*link) {
    parent = *link;
    object_t *o = _owner(parent);
    o->subtree++;
    const uint32_t t = object_id_type(o->id);
    if (t == type) {
      met = o;
      break;
    }
    link = t < type ? &parent->right : &parent->left;
  }
  uint32_t c = object_id(type, 0);
  if (met) {
    const uint32_t i = object_id_instance(met->id);
    if (i < 0x200000) {
      c = met->id + 1;
      link = &parent->right;
      while (*link) {
        parent = *link;
        object_t *n = _owner(parent);
        n->subtree++;
        if (n->id >= c && _size(parent->left) >= n->id - c) {
          c = n->id + 1;
          link = &parent->right;
        } else {
          link = &parent->left;
        }
      }
    } else {
      c = met->id - 1;
      link = &parent->left;
      while (*link) {
        parent = *link;
        object_t *n = _owner(parent);
        n->subtree++;
        if (c >= n->id && _size(parent->right) >= c - n->id) {
          c = n->id - 1;
          link = &parent->left;
        } else {
          link = &parent->right;
        }
      }
    }
  }
  obj->id = c;
  _tree_link(root, obj, parent, link);
}

// ---- names --------------------------------------------------------------------

constexpr uint32_t _rotl8(uint32_t h) { return h << 8 | h >> 24; }

uint32_t _name_chain(uint8_t index, const char *name, size_t len) noexcept {
  uint32_t h = 0;
  for (size_t i = 0; i < len; ++i) h = static_cast<uint8_t>(name[i]) + _rotl8(h);
  const uint32_t key = index + _rotl8(h);
  return (key * 0x61C88647u) >> 23;
}

object_t *_name_lookup(const app_layer_t *layer, const char *name, size_t len) noexcept {
  hlist_head_t *chain = &g_obj.names[_name_chain(layer->index, name, len)];
  for (object_t *o : hlist_range<&object_t::hash>(chain)) {
    if (o->owner != layer || namechain_length(o->name) != len) continue;
    if (len == 0 || namechain_match(o->name, name, name + len)) return o;
  }
  return nullptr;
}

// The rendered name of a chain, kept for the duration of a call.
class flat_name_t {
 public:
  explicit flat_name_t(const namechain_t *chain) noexcept : len_(namechain_length(chain)) {
    char *buf = local_;
    if (len_ > sizeof(local_)) {
      heap_.reset(new (std::nothrow) char[len_]);
      buf = heap_.get();
    }
    if (!buf) {
      ok_ = false;
      return;
    }
    if (len_) namechain_write(buf + len_, chain);
    data_ = buf;
  }
  bool ok() const noexcept { return ok_; }
  const char *data() const noexcept { return data_; }
  size_t size() const noexcept { return len_; }

 private:
  size_t len_;
  bool ok_ = true;
  const char *data_ = local_;
  char local_[512];
  std::unique_ptr<char[]> heap_;
};

}  // namespace

int object_read_identifier(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_result(a, encode_application_object_id(prop_room(a), obj->id));
}

// ---- class construction ----------------------------------------------------------

object_cls_t *object_cls_create() noexcept {
  auto *c = new (std::nothrow) object_cls_t{};
  if (!c) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  c->record_size = sizeof(object_t);
  c->place = object_place<object_t>;
  c->unplace = object_unplace<object_t>;
  c->init = _nop;
  c->destroy = _nop;
  c->start = _start_ok;
  c->stop = _nop;
  if (!object_cls_extend_all(c, k_base_props, __func__)) {
    object_cls_destroy(c);
    return nullptr;
  }
  return c;
}

object_cls_t *object_cls_clone(const object_cls_t *cls) noexcept { return _cls_copy(cls, true, __func__); }

object_cls_t *object_cls_reference_clone(const object_cls_t *cls) noexcept {
  return _cls_copy(cls, false, __func__);
}

void object_cls_destroy(object_cls_t *cls) noexcept {
  if (!cls) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  if (!cls->reference) {
    free(cls->handlers);
    free(cls->ids);
  }
  delete cls;
}

property_handler_t *object_cls_property_extend(object_cls_t *cls, uint32_t id, prop_group_t group) noexcept {
  if (!cls) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  if (id >= PROPERTY_ID_LIMIT) {
    LOG_ERROR(k_log_level, "property_id(%u) over range", id);
    return nullptr;
  }
  const unsigned g = static_cast<unsigned>(group);
  if (g >= 3) {
    LOG_ERROR(k_log_level, "invalid property type(%d)", static_cast<int>(g));
    return nullptr;
  }
  if (cls->reference) {
    LOG_ERROR(k_log_level, "referenced type not supported");
    return nullptr;
  }
  const uint32_t R = cls->required, O = cls->optional, T = cls->total;
  uint32_t *L = cls->ids;
  const uint32_t at = _handler_index(cls, id);
  if (at < T && prop_key_id(cls->handlers[at].key) == id) {
    property_handler_t *h = &cls->handlers[at];
    const unsigned cur = static_cast<unsigned>(prop_key_group(h->key));
    if (cur == g) return h;
    int p = cur == 0 ? _list_find(cls, id, 3, R) : cur == 1 ? _list_find(cls, id, R, R + O) : _list_find(cls, id, R + O, T);
    if (p < 0) {
      LOG_ERROR(k_log_level, "property_handler_t for property_id(%u) found but not found in property list", id);
      return nullptr;
    }
    if (cur == 0) {
      const uint32_t r = R - 1;  // the freed slot, now the first of the optional part
      L[p] = L[r];
      cls->required = static_cast<uint8_t>(r);
      if (g == 1) {
        L[r] = id;
        cls->optional = static_cast<uint8_t>(O + 1);
      } else {
        L[r] = L[r + O];
        L[r + O] = id;
      }
    } else if (cur == 1) {
      if (g == 2) {
        L[p] = L[R + O - 1];
        L[R + O - 1] = id;
      } else {
        L[p] = L[R];
        L[R] = id;
        cls->required = static_cast<uint8_t>(R + 1);
      }
      cls->optional = static_cast<uint8_t>(O - 1);
    } else {
      L[p] = L[R + O];
      if (g == 0) {
        L[R + O] = L[R];
        L[R] = id;
        cls->required = static_cast<uint8_t>(R + 1);
      } else {
        L[R + O] = id;
        cls->optional = static_cast<uint8_t>(O + 1);
      }
    }
    h->key = (h->key & ~0xF0u) | g << 4;
    return h;
  }
  if (T >= 255 || !_grow(&cls->handlers, T + 1) || !_grow(&cls->ids, T + 1)) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  L = cls->ids;
  memmove(&cls->handlers[at + 1], &cls->handlers[at], sizeof(property_handler_t) * (T - at));
  cls->handlers[at] = property_handler_t{id << 8 | g << 4, nullptr, nullptr};
  if (g == 2) {
    L[T] = id;
  } else {
    memmove(&L[R + 1], &L[R], sizeof(uint32_t) * (T - R));
    L[R] = id;
    if (g == 0)
      cls->required = static_cast<uint8_t>(R + 1);
    else
      cls->optional = static_cast<uint8_t>(O + 1);
  }
  cls->total = static_cast<uint8_t>(T + 1);
  return &cls->handlers[at];
}

bool object_cls_extend_all(object_cls_t *cls, std::span<const property_def_t> defs, const char *func) noexcept {
  for (const property_def_t &d : defs) {
    property_handler_t *h = object_cls_property_extend(cls, d.id, d.group);
    if (!h) {
      LOG_ERROR_AS(k_log_level, func, "extend %s failed", d.name);
      return false;
    }
    h->key = (h->key & ~0x0Fu) | d.flags;
    h->reader = d.reader;
    h->writer = d.writer;
  }
  return true;
}

const property_handler_t *object_cls_find_property(const object_cls_t *cls, uint32_t id) noexcept {
  if (!cls) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  const uint32_t at = _handler_index(cls, id);
  return at < cls->total && prop_key_id(cls->handlers[at].key) == id ? &cls->handlers[at] : nullptr;
}

// ---- object life cycle ------------------------------------------------------------

object_t *object_create(object_cls_t *cls, size_t extra) noexcept {
  if (!cls || !cls->place) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  const size_t size = cls->record_size + extra;
  if (size < extra) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  void *mem = ::operator new(size, std::nothrow);
  if (!mem) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  memset(mem, 0, size);
  object_t *obj = cls->place(mem);
  obj->cls = cls;
  obj->id = object_id(cls->type, OBJECT_INSTANCE_MAX);
  cls->init(obj);
  return obj;
}

int object_init(object_t *obj, uint32_t instance, namechain_t *name, text_t *description) noexcept {
  if (!obj || !name) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (instance > OBJECT_INSTANCE_MAX) {
    LOG_ERROR(k_log_level, "invalid Instance(%d)", static_cast<int>(instance));
    return -EINVAL;
  }
  if (instance == OBJECT_INSTANCE_MAX && object_id_type(obj->id) != OBJECT_DEVICE) {
    LOG_ERROR(k_log_level, "4194303 is only allowed for device");
    return -EINVAL;
  }
  obj->id = object_id(object_id_type(obj->id), instance);
  obj->name = name;
  obj->description = description;
  return 0;
}

int object_json_init(object_t *obj, json_item_t *conf) noexcept {
  if (!obj || !conf) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(conf)) {
    LOG_ERROR(k_log_level, "not json object");
    return -EINVAL;
  }
  json_item_t *inst = json_get_object_item(conf, "instance");
  if (!inst) {
    LOG_ERROR(k_log_level, "no instance found");
    return -1;
  }
  if (!json_is_number(inst)) {
    LOG_ERROR(k_log_level, "instance is not numeric");
    return -1;
  }
  const double v = inst->number;
  if (!(v >= 0 && v < OBJECT_INSTANCE_MAX + 1.0)) {
    LOG_ERROR(k_log_level, "invalid instance(%d)", json_get_int(inst));
    return -1;
  }
  const uint32_t instance = static_cast<uint32_t>(v);
  if (instance == OBJECT_INSTANCE_MAX && object_id_type(obj->id) != OBJECT_DEVICE) {
    LOG_ERROR(k_log_level, "4194303 is only allowed for device");
    return -1;
  }
  json_item_t *name = json_get_object_item(conf, "name");
  if (!name) {
    LOG_ERROR(k_log_level, "no name found");
    return -1;
  }
  if (!json_is_string(name)) {
    LOG_ERROR(k_log_level, "name is not string");
    return -1;
  }
  namechain_t *chain = namechain_new(nullptr, name->string, false);
  if (!chain) {
    LOG_ERROR(k_log_level, "set name(%s) failed", name->string);
    return -1;
  }
  text_t *desc = nullptr;
  json_item_t *d = json_get_object_item(conf, "description");
  if (d) {
    if (!json_is_string(d)) {
      LOG_ERROR(k_log_level, "get description item failed");
      namechain_free(chain);
      return -1;
    }
    desc = text_new(d->string);
    if (!desc) {
      LOG_ERROR(k_log_level, "set description(%s) failed", d->string);
      namechain_free(chain);
      return -1;
    }
  }
  obj->id = object_id(object_id_type(obj->id), instance);
  obj->name = chain;
  obj->description = desc;
  json_delete_item_from_object(conf, "instance");
  json_delete_item_from_object(conf, "name");
  json_delete_item_from_object(conf, "description");
  return 0;
}

void object_release_names(object_t *obj) noexcept {
  if (!obj || obj->owner) return;
  namechain_free(obj->name);
  text_free(obj->description);
  obj->name = nullptr;
  obj->description = nullptr;
}

int object_attach(app_layer_t *layer, object_t *obj) noexcept {
  if (!layer || !obj) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (obj->owner) {
    LOG_ERROR(k_log_level, "object(%u) is already attached", obj->id);
    return -1;
  }
  if (!obj->name) {
    LOG_ERROR(k_log_level, "object(%u) no name defined", obj->id);
    return -1;
  }
  const bool is_device = object_id_type(obj->id) == OBJECT_DEVICE;
  if (!is_device && !layer->device) {
    LOG_ERROR(k_log_level, "no device object binded yet");
    return -1;
  }
  if (is_device && layer->device) {
    LOG_ERROR(k_log_level, "duplicated device object");
    return -EEXIST;
  }
  if (object_count(layer) >= OBJECT_COUNT_MAX) {
    LOG_ERROR(k_log_level, "too many objects(%u)", object_count(layer));
    return -ENOSPC;
  }
  flat_name_t flat(obj->name);
  if (!flat.ok()) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  if (_name_lookup(layer, flat.data(), flat.size())) {
    LOG_WARN(k_log_level, "duplicated object name(%.*s)", obj->name->length, obj->name->name);
    return -EEXIST;
  }
  if (is_device || object_id_instance(obj->id) != OBJECT_INSTANCE_MAX) {
    if (!_tree_insert(&layer->objects, obj)) {
      LOG_WARN(k_log_level, "duplicated object type(%d) instance(%d)", static_cast<int>(object_id_type(obj->id)),
               static_cast<int>(object_id_instance(obj->id)));
      return -EEXIST;
    }
  } else {
    _tree_insert_unset(&layer->objects, obj);
  }
  obj->owner = layer;
  if (obj->cls->start(obj) < 0) {
    _tree_erase(&layer->objects, obj);
    obj->owner = nullptr;
    LOG_WARN(k_log_level, "object start failed");
    return -1;
  }
  hlist_add_head(&g_obj.names[_name_chain(layer->index, flat.data(), flat.size())], &obj->hash);
  return 0;
}

int object_detach(object_t *obj) noexcept {
  if (!obj) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  app_layer_t *layer = obj->owner;
  if (!layer) {
    LOG_ERROR(k_log_level, "object(%u) already detached?", obj->id);
    return -1;
  }
  if (object_id_type(obj->id) == OBJECT_DEVICE && layer->device == obj && object_count(layer) > 1) {
    LOG_ERROR(k_log_level, "there are still other object(s) when remove device");
    return -1;
  }
  _tree_erase(&layer->objects, obj);
  hlist_remove(&obj->hash);
  obj->cls->stop(obj);
  obj->owner = nullptr;
  return 0;
}

int object_rebind(object_t *obj, uint32_t instance) noexcept {
  if (!obj) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (instance >= OBJECT_INSTANCE_MAX) {
    LOG_ERROR(k_log_level, "invalid instance(%u)", instance);
    return -EINVAL;
  }
  app_layer_t *layer = obj->owner;
  if (!layer) {
    LOG_ERROR(k_log_level, "object(%u) have not been attached", obj->id);
    return -1;
  }
  const uint32_t old_id = obj->id;
  const uint32_t new_id = object_id(object_id_type(old_id), instance);
  if (new_id == old_id) return 0;
  if (_tree_find(&layer->objects, new_id)) {
    LOG_WARN(k_log_level, "instance(%u) is already there", instance);
    return -1;
  }
  _tree_erase(&layer->objects, obj);
  obj->cls->stop(obj);
  obj->id = new_id;
  if (!_tree_insert(&layer->objects, obj)) {
    LOG_ERROR(k_log_level, "bind should not failed");
    hlist_remove(&obj->hash);
    obj->owner = nullptr;
    return -1;
  }
  obj->owner = layer;
  if (obj->cls->start(obj) >= 0) return 0;
  LOG_WARN(k_log_level, "object start failed, rollback to old binding");
  _tree_erase(&layer->objects, obj);
  obj->id = old_id;
  if (!_tree_insert(&layer->objects, obj)) {
    LOG_ERROR(k_log_level, "rollback binding should not failed");
    hlist_remove(&obj->hash);
    obj->owner = nullptr;
    return -1;
  }
  obj->owner = layer;
  if (obj->cls->start(obj) < 0) {
    LOG_ERROR(k_log_level, "rollback object start should not failed");
    _tree_erase(&layer->objects, obj);
    hlist_remove(&obj->hash);
    obj->owner = nullptr;
  }
  return -1;
}

void object_destroy(object_t *obj) noexcept {
  if (!obj) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  if (!obj->cls) {
    LOG_ERROR(k_log_level, "object not bind to class yet");
    return;
  }
  if (obj->owner) {
    LOG_ERROR(k_log_level, "object(%u) is still attached", obj->id);
    return;
  }
  object_cls_t *cls = obj->cls;
  cls->destroy(obj);
  cls->unplace(obj);
  ::operator delete(static_cast<void *>(obj));
}

// ---- lookup ------------------------------------------------------------------

object_t *object_find(app_layer_t *layer, uint32_t id) noexcept {
  if (!layer) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  return _tree_find(&layer->objects, id);
}

uint32_t object_count(const app_layer_t *layer) noexcept {
  if (!layer) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  return _size(layer->objects.node);
}

object_t *object_find_index(app_layer_t *layer, uint32_t n) noexcept {
  if (!layer) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  rb_node_t *node = layer->objects.node;
  while (node) {
    const uint32_t left = _size(node->left);
    if (n < left) {
      node = node->left;
    } else if (n == left) {
      return _owner(node);
    } else {
      n -= left + 1;
      node = node->right;
    }
  }
  return nullptr;
}

object_t *object_find_next(const object_t *obj) noexcept {
  if (!obj) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  if (!obj->owner) return nullptr;
  rb_node_t *n = rb_next(&obj->node);
  return n ? _owner(n) : nullptr;
}

object_t *object_find_name(app_layer_t *layer, const char *name, size_t length) noexcept {
  if (!layer) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  if (!name && length) {
    LOG_ERROR(k_log_level, "object_name no buffer");
    return nullptr;
  }
  return _name_lookup(layer, name ? name : "", length);
}

int object_property_lists(app_layer_t *layer, uint32_t id, uint32_t selector, const uint32_t **out) noexcept {
  if (!layer || !out) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (selector != PROP_ALL && selector != PROP_REQUIRED && selector != PROP_OPTIONAL) return -EINVAL;
  const object_t *obj = _tree_find(&layer->objects, id);
  if (!obj) return -1;
  const object_cls_t *cls = obj->cls;
  switch (selector) {
    case PROP_ALL:
      *out = cls->ids;
      return cls->total;
    case PROP_REQUIRED:
      *out = cls->ids;
      return cls->required;
    default:
      *out = cls->ids + cls->required;
      return cls->optional;
  }
}

const uint8_t *object_get_types_supported() noexcept { return g_obj.types_supported; }

int object_types_supported_init() noexcept {
  // Claimed whether or not objects of the type exist (peers rely on the set).
  constexpr uint8_t k_types[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 14, 17, 19, 20, 29, 45, 46, 48};
  memset(g_obj.types_supported, 0, sizeof(g_obj.types_supported));
  for (uint8_t t : k_types) bitstring_set_bit(g_obj.types_supported, t, true);
  return 0;
}

// ---- property dispatch ----------------------------------------------------------

namespace {

int _property_list_item(std::span<uint8_t> out, uint32_t i, void *user) noexcept {
  const auto *cls = static_cast<const object_cls_t *>(user);
  return encode_application_enumerated(out, cls->ids[3 + i]);
}

int _read_property_list(object_t *obj, property_access_t *a, read_range_t *range) noexcept {
  const object_cls_t *cls = obj->cls;
  const uint32_t n = cls->total > 3 ? cls->total - 3u : 0u;
  if (range) {
    if (a->array_index != ARRAY_INDEX_NONE)
      return prop_error(a, error_class::services, error_code::list_element_not_found);
    a->err_class = static_cast<uint32_t>(error_class::property);
    return prop_read_by_position(a, range, n, 4, _property_list_item, const_cast<object_cls_t *>(cls),
                                 "_read_property_list_RR", k_log_level);
  }
  return prop_read_array(a, range, n, 4, _property_list_item, const_cast<object_cls_t *>(cls));
}

}  // namespace

int object_read_property(app_layer_t *layer, property_access_t *a, read_range_t *range) noexcept {
  if (!layer || !a) {
    LOG_ERROR(k_log_level, "null argument");
    return PROP_ERROR;
  }
  object_t *obj = _tree_find(&layer->objects, a->object_id);
  if (!obj) return prop_error(a, error_class::object, error_code::unknown_object);
  if (a->property == PROP_PROPERTY_LIST) {
    a->err_class = static_cast<uint32_t>(error_class::property);
    a->err_code = static_cast<uint32_t>(error_code::other);
    return _read_property_list(obj, a, range);
  }
  a->err_class = static_cast<uint32_t>(error_class::property);
  const property_handler_t *h = object_cls_find_property(obj->cls, a->property);
  if (!h) return prop_error(a, error_code::unknown_property);
  if (!h->reader) return prop_error(a, error_code::read_access_denied);
  const bool is_array = h->key & PROP_FLAG_ARRAY, is_list = h->key & PROP_FLAG_LIST;
  if (a->array_index != ARRAY_INDEX_NONE && !is_array) return prop_error(a, error_code::property_is_not_an_array);
  if (range) {
    const bool ok = a->array_index == ARRAY_INDEX_NONE ? (is_array || is_list)
                    : a->array_index == 0              ? false
                                                       : (is_array && is_list);
    if (!ok) return prop_error(a, error_class::services, error_code::property_is_not_a_list);
  }
  a->err_code = static_cast<uint32_t>(error_code::other);
  return h->reader(obj, a, range);
}

int object_write_property(app_layer_t *layer, property_access_t *a, list_op_t *op) noexcept {
  if (!layer || !a) {
    LOG_ERROR(k_log_level, "null argument");
    return PROP_ERROR;
  }
  if (op) op->first_failed_element = 0;
  object_t *obj = _tree_find(&layer->objects, a->object_id);
  if (!obj) return prop_error(a, error_class::object, error_code::unknown_object);
  if (a->property == PROP_PROPERTY_LIST) return prop_error(a, error_class::property, error_code::write_access_denied);
  a->err_class = static_cast<uint32_t>(error_class::property);
  const property_handler_t *h = object_cls_find_property(obj->cls, a->property);
  if (!h) return prop_error(a, error_code::unknown_property);
  if (!h->writer) return prop_error(a, error_code::write_access_denied);
  const bool is_array = h->key & PROP_FLAG_ARRAY, is_list = h->key & PROP_FLAG_LIST;
  if (a->array_index != ARRAY_INDEX_NONE && !is_array) return prop_error(a, error_code::property_is_not_an_array);
  if (a->array_index == 0) return prop_error(a, error_code::invalid_array_index);
  if (op && (!is_list || (is_array && a->array_index == ARRAY_INDEX_NONE)))
    return prop_error(a, error_class::services, error_code::property_is_not_a_list);
  a->err_code = static_cast<uint32_t>(error_code::invalid_data_type);
  return h->writer(obj, a, op);
}
