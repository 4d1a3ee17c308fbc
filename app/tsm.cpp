// Transaction state machine: delegates, the route query before the first
// send, invoke ids per (layer, peer), timeouts and identical re-sends, the
// grace period of sent ids, and the matching of replies.
#include "app/tsm.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "app/address.h"
#include "app/apdu_send.h"
#include "app/app_layer.h"
#include "network/network_log.h"
#include "network/route.h"
#include "platform/conf.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/tw.h"
#include "platform/util.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

constexpr uint32_t PEER_CHAINS = 512;      // top 9 bits of the hash
constexpr uint32_t INVOKER_CHAINS = 1024;  // top 10 bits
constexpr uint32_t ROUTE_RECHECKS = 10;
constexpr uint32_t ROUTE_RECHECK_MS = 2000;
constexpr uint32_t IDS = 256;

// Mode of a delegate's pending record (flags bits 0-1).
enum class pending_mode : uint8_t { early_report = 0, none = 1, route_query = 2, invoker = 3 };
constexpr uint8_t F_MODE = 0x03;
constexpr uint8_t F_DESTROYED = 0x04;
constexpr uint8_t F_CALLBACK = 0x08;
constexpr uint8_t F_SILENT = 0x10;

}  // namespace

struct tsm_peer_t;
struct tsm_invoker_t;

struct tsm_delegate_t {
  tsm_callback_t callback = nullptr;
  void *user = nullptr;
  void *pending = nullptr;  // by mode; none when the transaction holds nothing
  uint8_t *copy = nullptr;  // the client's request, or none: encoded on demand
  app_layer_t *layer = nullptr;
  list_link_t link;         // every live delegate, for tsm_exit
  uint32_t apdu_len = 0;    // of the copy, or of the first encoding
  uint8_t priority = 0;
  uint8_t flags = uint8_t(pending_mode::none);
  uint8_t service_choice = 0;
  uint8_t path_class = 0;
};

namespace {

// A refusal found at request time, reported from the default loop.
struct tsm_early_report_t {
  el_task_t task;  // first: the record is found from its task
  tsm_delegate_t *delegate;
  int status;
};

// The route check before the first send: a deferred task, then the re-check timer.
struct tsm_route_query_t {
  tw_timer_t timer;  // first: also the task (tw_timer_as_task)
  tsm_delegate_t *delegate;  // none once the client released it
  bacnet_address_t dst;
  uint8_t index;
  uint8_t rechecks;
};

}  // namespace

struct tsm_peer_t {
  hlist_node_t node;
  uint32_t used[IDS / 32];  // bit b of word w: id 32w + b in use
  bacnet_address_t addr;
  uint8_t index;
  uint8_t cursor;  // next id to try
  uint32_t free_ids;
};

struct tsm_invoker_t {
  hlist_node_t node;
  tw_timer_t timer;  // timeout while running, reclaim while reserved
  tsm_delegate_t *delegate;  // none while only reserved
  tsm_peer_t *peer;
  uint16_t last_send;  // wheel milliseconds modulo 65536
  uint8_t id;
  uint8_t outstanding;  // sends not yet answered
};

namespace {

struct tsm_cfg_t {
  int apdu_timeout;
  int apdu_retries;
  int max_peer;
  int max_invoker;
  int max_buf_size;
};

void _invoker_limits(const void *rec, conf_limits_t *lim) {
  const auto *c = static_cast<const tsm_cfg_t *>(rec);
  lim->def = 2.0 * c->max_peer;
  lim->min = c->max_peer;
}

constexpr conf_msgs_t k_invoker_msgs = {
    .missing = "no %s defined, use %u",
    .too_small = "too small %s(%d), use %u",
};

constexpr conf_key_t k_keys[] = {
    {.key = "apdu_timeout", .lim = {6000, 2000, 60000}, .field = offsetof(tsm_cfg_t, apdu_timeout)},
    {.key = "apdu_retries", .lim = {3, 0, 10}, .field = offsetof(tsm_cfg_t, apdu_retries)},
    {.key = "tsm_max_peer", .lim = {1024, 64, 2048}, .field = offsetof(tsm_cfg_t, max_peer)},
    {.key = "tsm_max_invoker", .lim = {2048, 64, 4096}, .field = offsetof(tsm_cfg_t, max_invoker),
     .adjust = _invoker_limits, .msgs = &k_invoker_msgs},
    {.key = "tsm_max_buf_size", .lim = {262144, 14760, 4194304}, .field = offsetof(tsm_cfg_t, max_buf_size)},
};

struct tsm_state_t {
  pthread_mutex_t mutex;
  uint32_t peers;
  uint32_t invokers;
  uint32_t buf_bytes;
  uint32_t delegates;
  uint32_t max_peer = 1024;
  uint32_t max_invoker = 2048;
  uint32_t max_buf_size = 262144;
  uint32_t apdu_timeout = 6000;
  uint32_t apdu_retries = 3;
  uint32_t grace_ms = 20000;
  bool initialised;
  list_link_t live;  // delegates
  hlist_head_t peer_hash[PEER_CHAINS];
  hlist_head_t invoker_hash[INVOKER_CHAINS];
};
tsm_state_t g;

class locked {
 public:
  locked() noexcept { pthread_mutex_lock(&g.mutex); }
  ~locked() { pthread_mutex_unlock(&g.mutex); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

void _set_grace() noexcept {
  const uint32_t t = g.apdu_timeout;
  g.grace_ms = t <= 10000 ? 20000 : t < 30000 ? 2 * t : 60000;
  route_set_protect_time(g.grace_ms);
}

// ---- hashes: rotate-and-add over the significant address octets --------------------

uint32_t _fold(uint8_t index, const bacnet_address_t *a) noexcept {
  uint32_t h = a->net;
  h = (h << 5 | h >> 27) + a->mac_len;
  const unsigned n = a->mac_len < BACNET_MAC_MAX ? a->mac_len : BACNET_MAC_MAX;
  for (unsigned i = 0; i < n; ++i) h = (h << 5 | h >> 27) + a->mac[i];
  return h + index;
}
hlist_head_t *_peer_chain(uint8_t index, const bacnet_address_t *a) noexcept {
  return &g.peer_hash[(_fold(index, a) * 0x61C88647u) >> 23];
}
hlist_head_t *_invoker_chain(uint8_t index, const bacnet_address_t *a, uint8_t id) noexcept {
  return &g.invoker_hash[((_fold(index, a) + id) * 0x61C88647u) >> 22];
}

tsm_peer_t *_peer_find(uint8_t index, const bacnet_address_t *a) noexcept {
  for (tsm_peer_t *p : hlist_range<&tsm_peer_t::node>(_peer_chain(index, a)))
    if (p->index == index && bacnet_address_equal(&p->addr, a)) return p;
  return nullptr;
}

tsm_invoker_t *_invoker_find(uint8_t index, const bacnet_address_t *a, uint8_t id) noexcept {
  for (tsm_invoker_t *v : hlist_range<&tsm_invoker_t::node>(_invoker_chain(index, a, id)))
    if (v->id == id && v->peer->index == index && bacnet_address_equal(&v->peer->addr, a)) return v;
  return nullptr;
}

const char *_addr_text(const bacnet_address_t *a, char (&t)[40]) noexcept {
  if (bacapp_print_address(t, sizeof t, a) < 0) t[0] = 0;
  return t;
}

uint16_t _now_ms() noexcept { return uint16_t(tw_get_millisecond(tw_default())); }

// ---- invoke ids ------------------------------------------------------------------

// Highest set bit of m at or below bit `top` (31: all); -1 when none.
int _highest(uint32_t m, unsigned top) noexcept {
  if (top < 31) m &= (2u << top) - 1;
  return m ? 31 - __builtin_clz(m) : -1;
}

// Downward from the cursor, wrapping from 0 to 255: the cursor's word up to
// the cursor, the lower words, words 7 down, then the cursor's word in full.
int tsm_get_free_invokeID(tsm_peer_t *p) noexcept {
  const unsigned w0 = p->cursor / 32;
  int id = -1;
  for (unsigned step = 0; step < 9 && id < 0; ++step) {
    const unsigned w = step == 0 ? w0 : step == 8 ? w0 : (w0 + 8 - step) % 8;
    const int b = _highest(~p->used[w], step == 0 ? p->cursor % 32 : 31);
    if (b >= 0) id = int(w * 32 + unsigned(b));
  }
  if (id < 0) {
    LOG_ERROR(k_log_level, "free bit not found");
    p->free_ids = 0;
    return -1;
  }
  p->used[id / 32] |= 1u << (id % 32);
  --p->free_ids;
  p->cursor = uint8_t(id - 1);
  return id;
}

void _peer_release_id(tsm_peer_t *p, uint8_t id) noexcept {
  p->used[id / 32] &= ~(1u << (id % 32));
  if (++p->free_ids < IDS) return;
  hlist_remove(&p->node);
  --g.peers;
  delete p;
}

void _invoker_free(tsm_invoker_t *v) noexcept {
  (void)tw_timer_unregister(tw_default(), &v->timer);
  hlist_remove(&v->node);
  _peer_release_id(v->peer, v->id);
  --g.invokers;
  delete v;
}

tsm_invoker_t *tsm_alloc_invokeID(uint8_t index, const bacnet_address_t *dst) noexcept {
  if (dst->net == BACNET_NET_GLOBAL_BCAST || dst->mac_len == 0) {
    LOG_ERROR(k_log_level, "invalid argument");
    return nullptr;
  }
  if (g.invokers >= g.max_invoker) {
    LOG_WARN(k_log_level, "too many invokers");
    return nullptr;
  }
  tsm_peer_t *p = _peer_find(index, dst);
  if (!p) {
    if (g.peers >= g.max_peer) {
      LOG_WARN(k_log_level, "too many tsm peers");
      return nullptr;
    }
    p = new (std::nothrow) tsm_peer_t{};
    if (!p) {
      LOG_ERROR(k_log_level, "malloc tsm_peer failed");
      return nullptr;
    }
    p->addr = *dst;
    p->index = index;
    uint8_t r = 0;
    (void)get_random(&r, 1);
    p->cursor = r;
    p->free_ids = IDS;
    hlist_add_head(_peer_chain(index, dst), &p->node);
    ++g.peers;
  }
  const int id = p->free_ids ? tsm_get_free_invokeID(p) : -1;
  if (id < 0) {
    char t[40];
    LOG_WARN(k_log_level, "no free invokeID slot for %s", _addr_text(dst, t));
    return nullptr;
  }
  auto *v = new (std::nothrow) tsm_invoker_t{};
  if (!v) {
    LOG_ERROR(k_log_level, "malloc invoker info failed");
    _peer_release_id(p, uint8_t(id));
    return nullptr;
  }
  v->peer = p;
  v->id = uint8_t(id);
  hlist_add_head(_invoker_chain(index, dst, v->id), &v->node);
  ++g.invokers;
  return v;
}

// ---- delegates -------------------------------------------------------------------

pending_mode _mode(const tsm_delegate_t *d) noexcept { return pending_mode(d->flags & F_MODE); }
void _set_pending(tsm_delegate_t *d, pending_mode m, void *rec) noexcept {
  d->flags = uint8_t((d->flags & ~F_MODE) | uint8_t(m));
  d->pending = rec;
}

void tsm_invoker_reclaim_timer(tw_timer_t *t) noexcept;

// Releases what the transaction holds: the copy, a queued early report or
// route query, and the invoker (freed, or reserved for the rest of the grace
// period while a send may still be answered). Under the mutex.
void tsm_free_invokeID_gracefully(tsm_delegate_t *d) noexcept {
  if (d->copy) {
    g.buf_bytes -= d->apdu_len;
    delete[] d->copy;
    d->copy = nullptr;
  }
  void *rec = d->pending;
  const pending_mode mode = _mode(d);
  _set_pending(d, pending_mode::none, nullptr);
  if (!rec) return;
  switch (mode) {
    case pending_mode::early_report: {
      auto *e = static_cast<tsm_early_report_t *>(rec);
      (void)el_undefer_task(el_default(), &e->task);
      delete e;
      return;
    }
    case pending_mode::route_query: {
      auto *q = static_cast<tsm_route_query_t *>(rec);
      (void)tw_timer_unregister(tw_default(), &q->timer);
      delete q;
      return;
    }
    case pending_mode::invoker: {
      auto *v = static_cast<tsm_invoker_t *>(rec);
      const uint16_t since = uint16_t(_now_ms() - v->last_send);
      if (v->outstanding == 0 || since >= g.grace_ms) {
        _invoker_free(v);
        return;
      }
      v->delegate = nullptr;
      const int rc = tw_timer_register(tw_default(), &v->timer, g.grace_ms - since, tsm_invoker_reclaim_timer);
      if (rc < 0) {
        LOG_ERROR(k_log_level, "mod timer failed(%d)", rc);
        _invoker_free(v);
      }
      return;
    }
    case pending_mode::none:
      return;
  }
}

// Calls the client with the mutex released. True when the client destroyed
// the delegate inside the call (it is freed here then).
bool _call(tsm_delegate_t *d, buf_t *buf, int status) noexcept {
  d->flags |= F_CALLBACK;
  pthread_mutex_unlock(&g.mutex);
  d->callback(d, buf, status);
  pthread_mutex_lock(&g.mutex);
  d->flags &= uint8_t(~F_CALLBACK);
  if (!(d->flags & F_DESTROYED)) return false;
  delete d;
  return true;
}

// The final report: the transaction is released, then the client hears.
void _finish(tsm_delegate_t *d, buf_t *buf, int status) noexcept {
  tsm_free_invokeID_gracefully(d);
  (void)_call(d, buf, status);
}

// Builds the request into b (from the copy or by the client). 0, 1 when the
// client destroyed the delegate meanwhile, or -EBADMSG (logged) for a bad encoding.
int _build(tsm_delegate_t *d, buf_t *b, bool first) noexcept {
  (void)buf_init(b, TSM_ENCODE_ROOM);
  if (d->copy) {
    memcpy(b->data, d->copy, d->apdu_len);
    b->length = d->apdu_len;
  } else if (_call(d, b, TSM_ENCODE)) {
    return 1;
  }
  if (d->flags & F_DESTROYED) return 1;
  if (b->length > uint32_t(b->limit - b->data)) b->length = uint32_t(b->limit - b->data) + 1;
  if (first) {
    if (b->length < 4) {
      LOG_ERROR(k_log_level, "apdu len(%u) too short", b->length);
      return -EBADMSG;
    }
    if (b->data[0] != 0) {
      LOG_ERROR(k_log_level, "not a confirmed request pdu");
      return -EBADMSG;
    }
    if (!d->copy) d->apdu_len = b->length;
    d->service_choice = b->data[3];
    return 0;
  }
  if (b->length != d->apdu_len) {
    LOG_ERROR(k_log_level, "apdu len is changed from %u to %u", d->apdu_len, b->length);
    return -EBADMSG;
  }
  if (b->data[0] != 0) {
    LOG_ERROR(k_log_level, "not a confirmed request pdu");
    return -EBADMSG;
  }
  if (b->data[3] != d->service_choice) {
    LOG_ERROR(k_log_level, "service choice is changed from %u to %u", d->service_choice, b->data[3]);
    return -EBADMSG;
  }
  return 0;
}

uint8_t _class_code(uint8_t cls) noexcept { return cls == 0 ? 2 : cls == 1 ? 3 : 5; }

// The request built and its max-APDU octet set from the path class; false
// when the transaction ended meanwhile (destroyed, or a bad encoding reported).
bool _prepare(tsm_delegate_t *d, buf_t *b, bool first) noexcept {
  const int rc = _build(d, b, first);
  if (rc == 1) return false;
  if (rc < 0) {
    _finish(d, nullptr, rc);
    return false;
  }
  b->data[1] = _class_code(d->path_class);
  if (d->copy) d->copy[1] = b->data[1];
  return true;
}

void tsm_apdu_timeout(tw_timer_t *t) noexcept;

// One send of the invoker's request; arms its timeout. 0 or the error. The
// refusals are errnos, never -1, which the client would read as an invalid
// destination network.
int tsm_send_apdu(tsm_invoker_t *v, buf_t *b, uint8_t priority) noexcept {
  tsm_delegate_t *d = v->delegate;
  if (b->length < 4 || b->length > max_apdu_largest) {
    LOG_ERROR(k_log_level, "invalid apdu data len(%u)", b->length);
    return -EMSGSIZE;
  }
  if (list_linked(&v->timer.link)) {
    LOG_ERROR(k_log_level, "apdu re-send before timeout");
    return -EALREADY;
  }
  b->data[2] = v->id;
  const bool silent = d->flags & F_SILENT;
  const int saved = network_get_log_level();
  if (silent) network_set_log_level(0);
  const int rc = apdu_send(d->layer, &v->peer->addr, b, priority, true);
  if (silent) network_set_log_level(saved);
  if (rc < 0) {
    if (!silent) LOG_WARN(k_log_level, "apdu send failed");
    return rc;
  }
  ++v->outstanding;
  v->last_send = _now_ms();
  const int tr = tw_timer_register(tw_default(), &v->timer, g.apdu_timeout, tsm_apdu_timeout);
  if (tr < 0) {
    LOG_ERROR(k_log_level, "register timer failed");
    return tr;
  }
  return 0;
}

void tsm_apdu_timeout(tw_timer_t *t) noexcept {
  locked l;
  tsm_invoker_t *v = container_of(t, &tsm_invoker_t::timer);
  tsm_delegate_t *d = v->delegate;
  if (!d) return;  // reserved only: not this handler's
  if (v->outstanding > g.apdu_retries) {
    _finish(d, nullptr, -ETIMEDOUT);
    return;
  }
  buf_space_t<TSM_ENCODE_ROOM> space;
  if (!_prepare(d, &space.buf, false)) return;
  const int sr = tsm_send_apdu(v, &space.buf, d->priority);
  if (sr < 0) _finish(d, nullptr, sr);
}

void tsm_invoker_reclaim_timer(tw_timer_t *t) noexcept {
  locked l;
  tsm_invoker_t *v = container_of(t, &tsm_invoker_t::timer);
  if (!v->delegate) _invoker_free(v);
}

void tsm_route_recheck(tw_timer_t *t) noexcept;

// The route check, then the first encoding and send.
void tsm_route_query(tsm_route_query_t *q) noexcept {
  locked l;
  tsm_delegate_t *d = q->delegate;
  if (!d) {
    delete q;
    return;
  }
  const network_summary_t s = network_get_summary(q->dst.net);
  int status = 0;
  if (s == NETWORK_SUMMARY_INVALID) {
    status = TSM_ENCODE;
  } else if (s == 0) {
    if (q->rechecks++ < ROUTE_RECHECKS) {
      const int rc = tw_timer_register(tw_default(), &q->timer, ROUTE_RECHECK_MS, tsm_route_recheck);
      if (rc >= 0) return;
      LOG_ERROR(k_log_level, "register timer failed");
      status = rc;
    } else {
      status = -ENETUNREACH;
    }
  } else if (s & NETWORK_SUMMARY_BUSY) {
    status = -EBUSY;
  }
  const bacnet_address_t dst = q->dst;
  const uint8_t index = q->index;
  _set_pending(d, pending_mode::none, nullptr);
  delete q;
  if (status != 0) {
    _finish(d, nullptr, status);
    return;
  }
  d->path_class = network_summary_reply_class(s);
  buf_space_t<TSM_ENCODE_ROOM> space;
  if (!_prepare(d, &space.buf, true)) return;
  tsm_invoker_t *v = tsm_alloc_invokeID(index, &dst);
  if (!v) {
    LOG_WARN(k_log_level, "alloc invokeID failed");
    _finish(d, nullptr, -EBUSY);
    return;
  }
  v->delegate = d;
  _set_pending(d, pending_mode::invoker, v);
  const int sr = tsm_send_apdu(v, &space.buf, d->priority);
  if (sr < 0) _finish(d, nullptr, sr);
}

void tsm_route_recheck(tw_timer_t *t) noexcept { tsm_route_query(container_of(t, &tsm_route_query_t::timer)); }

void _route_task(el_task_t *task) noexcept {
  tsm_route_query(container_of(reinterpret_cast<tw_timer_t *>(task), &tsm_route_query_t::timer));
}

void _early_report(el_task_t *task) noexcept {
  locked l;
  auto *e = container_of(task, &tsm_early_report_t::task);
  tsm_delegate_t *d = e->delegate;
  const int status = e->status;
  if (d) _set_pending(d, pending_mode::none, nullptr);
  delete e;
  if (d) _finish(d, nullptr, status);
}

}  // namespace

// ---- interface ---------------------------------------------------------------------

int tsm_init(json_item_t *conf) noexcept {
  if (!conf || !json_is_object(conf)) return conf_read(conf, k_keys, nullptr, __func__, k_log_level);
  if (g.initialised) return 0;
  tsm_cfg_t c{};
  if (conf_read(conf, k_keys, &c, __func__, k_log_level) < 0) return -1;
  const int rc = pthread_mutex_init(&g.mutex, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "mutex init failed(%d)", rc);
    return -1;
  }
  g.apdu_timeout = uint32_t(c.apdu_timeout);
  g.apdu_retries = uint32_t(c.apdu_retries);
  g.max_peer = uint32_t(c.max_peer);
  g.max_invoker = uint32_t(c.max_invoker);
  g.max_buf_size = uint32_t(c.max_buf_size);
  g.peers = g.invokers = g.buf_bytes = g.delegates = 0;
  for (auto &h : g.peer_hash) h.first = nullptr;
  for (auto &h : g.invoker_hash) h.first = nullptr;
  _set_grace();
  g.initialised = true;
  return 0;
}

void tsm_exit() noexcept {
  if (!g.initialised) return;
  {
    locked l;
    for (tsm_delegate_t *d : list_range<&tsm_delegate_t::link>(&g.live)) {
      tsm_free_invokeID_gracefully(d);
      list_remove(&d->link);
    }
    for (auto &h : g.invoker_hash)
      for (tsm_invoker_t *v : hlist_range<&tsm_invoker_t::node>(&h)) _invoker_free(v);
  }
  pthread_mutex_destroy(&g.mutex);
  g.initialised = false;
  g.peers = g.invokers = g.buf_bytes = g.delegates = 0;
}

tsm_delegate_t *tsm_address_request(app_layer_t *layer, const bacnet_address_t *dst, const buf_t *request,
                                    uint8_t priority, tsm_callback_t callback, void *user) noexcept {
  if (!layer || !dst || !callback || !g.initialised) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  if (priority > 3) {
    LOG_ERROR(k_log_level, "invalid prio(%d)", priority);
    return nullptr;
  }
  if (dst->net == BACNET_NET_GLOBAL_BCAST || dst->mac_len == 0) {
    LOG_ERROR(k_log_level, "broadcast address is not allowed");
    return nullptr;
  }
  if (dst->net == BACNET_NET_LOCAL && layer == &default_app_layer && network_get_port_count() >= 2) {
    LOG_ERROR(k_log_level, "invalid dnet 0");
    return nullptr;
  }
  if (request) {
    if (!request->data || request->length < 4 || request->length > max_apdu_largest) {
      LOG_ERROR(k_log_level, "invalid apdu data len(%u)", request->data ? request->length : 0);
      return nullptr;
    }
    if (request->data[0] != 0) {
      LOG_ERROR(k_log_level, "not a confirmed request pdu");
      return nullptr;
    }
  }
  auto *d = new (std::nothrow) tsm_delegate_t{};
  if (!d) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  d->callback = callback;
  d->user = user;
  d->layer = layer;
  d->priority = priority;
  locked l;
  void *rec = nullptr;
  if (request && g.buf_bytes >= g.max_buf_size) {
    LOG_WARN(k_log_level, "too many apdu");
    auto *e = new (std::nothrow) tsm_early_report_t{};
    if (!e) {
      LOG_ERROR(k_log_level, "not enough memory");
      delete d;
      return nullptr;
    }
    e->delegate = d;
    e->status = -EBUSY;
    _set_pending(d, pending_mode::early_report, e);
    rec = e;
    (void)el_defer_task(el_default(), &e->task, _early_report);
  } else {
    if (request) {
      d->copy = new (std::nothrow) uint8_t[request->length];
      if (!d->copy) {
        LOG_ERROR(k_log_level, "copy apdu failed");
        delete d;
        return nullptr;
      }
      memcpy(d->copy, request->data, request->length);
      d->apdu_len = request->length;
    }
    auto *q = new (std::nothrow) tsm_route_query_t{};
    if (!q) {
      LOG_ERROR(k_log_level, "not enough memory");
      delete[] d->copy;
      delete d;
      return nullptr;
    }
    if (d->copy) g.buf_bytes += d->apdu_len;
    q->delegate = d;
    q->dst = *dst;
    q->index = layer->index;
    _set_pending(d, pending_mode::route_query, q);
    rec = q;
    (void)el_defer_task(el_default(), tw_timer_as_task(&q->timer), _route_task);
  }
  (void)rec;
  list_push_tail(&g.live, &d->link);
  ++g.delegates;
  return d;
}

void tsm_delegate_destroy(tsm_delegate_t *d) noexcept {
  if (!d) {
    LOG_ERROR(k_log_level, "null delegate");
    return;
  }
  if (!g.initialised) {  // the state machine ended first: nothing is held
    if (!(d->flags & F_CALLBACK)) delete d;
    else d->flags |= F_DESTROYED;
    return;
  }
  locked l;
  if (d->flags & F_DESTROYED) return;
  tsm_free_invokeID_gracefully(d);
  list_remove(&d->link);
  --g.delegates;
  d->flags |= F_DESTROYED;
  if (!(d->flags & F_CALLBACK)) delete d;
}

void *tsm_delegate_getData(const tsm_delegate_t *d) noexcept {
  if (!d) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  return d->user;
}

int tsm_delegate_setData(tsm_delegate_t *d, void *data) noexcept {
  if (!d) return -EINVAL;
  d->user = data;
  return 0;
}

void tsm_delegate_setNetworkSilent(tsm_delegate_t *d, bool silent) noexcept {
  if (!d) return;
  if (silent) d->flags |= F_SILENT;
  else d->flags &= uint8_t(~F_SILENT);
}

void tsm_apdu_handler(uint8_t index, const bacnet_address_t *src, buf_t *apdu, pdu_type type) noexcept {
  if (!src || !apdu || !apdu->data) return;
  const uint32_t len = apdu->length;
  switch (type) {
    case pdu_type::complex_ack:
    case pdu_type::error:
      if (len < 3) {
        LOG_WARN(k_log_level, "pdu type(%d) too short(%d)", int(type), int(len));
        return;
      }
      break;
    case pdu_type::simple_ack:
    case pdu_type::reject:
    case pdu_type::abort:
      if (len != 3) {
        LOG_WARN(k_log_level, "pdu type(%d) invalid len(%d)", int(type), int(len));
        return;
      }
      break;
    default:  // requests, SegmentACK and the types past Abort
      LOG_WARN(k_log_level, "invalid apdu_type(%d)", int(type));
      return;
  }
  const uint8_t id = apdu->data[1];
  buf_t reply{apdu->data + 2, apdu->limit, len - 2};
  // An Abort answers our request only when a server sent it.
  const bool client_abort = type == pdu_type::abort && !(apdu->data[0] & 0x01);
  // Locked only when initialised; otherwise nothing can match.
  if (g.initialised) pthread_mutex_lock(&g.mutex);
  scope_exit unlock([] {
    if (g.initialised) pthread_mutex_unlock(&g.mutex);
  });
  tsm_invoker_t *v = client_abort || !g.initialised ? nullptr : _invoker_find(index, src, id);
  if (!v || v->outstanding == 0) {
    char mac[2 * BACNET_MAC_MAX + 1];
    const unsigned n = src->mac_len < BACNET_MAC_MAX ? src->mac_len : BACNET_MAC_MAX;
    for (unsigned i = 0; i < n; ++i) snprintf(mac + 2 * i, 3, "%02X", src->mac[i]);
    mac[2 * n] = 0;
    LOG_WARN(k_log_level, "unmatched reply pdu type(%d) len(%u) invokeID(%d) from net(%d):mac(0X:%s)", int(type),
             reply.length, id, src->net, mac);
    return;
  }
  --v->outstanding;
  tsm_delegate_t *d = v->delegate;
  if (!d) {
    if (v->outstanding == 0) _invoker_free(v);
    return;
  }
  if (!list_linked(&v->timer.link)) return;
  (void)tw_timer_unregister(tw_default(), &v->timer);
  if (type == pdu_type::simple_ack || type == pdu_type::complex_ack || type == pdu_type::error) {
    if (reply.data[0] != d->service_choice) {
      char t[40];
      LOG_WARN(k_log_level, "request choice(%u) to %s not match reply pdu type(%u) choice(%u)", d->service_choice,
               _addr_text(src, t), unsigned(type), reply.data[0]);
      _finish(d, nullptr, -EPROTO);
      return;
    }
    (void)buf_pull(&reply, 1);
  }
  (void)network_confirm_apdu_reply(src, d->apdu_len);
  _finish(d, &reply, int(type));
}

uint32_t tsm_get_apdu_timeout() noexcept { return g.apdu_timeout; }
uint32_t tsm_get_apdu_retries() noexcept { return g.apdu_retries; }

void tsm_set_apdu_timeout(uint32_t ms) noexcept {
  g.apdu_timeout = ms < 2000 ? 2000 : ms > 60000 ? 60000 : ms;
  _set_grace();
}

void tsm_set_apdu_retries(uint32_t n) noexcept { g.apdu_retries = n > 10 ? 10 : n; }

uint32_t tsm_get_grace_ms() noexcept { return g.grace_ms; }

json_item_t *tsm_get_cfg() noexcept {
  json_item_t *o = json_create_object();
  if (!o) return nullptr;
  json_add_item_to_object_cs(o, "apdu_timeout", json_create_number(g.apdu_timeout));
  json_add_item_to_object_cs(o, "apdu_retries", json_create_number(g.apdu_retries));
  return o;
}

void tsm_get_stats(tsm_stats_t *out) noexcept {
  if (!out) return;
  *out = {g.peers, g.invokers, g.buf_bytes, g.delegates};
}
