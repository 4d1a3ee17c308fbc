// Maximum-APDU discovery: per-network request queues, the dispatch task, the
// Max_APDU_Length_Accepted read and the ConfirmedPrivateTransfer probes.
#include "app/findmax.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/address.h"
#include "app/app_layer.h"
#include "app/enum_text.h"
#include "app/object.h"
#include "app/svc.h"
#include "platform/el.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/tw.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;
constexpr uint32_t GROUP_CHAINS = 256;
constexpr uint16_t WANTED_MIN = 50;
constexpr uint16_t WANTED_MAX = 1476;
constexpr uint32_t MINIMAL_PROBE = 12;
// A probe class rises with every answered probe: at most this many are sent.
constexpr uint8_t CLASS_PROBES_MAX = 3;

enum class fm_step : uint8_t { queued = 0, read_max_apdu = 1, class_probe = 2, minimal_probe = 3 };
// How a device without the wildcard instance refused the read.
enum class fm_answer : uint8_t { none = 0, unknown_object = 1, services_unrecognized = 2, reject_unrecognized = 3 };

}  // namespace

struct findmax_net_t;

struct findmax_req_t {
  list_link_t link;  // in its group's queue; unlinked once finished or cancelled
  findmax_cb_t callback = nullptr;
  void *user = nullptr;
  tsm_delegate_t *tsm = nullptr;
  findmax_net_t *group = nullptr;
  bacnet_address_t dst{};
  uint32_t instance = OBJECT_INSTANCE_MAX;
  uint16_t wanted = 0;
  uint8_t cls = 0;  // probe class; 0: no class probe yet
  fm_answer answer = fm_answer::none;
  fm_step step = fm_step::queued;
  bool in_callback = false;
  bool destroyed = false;
};

struct findmax_net_t {
  hlist_node_t node;
  list_link_t queue;     // newest at the head, served from the tail
  list_link_t dispatch;  // on the dispatch list
  uint16_t net = 0;
};

namespace {

tsm_delegate_t *_real_request(app_layer_t *l, const bacnet_address_t *d, const buf_t *b, uint8_t p, tsm_callback_t cb,
                              void *u) noexcept {
  return tsm_address_request(l, d, b, p, cb, u);
}
network_summary_t _real_summary(int net) noexcept { return network_get_summary(net); }

constexpr findmax_ops_t k_real_ops = {
    .request = _real_request,
    .destroy = tsm_delegate_destroy,
    .set_silent = tsm_delegate_setNetworkSilent,
    .get_data = tsm_delegate_getData,
    .summary = _real_summary,
    .apply_reply_len = route_entry_apply_reply_len,
    .address_add = address_add,
};

struct findmax_state_t {
  pthread_mutex_t mutex;
  bool initialised;
  const findmax_ops_t *ops = &k_real_ops;
  hlist_head_t chains[GROUP_CHAINS];
  list_link_t dispatch;
  el_task_t task;
};
findmax_state_t g;

uint32_t _class_size(unsigned c) noexcept { return c == 0 ? 206 : c == 1 ? 480 : 1476; }

hlist_head_t *_chain(uint16_t net) noexcept { return &g.chains[(net * 0x61C88647u) >> 24]; }

findmax_net_t *_group_find(uint16_t net) noexcept {
  for (findmax_net_t *n : hlist_range<&findmax_net_t::node>(_chain(net)))
    if (n->net == net) return n;
  return nullptr;
}

void findmax_dispatch(el_task_t *) noexcept;

void _queue_dispatch() noexcept { (void)el_defer_task(el_default(), &g.task, findmax_dispatch); }

void _group_free(findmax_net_t *n) noexcept {
  hlist_remove(&n->node);
  list_remove(&n->dispatch);
  delete n;
}

// The request leaves its group; its transaction is destroyed. A group left
// empty is freed; one whose running request went is served again.
void findmax_cancel(findmax_req_t *r) noexcept {
  const bool running = r->step != fm_step::queued;
  list_remove(&r->link);
  if (r->tsm) {
    g.ops->destroy(r->tsm);
    r->tsm = nullptr;
  }
  r->step = fm_step::queued;
  findmax_net_t *n = r->group;
  r->group = nullptr;
  if (!n) return;
  if (list_empty(&n->queue)) {
    _group_free(n);
    return;
  }
  if (running) {
    if (!list_linked(&n->dispatch)) list_push_tail(&g.dispatch, &n->dispatch);
    _queue_dispatch();
  }
}

// The one report of a request: the callback with the mutex released.
void findmax_report(findmax_req_t *r, uint32_t size, int status) noexcept {
  const uint32_t v = status < 0 ? 0 : size < r->wanted ? size : r->wanted;
  r->in_callback = true;
  pthread_mutex_unlock(&g.mutex);
  r->callback(r, v, status);
  pthread_mutex_lock(&g.mutex);
  r->in_callback = false;
  if (list_linked(&r->link)) findmax_cancel(r);
  if (r->destroyed) delete r;
}

// The size the route alone tells, or 0.
uint32_t findmax_path_max_apdu(const findmax_req_t *r, network_summary_t s) noexcept {
  if (r->wanted < 228) return 206;
  if (s == 0) return 0;
  const unsigned reply = network_summary_reply_class(s);
  const bool reply_fresh = s & NETWORK_SUMMARY_REPLY_FRESH;
  if (reply_fresh) {
    if (reply >= 2 && r->wanted < 1497) return 1476;
    if (reply == 1 && r->wanted < 501) return 480;
  }
  if (reply_fresh && (s & NETWORK_SUMMARY_SEND_FRESH) && reply == network_summary_send_class(s))
    return _class_size(reply);
  return 0;
}

void find_read_apdu_reply(tsm_delegate_t *d, buf_t *buf, int status) noexcept;

// A new silent transaction for the request's step; false when none could be
// started (the request has then been reported).
bool _start(findmax_req_t *r, fm_step step) noexcept {
  if (r->tsm) {
    g.ops->destroy(r->tsm);
    r->tsm = nullptr;
  }
  r->step = step;
  r->tsm = g.ops->request(&default_app_layer, &r->dst, nullptr, 0, find_read_apdu_reply, r);
  if (!r->tsm) {
    // Reported all the same: a request that never ends would hold its group
    // and the APDU layer's single discovery for good.
    LOG_WARN(k_log_level, "start transaction failed");
    findmax_report(r, 0, -1);
    return false;
  }
  g.ops->set_silent(r->tsm, true);
  return true;
}

// ---- log lines of the evaluation: the peer, then the detail ----------------------------

// A peer's answers print these: the head and its detail are held back
// together, by the head's site.
bool s_head_shown = true;

void _head(const char *func, bool probe, const findmax_req_t *r) noexcept {
  if (k_log_level < LOG_LVL_WARN) return;
  static log_site_t site;
  s_head_shown = !log_detail::g_limit_on.load(std::memory_order_relaxed) ||
                 log_site_pass(&site, "", func, "%s Net: %d, Mac(0X): %s");
  if (!s_head_shown) return;
  char mac[3 * BACNET_MAC_MAX + 1] = "";
  const unsigned n = r->dst.mac_len < BACNET_MAC_MAX ? r->dst.mac_len : BACNET_MAC_MAX;
  for (unsigned i = 0; i < n; ++i) snprintf(mac + 3 * i, 4, "%02X ", r->dst.mac[i]);
  LOG_PLAIN_AS(func, "%s Net: %d, Mac(0X): %s", probe ? "private transfer to" : "read max_apdu from", r->dst.net,
               mac);
}

void _detail(const char *fmt, const char *a = "", const char *b = "") noexcept {
  if (k_log_level < LOG_LVL_WARN || !s_head_shown) return;
  char line[160];
  snprintf(line, sizeof line, fmt, a, b);
  log_raw(" %s\r\n", line);
}

void _detail_status(const char *fmt, int status) noexcept {
  char t[16];
  snprintf(t, sizeof t, "%d", status);
  _detail(fmt, t);
}

// ---- next steps ------------------------------------------------------------------------

void findmax_next_step(findmax_req_t *r) noexcept {
  const network_summary_t s = g.ops->summary(r->dst.net);
  if (r->cls > 0) {
    // A class probe was lost and the device still answers: the class below holds.
    if (s != NETWORK_SUMMARY_INVALID && (s & NETWORK_SUMMARY_REPLY_FRESH) &&
        network_summary_reply_class(s) == r->cls - 1) {
      (void)g.ops->apply_reply_len(r->dst.net);
      findmax_report(r, _class_size(r->cls - 1u), 0);
    } else {
      findmax_report(r, 0, -EREMCHG);
    }
    return;
  }
  const uint32_t m = s == NETWORK_SUMMARY_INVALID ? 0 : findmax_path_max_apdu(r, s);
  if (m) {
    findmax_report(r, m, 0);
    return;
  }
  (void)_start(r, fm_step::minimal_probe);
}

// A probe reached the device: settled by the route now, or the next class up.
void _probe_answered(findmax_req_t *r) noexcept {
  const network_summary_t s = g.ops->summary(r->dst.net);
  const uint32_t m = s == NETWORK_SUMMARY_INVALID ? 0 : findmax_path_max_apdu(r, s);
  if (m) {
    findmax_report(r, m, 0);
    return;
  }
  const bool fresh = s != NETWORK_SUMMARY_INVALID && (s & NETWORK_SUMMARY_REPLY_FRESH);
  const uint8_t c = fresh ? uint8_t(network_summary_reply_class(s) + 1) : 1;
  if (c <= r->cls || c > CLASS_PROBES_MAX) {
    // The route's reply class does not follow the answers: probing on would not end.
    _head("find_delegate_handler", true, r);
    _detail("reply class not settled");
    findmax_report(r, 0, -EREMCHG);
    return;
  }
  r->cls = c;
  (void)_start(r, fm_step::class_probe);
}

// An answer to the Max_APDU_Length_Accepted read.
void _read_answered(findmax_req_t *r, buf_t *buf, int status) noexcept {
  constexpr const char *fn = "find_read_apdu_reply";
  const std::span<const uint8_t> data(buf->data, buf->length);
  fm_answer kind = fm_answer::none;
  switch (status) {
    case TSM_COMPLEX_ACK: {
      rp_ack_t ack;
      const char *why = nullptr;
      uint32_t v = 0;
      if (rp_ack_decode(data, &ack) < 0)
        why = "decode failed";
      else if (ack.property != PROP_MAX_APDU_LENGTH_ACCEPTED)
        why = "not max_apdu property";
      else if (ack.array_index != ARRAY_INDEX_NONE)
        why = "unexpected array index";
      else if (decode_application_unsigned({ack.value, ack.value_len}, &v) != int(ack.value_len))
        why = "decode max_apdu value fail";
      else if (object_id_type(ack.object_id) != OBJECT_DEVICE)
        why = "not target device object";
      else if (v < WANTED_MIN)
        why = "too small max_apdu";
      if (why) {
        _head(fn, false, r);
        _detail("complex ack: %s", why);
        findmax_report(r, 0, -EPROTO);
        return;
      }
      const uint32_t inst = object_id_instance(ack.object_id);
      (void)g.ops->address_add(inst, v < WANTED_MAX ? v : WANTED_MAX, &r->dst);
      const uint16_t value = uint16_t(v < WANTED_MAX ? v : WANTED_MAX);
      bool same;
      if (r->cls == 0) {
        same = r->instance == OBJECT_INSTANCE_MAX || r->instance == inst;
        if (same) {
          r->instance = inst;
          r->wanted = value;
        }
      } else {
        same = r->answer == fm_answer::none && value == r->wanted && inst == r->instance;
      }
      if (!same) {
        _head(fn, false, r);
        _detail("not match previous");
        findmax_report(r, 0, -EREMCHG);
        return;
      }
      findmax_next_step(r);
      return;
    }
    case TSM_ERROR: {
      uint32_t ec = 0, code = 0;
      if (bacerror_decode_class_code(buf->data, buf->length, &ec, &code) < 0) {
        _head(fn, false, r);
        _detail("decode abort reply failed");
        findmax_report(r, 0, -EPROTO);
        return;
      }
      if (ec == uint32_t(error_class::object) && code == uint32_t(error_code::unknown_object)) {
        kind = fm_answer::unknown_object;
      } else if (ec == uint32_t(error_class::services) && code == 67) {  // reject_unrecognized_service
        kind = fm_answer::services_unrecognized;
      } else {
        _head(fn, false, r);
        _detail("unexpected error class: %s, code: %s", enum_text_error_class(ec), enum_text_error_code(code));
        findmax_report(r, 0, -EPROTO);
        return;
      }
      break;
    }
    case TSM_REJECT:
      if (buf->data[0] != uint8_t(reject_reason::unrecognized_service)) {
        _head(fn, false, r);
        _detail("reject reason: %s", enum_text_reject_reason(buf->data[0]));
        findmax_report(r, 0, -EPROTO);
        return;
      }
      kind = fm_answer::reject_unrecognized;
      break;
    case TSM_ABORT:
      _head(fn, false, r);
      _detail("abort reason: %s", enum_text_abort_reason(buf->data[0]));
      findmax_report(r, 0, -EPROTO);
      return;
    case TSM_SIMPLE_ACK:
      _head(fn, false, r);
      _detail("unexpected simply ack");
      findmax_report(r, 0, -EPROTO);
      return;
    default:
      LOG_WARN_AS(k_log_level, fn, "unknown apdu type(%u)", unsigned(status));
      findmax_report(r, 0, -EPROTO);
      return;
  }
  // The device does not answer the wildcard instance.
  if (r->instance != OBJECT_INSTANCE_MAX || (r->cls != 0 && r->answer != kind)) {
    _head(fn, false, r);
    _detail("not match previous");
    findmax_report(r, 0, -EREMCHG);
    return;
  }
  r->answer = kind;
  findmax_next_step(r);
}

// The transaction's failures.
void find_delegate_handler(findmax_req_t *r, int status) noexcept {
  constexpr const char *fn = "find_delegate_handler";
  switch (r->step) {
    case fm_step::class_probe:
      if (status == -ETIMEDOUT) {
        (void)_start(r, fm_step::read_max_apdu);
      } else if (status == -EMSGSIZE) {
        findmax_report(r, _class_size(r->cls - 1u), 0);
      } else {
        _head(fn, true, r);
        _detail_status("unexpected failed(%s)", status);
        findmax_report(r, 0, status);
      }
      return;
    case fm_step::read_max_apdu:
    case fm_step::minimal_probe:
    case fm_step::queued:
      if (status != -ETIMEDOUT) {
        _head(fn, r->step == fm_step::minimal_probe, r);
        _detail_status("failed(%s)", status);
      }
      findmax_report(r, 0, status);
      return;
  }
}

// Builds the request of the current step into b (empty, TSM_ENCODE_ROOM of room).
int construct_apdu(findmax_req_t *r, buf_t *b) noexcept {
  constexpr const char *fn = "construct_apdu";
  if (b->length != 0) {
    LOG_ERROR_AS(k_log_level, fn, "shall be a empty buffer");
    return -1;
  }
  const std::span<uint8_t> room(b->data, size_t(b->limit - b->data));
  switch (r->step) {
    case fm_step::read_max_apdu: {
      const int n = rp_encode_apdu(room, object_id(OBJECT_DEVICE, r->instance), PROP_MAX_APDU_LENGTH_ACCEPTED,
                                   ARRAY_INDEX_NONE);
      if (n < 0) return -1;
      b->length = uint32_t(n);
      return 0;
    }
    case fm_step::class_probe:
    case fm_step::minimal_probe: {
      const uint32_t c = _class_size(r->cls);
      const uint32_t len = r->step == fm_step::minimal_probe ? MINIMAL_PROBE : r->wanted < c ? r->wanted : c;
      if (encode_pt_apdu(b, len) < 0) {
        LOG_ERROR_AS(k_log_level, fn, "encode private transfer apdu failed");
        return -1;
      }
      return 0;
    }
    case fm_step::queued:
      break;
  }
  LOG_ERROR_AS(k_log_level, fn, "unknown state(%u)", unsigned(r->step));
  return -1;
}

void find_read_apdu_reply(tsm_delegate_t *d, buf_t *buf, int status) noexcept {
  pthread_mutex_lock(&g.mutex);
  auto *r = static_cast<findmax_req_t *>(g.ops->get_data(d));
  if (!r || r->tsm != d) {
    pthread_mutex_unlock(&g.mutex);
    return;
  }
  if (status == TSM_ENCODE && buf) {
    if (construct_apdu(r, buf) < 0) findmax_report(r, 0, -1);  // destroys the transaction: nothing sent
  } else if (status < 0) {
    find_delegate_handler(r, status);
  } else if (r->step == fm_step::read_max_apdu) {
    _read_answered(r, buf, status);
  } else {
    _probe_answered(r);  // any reply PDU: the probe reached the device
  }
  pthread_mutex_unlock(&g.mutex);
}

void findmax_dispatch(el_task_t *) noexcept {
  pthread_mutex_lock(&g.mutex);
  while (list_linked(&g.dispatch)) {
    findmax_net_t *n = container_of(g.dispatch.next, &findmax_net_t::dispatch);
    if (list_empty(&n->queue)) {
      _group_free(n);
      continue;
    }
    findmax_req_t *r = container_of(n->queue.prev, &findmax_req_t::link);
    const network_summary_t s = g.ops->summary(r->dst.net);
    if (s == NETWORK_SUMMARY_INVALID) {
      findmax_report(r, 0, -1);
      continue;
    }
    if (const uint32_t m = findmax_path_max_apdu(r, s)) {
      findmax_report(r, m, 0);
      continue;
    }
    list_remove(&n->dispatch);
    (void)_start(r, fm_step::read_max_apdu);
  }
  pthread_mutex_unlock(&g.mutex);
}

// The application layer's one probe. Default loop only.
struct findmax_probe_t {
  findmax_req_t *req;  // the running probe; none while it is being created
  bool busy;           // being created or running
  uint32_t end_time;   // timer-wheel second the last one ended; 0: none yet
};
findmax_probe_t g_probe;

void _probe_done(findmax_req_t *req, uint32_t, int) noexcept {
  g_probe.end_time = tw_get_second(tw_default());
  findmax_destroy(req);
  g_probe.req = nullptr;
  g_probe.busy = false;
}

}  // namespace

void findmax_probe(const bacnet_address_t *src, uint16_t wanted) noexcept {
  if (g_probe.busy) return;
  const uint32_t now = tw_get_second(tw_default());
  if (g_probe.end_time && now - g_probe.end_time < FINDMAX_PROBE_INTERVAL_S) return;
  g_probe.busy = true;
  findmax_req_t *req = findmax_create(src, OBJECT_INSTANCE_MAX, wanted, _probe_done, nullptr);
  // A probe that ended inside findmax_create is gone already.
  if (!g_probe.busy) return;
  g_probe.req = req;
  g_probe.busy = req != nullptr;
}

bool findmax_probe_running() noexcept { return g_probe.busy; }
uint32_t findmax_probe_end_time() noexcept { return g_probe.end_time; }

int encode_pt_apdu(buf_t *b, uint32_t len) noexcept {
  if (!b || !b->data || b->data + b->length > b->limit || uint32_t(b->limit - b->data) - b->length < len) {
    LOG_ERROR(k_log_level, "apdu no enough room");
    return -EOVERFLOW;
  }
  uint8_t *p = b->data + b->length;
  uint8_t head[16];
  const int hn = pt_encode_apdu(head, 0, 0);
  if (hn < 0) {
    LOG_ERROR(k_log_level, "encode private transfer apdu failed");
    return hn;
  }
  const int h = hn + 1;  // with the opening tag [2]
  const int64_t l = len;
  int64_t n = l - h - 2;
  int tag_len = 1;
  if (n < 0) {
    LOG_ERROR(k_log_level, "too short apdu_len(%u) to construct", len);
    return -EINVAL;
  }
  if (n >= 5) {
    n = l - h - 3;
    tag_len = 2;
    if (n < 5) {
      LOG_ERROR(k_log_level, "apdu_len(%u) unable to construct", len);
      return -EINVAL;
    }
    if (n >= 254) {
      if (n < 256) {
        LOG_ERROR(k_log_level, "apdu_len(%u) unable to construct", len);
        return -EOVERFLOW;
      }
      n = l - h - 5;
      tag_len = 4;
    }
  }
  memcpy(p, head, size_t(hn));
  p += hn;
  *p++ = 0x2E;  // opening [2]
  const uint8_t octet_string = 0x60;
  if (tag_len == 1) {
    *p++ = uint8_t(octet_string | n);
  } else if (tag_len == 2) {
    *p++ = octet_string | 5;
    *p++ = uint8_t(n);
  } else {
    *p++ = octet_string | 5;
    *p++ = 254;
    *p++ = uint8_t(n >> 8);
    *p++ = uint8_t(n);
  }
  memset(p, 0, size_t(n));
  p += n;
  *p++ = 0x2F;  // closing [2]
  b->length = uint32_t(p - b->data);
  return 0;
}

int findmax_init(json_item_t *) noexcept {
  if (g.initialised) return 0;
  const int rc = pthread_mutex_init(&g.mutex, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "mutex init failed(%d)", rc);
    return -1;
  }
  for (auto &h : g.chains) h.first = nullptr;
  g.task.handler = findmax_dispatch;
  g.initialised = true;
  return 0;
}

void findmax_exit() noexcept {
  if (!g.initialised) return;
  (void)el_undefer_task(el_default(), &g.task);
  pthread_mutex_lock(&g.mutex);
  for (auto &h : g.chains) {
    for (findmax_net_t *n : hlist_range<&findmax_net_t::node>(&h)) {
      for (findmax_req_t *r : list_range<&findmax_req_t::link>(&n->queue)) {
        if (r->tsm) g.ops->destroy(r->tsm);
        r->tsm = nullptr;
        r->group = nullptr;
        list_remove(&r->link);
      }
      _group_free(n);
    }
  }
  pthread_mutex_unlock(&g.mutex);
  pthread_mutex_destroy(&g.mutex);
  g.initialised = false;
  // Its transaction is gone with the rest and no callback will come: the
  // next start may probe again at once.
  findmax_req_t *probe = g_probe.req;
  g_probe = {};
  if (probe) findmax_destroy(probe);
}

findmax_req_t *findmax_create(const bacnet_address_t *dst, uint32_t instance, uint32_t wanted, findmax_cb_t callback,
                              void *user) noexcept {
  if (!dst || !callback || !g.initialised) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  if (instance > OBJECT_INSTANCE_MAX) {
    LOG_ERROR(k_log_level, "invalid instance(%u)", instance);
    return nullptr;
  }
  if (dst->net == BACNET_NET_GLOBAL_BCAST || dst->mac_len == 0) {
    LOG_ERROR(k_log_level, "broadcast address is not allowed");
    return nullptr;
  }
  if (dst->net == BACNET_NET_LOCAL && network_get_port_count() >= 2) {
    LOG_ERROR(k_log_level, "invalid dnet 0");
    return nullptr;
  }
  auto *r = new (std::nothrow) findmax_req_t{};
  if (!r) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  r->callback = callback;
  r->user = user;
  r->dst = *dst;
  r->instance = instance;
  r->wanted = uint16_t(wanted < WANTED_MIN ? WANTED_MIN : wanted > WANTED_MAX ? WANTED_MAX : wanted);
  pthread_mutex_lock(&g.mutex);
  findmax_net_t *n = _group_find(dst->net);
  if (!n) {
    n = new (std::nothrow) findmax_net_t{};
    if (!n) {
      pthread_mutex_unlock(&g.mutex);
      LOG_ERROR(k_log_level, "not enough memory");
      delete r;
      return nullptr;
    }
    n->net = dst->net;
    hlist_add_head(_chain(dst->net), &n->node);
    list_push_tail(&g.dispatch, &n->dispatch);
    _queue_dispatch();
  }
  r->group = n;
  list_push_head(&n->queue, &r->link);
  pthread_mutex_unlock(&g.mutex);
  return r;
}

void findmax_destroy(findmax_req_t *r) noexcept {
  if (!r) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  if (!g.initialised) {
    if (r->in_callback) r->destroyed = true;
    else delete r;
    return;
  }
  pthread_mutex_lock(&g.mutex);
  if (list_linked(&r->link)) findmax_cancel(r);
  if (r->in_callback) r->destroyed = true;
  else delete r;
  pthread_mutex_unlock(&g.mutex);
}

void *findmax_get_data(const findmax_req_t *r) noexcept { return r ? r->user : nullptr; }

void findmax_set_ops(const findmax_ops_t *ops) noexcept { g.ops = ops ? ops : &k_real_ops; }
