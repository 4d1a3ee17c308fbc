// Change-of-value reporting driven by arbitrary sessions behind the unit
// tests' recording ports on a driven wheel: SubscribeCOV requests (built from
// the input or raw) from a few peers, value and status changes, replies to
// the confirmed notifications sent, time steps, and objects stopped and
// started again. The device's index and the objects' trees always agree, a
// reply stays in its buffer, and once the objects are gone and the grace has
// run out no subscription or transaction is left.
#include <algorithm>
#include <cstring>
#include <vector>

#include "app/apdu_receive.h"
#include "app/app_layer.h"
#include "app/cov.h"
#include "app/device_fixture.h"
#include "app/obj_value.h"
#include "app/tag.h"
#include "app/tsm.h"
#include "fuzz_tsm.h"
#include "platform/namechain.h"

namespace {

using namespace rt_test;

struct harness_t : DeviceLayerTest {
  void TestBody() override {}
  using DeviceLayerTest::advance_ms;
  using DeviceLayerTest::attach_device;
  using DeviceLayerTest::dev_;
  using DeviceLayerTest::layer_;
  using DeviceLayerTest::SetUp;
};

harness_t *g_h;
constexpr unsigned k_objects = 3;  // analog input 1 and 2, binary input 1
cov_object_t *g_objs[k_objects];

// Peers on both networks and one on a network without a route.
const bacnet_address_t k_peers[] = {{1, 1, {4}}, {1, 1, {5}}, {2, 1, {4}}, {9, 1, {3}}};

cov_object_t *_make(unsigned i) {
  object_cls_t *cls = i < 2 ? object_cls_get_ai() : object_cls_get_bi();
  auto *o = static_cast<cov_object_t *>(object_create(cls, 0));
  const char name[] = {'o', char('0' + i), 0};
  fuzz_check(o && object_init(o, i < 2 ? i + 1 : 1, namechain_new(nullptr, name, false), nullptr) == 0 &&
             object_attach(g_h->layer_, o) == 0);
  return o;
}

void _drop(unsigned i) {
  fuzz_check(object_detach(g_objs[i]) == 0);
  namechain_free(g_objs[i]->name);
  object_destroy(g_objs[i]);
  g_objs[i] = nullptr;
}

void _check() {
  const device_t &dev = g_h->dev_;
  fuzz_check(dev.sub_count <= COV_SUBSCRIPTIONS_MAX);
  uint32_t in_trees = 0;
  for (cov_object_t *o : g_objs) {
    if (!o) continue;
    for (rb_node_t *n = rb_first(&o->subs); n; n = rb_next(n)) {
      const cov_subscription_t *s = container_of(n, &cov_subscription_t::node);
      fuzz_check(s->object == o && s->index < dev.sub_count);
      fuzz_check(dev.sub_index[s->index / DEVICE_SUB_BLOCK_SIZE][s->index % DEVICE_SUB_BLOCK_SIZE] == s);
      ++in_trees;
    }
  }
  fuzz_check(in_trees == dev.sub_count);
}

// A SubscribeCOV request through the APDU layer; the reply stays in its room.
void _request(const uint8_t *service, size_t n, uint8_t id, const bacnet_address_t &src) {
  static buf_space_t<1476> in, out;
  (void)buf_init(&in.buf, 1476);
  (void)buf_init(&out.buf, 1476);
  const uint8_t head[] = {0x00, 0x05, id, 0x05};
  memcpy(in.buf.data, head, sizeof head);
  memcpy(in.buf.data + sizeof head, service, n);
  in.buf.length = uint32_t(sizeof head + n);
  apdu_handler(g_h->layer_, &in.buf, &out.buf, &src, APDU_FLAG_PATH_KNOWN);
  fuzz_check(out.buf.data + out.buf.length <= out.buf.limit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  app_log_level = 0;
  g_h = new harness_t;
  g_h->SetUp();
  json_item_t *cfg = json_parse(R"({"apdu_timeout": 2000, "apdu_retries": 1})");
  fuzz_check(tsm_init(cfg) == 0);
  json_delete(cfg);
  cfg = json_parse("{}");
  fuzz_check(cov_notify_init(cfg) == 0);
  json_delete(cfg);
  g_h->attach_device(123);
  fuzz_check(apdu_set_confirmed_handler(g_h->layer_, 5, handler_subscribeCOV) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  for (unsigned i = 0; i < k_objects; ++i) g_objs[i] = _make(i);
  std::vector<uint8_t> ids;

  for (int ops = 0; pos < size && ops < 128; ++ops) {
    const uint8_t op = next();
    const bacnet_address_t &peer = k_peers[(op >> 3) & 3];
    const unsigned k = (op >> 5) % k_objects;
    switch (op & 7) {
      case 0:
      case 1: {  // SubscribeCOV: process, object, and confirmed and lifetime unless cancelling
        const uint8_t how = next();
        const uint32_t instance = (how & 3) == 3 ? 9 : (how & 3) < 2 ? (how & 3) + 1 : 1;
        const uint32_t type = (how & 3) == 2 ? 3 : 0;
        uint8_t s[32];
        int n = encode_context_unsigned(s, 0, next() % 4);
        n += encode_context_object_id({s + n, sizeof s - n}, 1, object_id(type, instance));
        if (!(how & 4)) {
          n += encode_context_boolean({s + n, sizeof s - n}, 2, how & 8);
          if (how & 16) n += encode_context_unsigned({s + n, sizeof s - n}, 3, next() * (how & 32 ? 60u : 1u));
        }
        _request(s, size_t(n), next(), peer);
        break;
      }
      case 2: {  // a raw SubscribeCOV
        const size_t n = std::min<size_t>(next(), size - pos);
        _request(data + pos, n, 0x42, peer);
        pos += n;
        break;
      }
      case 3:  // a new value
        if (!g_objs[k]) break;
        if (k < 2) ai_present_value_set(g_objs[k], float(next()) * 0.25f);
        else bi_present_value_set(g_objs[k], next() & 1);
        break;
      case 4: {  // status flags
        if (!g_objs[k]) break;
        const uint8_t v = next();
        if (v & 1) object_out_of_service_set(g_objs[k], v & 2);
        else object_reliability_set(g_objs[k], v >> 2);
        break;
      }
      case 5: {  // time passes: up to 12.75 s, or up to 255 s
        const uint8_t t = next();
        g_h->advance_ms(uint32_t(t) * (op & 0x80 ? 1000 : 50));
        break;
      }
      case 6:  // a reply: type, a sent id or any, from a peer, with a body
        fuzz_tsm_reply(data, size, &pos, ids, next(), &peer, 7);
        break;
      case 7:  // the object stops, or starts again
        if (g_objs[k]) _drop(k);
        else g_objs[k] = _make(k);
        break;
    }
    fuzz_pump();
    fuzz_collect_ids(ids);
    _check();
  }

  for (unsigned i = 0; i < k_objects; ++i)
    if (g_objs[i]) _drop(i);
  fuzz_check(g_h->dev_.sub_count == 0);
  fuzz_tsm_expect_drained(5000);
  return 0;
}
