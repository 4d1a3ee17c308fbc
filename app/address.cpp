// Address binding cache: two hashes (by instance, by address), a recency
// list, and a dense pool of bindings on slot pages whose order is the order
// of Device_Address_Binding.
#include "app/address.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/app_layer.h"
#include "app/object.h"
#include "app/svc_device.h"
#include "datalink/vbus.h"
#include "network/route.h"
#include "platform/conf.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/pages.h"
#include "platform/raii.h"
#include "platform/static_record.h"
#include "platform/tw.h"
#include "platform/util.h"

namespace {

// Kind of a record: the two low bits of its word (instance << 2 | kind).
enum class rec_kind : uint8_t { binding = 0, pending = 2, local = 3 };

// Head of every record: its place in the instance chain and its word, which
// holds the kind in bits 0-1, the instance in bits 2-23 and, per kind, the
// re-query count (binding, bits 25-31), the back-off step (pending) or the
// virtual-bus MAC (local) in bits 24-31.
struct addr_node_t {
  hlist_node_t ihash;
  uint32_t word = 0;

  rec_kind kind() const noexcept { return static_cast<rec_kind>(word & 3); }
  uint32_t instance() const noexcept { return (word >> 2) & OBJECT_INSTANCE_MAX; }
  uint8_t high() const noexcept { return static_cast<uint8_t>(word >> 24); }
  void set(rec_kind k, uint32_t instance, uint8_t high) noexcept {
    word = static_cast<uint32_t>(high) << 24 | (instance & OBJECT_INSTANCE_MAX) << 2 |
           static_cast<uint32_t>(k);
  }
};

// Bindings and pending queries are on the recency list.
struct addr_lru_t : addr_node_t {
  list_link_t lru;
};

struct Map_Cache_t : addr_lru_t {
  uint16_t max_apdu = 0;
  bacnet_address_t addr{};
  hlist_node_t ahash;
  uint32_t learned = 0;    // wheel second of the last learning
  uint32_t requeried = 0;  // wheel second of the last directed re-query

  uint8_t requeries() const noexcept { return static_cast<uint8_t>(high() >> 1); }
  void set_requeries(uint8_t n) noexcept { set(rec_kind::binding, instance(), static_cast<uint8_t>(n << 1)); }
};

// Pages hold as many as fit (page_pool_t computes it from sizeof): 85 of
// these 48-octet records on the 32-bit target, fewer on 64-bit hosts.
static_assert(sizeof(void *) != 4 || sizeof(Map_Cache_t) == 48);

struct addr_pending_t : addr_lru_t {
  uint32_t last_whois = 0;
};

struct addr_local_t : addr_node_t {};

constexpr unsigned k_hash_bits = 12;
constexpr unsigned k_chains = 1u << k_hash_bits;
constexpr uint32_t k_golden = 0x61C88647u;
constexpr uint32_t k_size_max = 16384;
// One insertion may pass the size bound before the trimming that follows it.
using pool_t = page_pool_t<Map_Cache_t, k_size_max + 1>;

constexpr uint32_t k_max_apdu_min = 50;
constexpr uint32_t k_max_apdu_max = 1476;
constexpr uint32_t k_requery_gap = 6;  // seconds between directed re-queries
constexpr uint8_t k_requery_max = 2;
// Largest encoded BACnetAddressBinding: identifier 5, network 3, MAC 2 + 7.
constexpr uint32_t k_binding_item_max = 17;

struct address_cfg_t {
  int ttl;
  int size;
};
constexpr conf_msgs_t k_cfg_msgs = {.bad_type = "invalid %s item"};
constexpr conf_key_t k_cfg_keys[] = {
    {.key = "address_cache_ttl", .kind = conf_kind_t::integer, .lim = {600, 120, 3600},
     .field = offsetof(address_cfg_t, ttl), .msgs = &k_cfg_msgs},
    {.key = "address_cache_size", .kind = conf_kind_t::integer, .lim = {4096, 256, k_size_max},
     .field = offsetof(address_cfg_t, size), .msgs = &k_cfg_msgs},
};

struct address_state_t {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  bool initialised = false;
  uint32_t ttl = 600;
  uint32_t size = 4096;
  uint32_t count = 0;  // records on the recency list
  list_link_t recency;  // most recently used first
  // Static (there is one cache): zero at start, the chains and the pool take
  // no room in the program file, as the rest of the record with its defaults
  // does.
  static inline hlist_head_t by_instance[k_chains]{};
  static inline hlist_head_t by_address[k_chains]{};
  static inline pool_t pool{};
};

constinit static_record_t<address_state_t> s_record;
address_state_t &s = s_record.value;

// A Who-Is to send once the lock is released.
struct whois_t {
  bool send = false;
  bacnet_address_t dst{};
  int32_t low = -1;
  int32_t high = -1;
};

void _whois_global(whois_t *w, uint32_t instance) noexcept {
  *w = {true, {BACNET_NET_GLOBAL_BCAST, 0, {}}, static_cast<int32_t>(instance), static_cast<int32_t>(instance)};
}

void _whois_send(const whois_t &w) noexcept {
  if (w.send) (void)Send_WhoIs(&default_app_layer, &w.dst, w.low, w.high);
}

uint32_t _now() noexcept { return tw_get_second(tw_default()); }

uint32_t _chain(uint32_t h) noexcept { return (h * k_golden) >> (32 - k_hash_bits); }

hlist_head_t *_instance_chain(uint32_t instance) noexcept { return &s.by_instance[_chain(instance)]; }

hlist_head_t *_address_chain(const bacnet_address_t *a) noexcept {
  int32_t h = static_cast<int32_t>((uint32_t{a->net} << 16) + (a->mac_len + (uint32_t{a->mac[0]} << 8)));
  const unsigned n = a->mac_len < BACNET_MAC_MAX ? a->mac_len : BACNET_MAC_MAX;
  for (unsigned i = 1; i < n; ++i) {
    const uint32_t u = static_cast<uint32_t>(h);
    h = static_cast<int32_t>(((u << 8) | static_cast<uint32_t>(h >> 24)) + a->mac[i]);
  }
  return &s.by_address[_chain(static_cast<uint32_t>(h))];
}

addr_node_t *_find_instance(uint32_t instance) noexcept {
  for (addr_node_t *n : hlist_range<&addr_node_t::ihash>(_instance_chain(instance)))
    if (n->instance() == instance) return n;
  return nullptr;
}

Map_Cache_t *_find_address(const bacnet_address_t *a) noexcept {
  for (Map_Cache_t *m : hlist_range<&Map_Cache_t::ahash>(_address_chain(a)))
    if (bacnet_address_equal(&m->addr, a)) return m;
  return nullptr;
}

// "net(%u) mac(0x:...)" into a transient text.
const char *_addr_text(const bacnet_address_t *a) noexcept {
  char *t = text_ring_alloc(40);
  if (t == nullptr) return "";
  (void)bacapp_print_address(t, 40, a);
  return t;
}

void _warn_override(uint32_t old_instance, const bacnet_address_t *old_addr, uint32_t instance,
                    const bacnet_address_t *addr) noexcept {
  LOG_WARN_AS(app_log_level, "address_add", "binding instance(%d) : %s override by instance(%d) : %s",
              static_cast<int>(old_instance), _addr_text(old_addr), static_cast<int>(instance), _addr_text(addr));
}

// A fresh pool entry at the pool's end; none after the error line.
Map_Cache_t *_new_map() noexcept {
  Map_Cache_t *m = nullptr;
  const int rc = page_pool_alloc(&s.pool, &m);
  if (rc < 0) {
    if (rc != -ENOSPC) LOG_ERROR(app_log_level, "map failed(%s)", strerror(-rc));
    return nullptr;
  }
  return m;
}

// Releases an unlinked pool entry: the pool's last entry moves into its place
// (taking over its links), so the pool stays dense. Returns the old address
// of the entry that moved (none when m was the last).
Map_Cache_t *_release_map(Map_Cache_t *m) noexcept {
  const uint32_t last = s.pool.used - 1;
  Map_Cache_t *tail = page_pool_at(&s.pool, last);
  if (tail == m) {
    page_pool_free(&s.pool, last);
    return nullptr;
  }
  m->word = tail->word;
  m->max_apdu = tail->max_apdu;
  m->addr = tail->addr;
  m->learned = tail->learned;
  m->requeried = tail->requeried;
  hlist_replace(&tail->ihash, &m->ihash);
  hlist_replace(&tail->ahash, &m->ahash);
  list_replace(&tail->lru, &m->lru);
  page_pool_free(&s.pool, last);
  return tail;
}

void _fill(Map_Cache_t *m, uint32_t instance, uint32_t max_apdu, const bacnet_address_t *addr,
           uint32_t now) noexcept {
  m->set(rec_kind::binding, instance, 0);
  m->max_apdu = static_cast<uint16_t>(max_apdu);
  m->addr = *addr;
  m->learned = now;
  m->requeried = now;
}

void _to_head(addr_lru_t *r) noexcept {
  list_remove(&r->lru);
  list_push_head(&s.recency, &r->lru);
}

// Drops a binding or pending query whole; the count shrinks. For a binding,
// the old address of the entry that moved into its place (or none).
Map_Cache_t *_drop(addr_lru_t *r) noexcept {
  hlist_remove(&r->ihash);
  list_remove(&r->lru);
  --s.count;
  if (r->kind() == rec_kind::pending) {
    delete static_cast<addr_pending_t *>(r);
    return nullptr;
  }
  auto *m = static_cast<Map_Cache_t *>(r);
  hlist_remove(&m->ahash);
  return _release_map(m);
}

void _trim() noexcept {
  if (s.count > s.size && !list_empty(&s.recency))
    (void)_drop(container_of(s.recency.prev, &addr_lru_t::lru));
}

// A virtual device heard through the bus itself.
bool _on_vbus(const bacnet_address_t *a) noexcept {
  const uint16_t net = vbus_net_num();
  return net != 0 && a->net == net;
}

}  // namespace

int address_init(json_item_t *cfg) noexcept {
  if (cfg == nullptr) {
    LOG_ERROR(app_log_level, "null cfg");
    return -EINVAL;
  }
  address_cfg_t c{};
  if (conf_read(cfg, k_cfg_keys, &c, __func__, app_log_level) < 0) return -1;
  if (s.initialised) address_exit();
  const int rc = pthread_mutex_init(&s.lock, nullptr);
  if (rc != 0) {
    LOG_ERROR(app_log_level, "init Cache_Manager lock failed cause %s", strerror(rc));
    return -1;
  }
  s.ttl = static_cast<uint32_t>(c.ttl);
  s.size = static_cast<uint32_t>(c.size);
  // Both hashes start empty and address_exit leaves them so: not writing
  // them keeps their 2 x 4096 heads off resident memory until used.
  s.count = 0;
  s.initialised = true;
  LOG_DEBUG(app_log_level, "ok");
  return 0;
}

void address_flush() noexcept {
  mutex_guard g(&s.lock);
  while (!list_empty(&s.recency)) (void)_drop(container_of(s.recency.prev, &addr_lru_t::lru));
}

void address_exit() noexcept {
  if (!s.initialised) return;
  address_flush();
  for (hlist_head_t &h : s.by_instance) {
    for (addr_node_t *n : hlist_range<&addr_node_t::ihash>(&h)) {
      LOG_ERROR(app_log_level, "not cleaned local instance(%u)", n->instance());
      hlist_remove(&n->ihash);
      delete static_cast<addr_local_t *>(n);
    }
  }
  page_pool_clear(&s.pool);
  pthread_mutex_destroy(&s.lock);
  s.lock = PTHREAD_MUTEX_INITIALIZER;
  s.initialised = false;
}

int address_add(uint32_t instance, uint32_t max_apdu, const bacnet_address_t *addr) noexcept {
  if (addr == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return -EINVAL;
  }
  if (addr->net == BACNET_NET_GLOBAL_BCAST || addr->mac_len == 0) {
    LOG_ERROR(app_log_level, "invalid broadcast address for device(%u)", instance);
    return -EINVAL;
  }
  if (instance > OBJECT_INSTANCE_MAX) {
    LOG_WARN(app_log_level, "invalid device id(%u)", instance);
    return -EINVAL;
  }
  if (instance == OBJECT_INSTANCE_MAX) return 0;
  if (max_apdu < k_max_apdu_min) {
    LOG_WARN(app_log_level, "too small max apdu(%u) reported by device(%u)", max_apdu, instance);
    return -EINVAL;
  }
  if (max_apdu > k_max_apdu_max) {
    LOG_INFO(app_log_level, "too large max apdu(%u) reported by device(%u), truncate it to %u", max_apdu,
             instance, k_max_apdu_max);
    max_apdu = k_max_apdu_max;
  }
  const uint32_t now = _now();
  mutex_guard g(&s.lock);
  addr_node_t *rec = _find_instance(instance);
  Map_Cache_t *other = _find_address(addr);
  if (rec == nullptr) {
    if (other == nullptr) {
      Map_Cache_t *m = _new_map();
      if (m == nullptr) {
        LOG_ERROR(app_log_level, "create Map_Cache_t failed");
        return -ENOMEM;
      }
      _fill(m, instance, max_apdu, addr, now);
      hlist_add_head(_instance_chain(instance), &m->ihash);
      hlist_add_head(_address_chain(addr), &m->ahash);
      list_push_head(&s.recency, &m->lru);
      ++s.count;
    } else {
      _warn_override(other->instance(), &other->addr, instance, addr);
      hlist_remove(&other->ihash);
      _fill(other, instance, max_apdu, addr, now);
      hlist_add_head(_instance_chain(instance), &other->ihash);
      _to_head(other);
    }
    _trim();
    return 0;
  }
  switch (rec->kind()) {
    case rec_kind::binding: {
      auto *m = static_cast<Map_Cache_t *>(rec);
      if (other == m) {
        _to_head(m);
        _fill(m, instance, max_apdu, addr, now);
        return 0;
      }
      _warn_override(instance, &m->addr, instance, addr);
      hlist_remove(&m->ahash);
      if (other != nullptr) {
        _warn_override(other->instance(), &other->addr, instance, addr);
        hlist_replace(&other->ahash, &m->ahash);
        if (_drop(other) == m) m = other;  // m was the pool's last and moved
      } else {
        hlist_add_head(_address_chain(addr), &m->ahash);
      }
      _fill(m, instance, max_apdu, addr, now);
      _to_head(m);
      break;
    }
    case rec_kind::local:
      if (_on_vbus(addr)) return 0;
      LOG_WARN(app_log_level, "binding conflict to local device instance(%d) from %s", static_cast<int>(instance),
               _addr_text(addr));
      return -1;
    case rec_kind::pending: {
      auto *p = static_cast<addr_pending_t *>(rec);
      Map_Cache_t *m = other;
      if (m == nullptr) {
        if ((m = _new_map()) == nullptr) {
          LOG_ERROR(app_log_level, "create Map_Cache_t failed");
          return -ENOMEM;
        }
        _fill(m, instance, max_apdu, addr, now);
        hlist_add_head(_address_chain(addr), &m->ahash);
      } else {
        _warn_override(m->instance(), &m->addr, instance, addr);
        hlist_remove(&m->ihash);
        _fill(m, instance, max_apdu, addr, now);
        --s.count;  // two records become one
      }
      hlist_replace(&p->ihash, &m->ihash);
      list_remove(&p->lru);
      delete p;
      _to_head(m);
      break;
    }
  }
  _trim();
  return 0;
}

int address_local_add(uint8_t vbus_mac, uint32_t instance) noexcept {
  if (instance > OBJECT_INSTANCE_MAX) {
    LOG_ERROR(app_log_level, "invalid instance(%u)", instance);
    return -EINVAL;
  }
  if (instance == OBJECT_INSTANCE_MAX && vbus_mac != 0) {
    LOG_ERROR(app_log_level, "4194303 instance is only allowed for MAC 0");
    return -EINVAL;
  }
  mutex_guard g(&s.lock);
  addr_node_t *rec = _find_instance(instance);
  if (rec != nullptr && rec->kind() == rec_kind::local) {
    LOG_ERROR(app_log_level, "local instance(%d) is there already", static_cast<int>(instance));
    return -1;
  }
  auto *l = new (std::nothrow) addr_local_t{};
  if (l == nullptr) {
    LOG_ERROR(app_log_level, "not enough memory");
    return -ENOMEM;
  }
  if (rec != nullptr) {
    if (rec->kind() == rec_kind::binding) {
      const auto *m = static_cast<const Map_Cache_t *>(rec);
      LOG_WARN(app_log_level, "binding instance(%d) : %s override by local vbus_mac(%d)", static_cast<int>(instance),
               _addr_text(&m->addr), vbus_mac);
    }
    (void)_drop(static_cast<addr_lru_t *>(rec));
  }
  l->set(rec_kind::local, instance, vbus_mac);
  hlist_add_head(_instance_chain(instance), &l->ihash);
  return 0;
}

int address_local_del(uint32_t instance) noexcept {
  mutex_guard g(&s.lock);
  addr_node_t *rec = _find_instance(instance & OBJECT_INSTANCE_MAX);
  if (rec == nullptr || instance > OBJECT_INSTANCE_MAX) {
    LOG_ERROR(app_log_level, "no instance(%d) found", static_cast<int>(instance));
    return -1;
  }
  if (rec->kind() != rec_kind::local) {
    LOG_ERROR(app_log_level, "instance(%d) type(%d) is not local", static_cast<int>(instance),
              static_cast<int>(rec->kind()));
    return -1;
  }
  hlist_remove(&rec->ihash);
  delete static_cast<addr_local_t *>(rec);
  return 0;
}

int query_address_from_device(uint8_t caller, uint32_t instance, uint16_t *max_apdu,
                              bacnet_address_t *addr) noexcept {
  if (instance > OBJECT_INSTANCE_MAX) {
    LOG_WARN(app_log_level, "invalid instance(%u)", instance);
    return 0;
  }
  const bool peek = caller == ADDRESS_CALLER_PEEK;
  const uint32_t now = _now();
  whois_t whois;
  int result = 0;
  {
    mutex_guard g(&s.lock);
    addr_node_t *rec = _find_instance(instance);
    if (rec != nullptr && rec->kind() == rec_kind::binding &&
        _on_vbus(&static_cast<Map_Cache_t *>(rec)->addr)) {
      (void)_drop(static_cast<addr_lru_t *>(rec));
      rec = nullptr;
    }
    if (rec == nullptr) {
      if (peek) return 0;
      auto *p = new (std::nothrow) addr_pending_t{};
      if (p == nullptr) {
        LOG_ERROR(app_log_level, "not enough memory");
        return 0;
      }
      p->set(rec_kind::pending, instance, 0);
      p->last_whois = now;
      hlist_add_head(_instance_chain(instance), &p->ihash);
      list_push_head(&s.recency, &p->lru);
      ++s.count;
      _whois_global(&whois, instance);
      _trim();
    } else {
      switch (rec->kind()) {
        case rec_kind::local: {
          const uint8_t mac = rec->high();
          if (caller == mac) {
            LOG_ERROR(app_log_level, "device instance(%d) queried by self", static_cast<int>(instance));
            return 0;
          }
          if (max_apdu != nullptr) *max_apdu = max_apdu_largest;
          if (addr != nullptr) *addr = {caller == 0 ? vbus_net_num() : BACNET_NET_LOCAL, 1, {mac}};
          return ADDRESS_LOCAL_DEVICE;
        }
        case rec_kind::binding: {
          auto *m = static_cast<Map_Cache_t *>(rec);
          if (max_apdu != nullptr) *max_apdu = m->max_apdu;
          if (addr != nullptr) *addr = m->addr;
          const uint32_t age = now - m->learned;
          const bool expired = age >= s.ttl;
          result = expired ? -static_cast<int>(age > INT32_MAX ? INT32_MAX : age) : static_cast<int>(s.ttl - age);
          if (peek) return result;
          if (expired && now - m->requeried >= k_requery_gap) {
            if (m->requeries() >= k_requery_max) {
              auto *p = new (std::nothrow) addr_pending_t{};
              if (p != nullptr) {
                LOG_WARN(app_log_level, "instance(%u) binding timeout", instance);
                p->set(rec_kind::pending, instance, 0);
                p->last_whois = now;
                hlist_replace(&m->ihash, &p->ihash);
                list_remove(&m->lru);
                list_push_head(&s.recency, &p->lru);
                hlist_remove(&m->ahash);
                (void)_release_map(m);
                _whois_global(&whois, instance);
                break;
              }
              LOG_ERROR(app_log_level, "not enough memory");
            } else {
              m->requeried = now;
              m->set_requeries(static_cast<uint8_t>(m->requeries() + 1));
              whois = {true, m->addr, -1, -1};
            }
          }
          _to_head(m);
          break;
        }
        case rec_kind::pending: {
          if (peek) return 0;
          auto *p = static_cast<addr_pending_t *>(rec);
          _to_head(p);
          const uint32_t step = p->high();
          const uint32_t wait = step * 3 / 2 + 6;
          const uint32_t elapsed = now - p->last_whois;
          if (elapsed < wait) return 0;
          const int next =
              (static_cast<int>(adaptive_interval(wait, elapsed, 6, 300, (step * 3 / 2 + 9) / 4)) * 4 - 19) / 6;
          p->set(rec_kind::pending, instance, static_cast<uint8_t>(next < 0 ? 0 : next > 255 ? 255 : next));
          p->last_whois = now;
          _whois_global(&whois, instance);
          break;
        }
      }
    }
  }
  _whois_send(whois);
  return result;
}

namespace {

// One BACnetAddressBinding: the device's identifier, its network, its MAC.
int _encode_binding(std::span<uint8_t> out, const Map_Cache_t *m) noexcept {
  const int a = encode_application_object_id(out, object_id(OBJECT_DEVICE, m->instance()));
  if (a < 0) return a;
  const int b = encode_application_unsigned(out.subspan(static_cast<size_t>(a)), m->addr.net);
  if (b < 0) return b;
  const int c = encode_application_octet_string(out.subspan(static_cast<size_t>(a + b)),
                                                {m->addr.mac, m->addr.mac_len});
  return c < 0 ? c : a + b + c;
}

int _binding_item(std::span<uint8_t> out, uint32_t i, void *) noexcept {
  return _encode_binding(out, page_pool_at(&s.pool, i));
}

}  // namespace

int read_address_binding(property_access_t *a, read_range_t *range) noexcept {
  if (a == nullptr) {
    LOG_ERROR(app_log_level, "invalid argument");
    return PROP_ABORT;
  }
  if (a->array_index != ARRAY_INDEX_NONE)
    return prop_error(a, error_class::property, error_code::property_is_not_an_array);
  mutex_guard g(&s.lock);
  if (range != nullptr)
    return prop_read_by_position(a, range, page_pool_count(&s.pool), k_binding_item_max, _binding_item, nullptr,
                                 "read_address_binding_RR", app_log_level);
  const std::span<uint8_t> out = prop_room(a);
  size_t len = 0;
  for (uint32_t i = 0; i < s.pool.used; ++i) {
    const int n = _encode_binding(out.subspan(len), page_pool_at(&s.pool, i));
    if (n < 0) {
      LOG_WARN(app_log_level, "no spacing for encoding");
      return prop_abort(a, abort_reason::segmentation_not_supported);
    }
    len += static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}

int bacapp_print_address(char *text, size_t room, const bacnet_address_t *a) noexcept {
  if (text == nullptr || a == nullptr || room == 0) {
    LOG_ERROR(app_log_level, "null argument");
    return -EINVAL;
  }
  const unsigned n = a->mac_len < BACNET_MAC_MAX ? a->mac_len : BACNET_MAC_MAX;
  char hex[2 * BACNET_MAC_MAX + 1];
  (void)hex_encode(hex, a->mac, n);
  const int len = snprintf(text, room, "net(%u) mac(0x:%s)", a->net, hex);
  return len < static_cast<int>(room) ? len : static_cast<int>(room) - 1;
}

void address_get_stats(address_stats_t *out) noexcept {
  mutex_guard g(&s.lock);
  *out = {s.count, page_pool_count(&s.pool), page_pool_pages(&s.pool)};
}
