// Feeds arbitrary replies and time steps to the transaction state machine
// while a few transactions run on a driven wheel behind the unit tests'
// recording ports. The input's first octet starts the transactions (to which
// peers, by copy or encoded on demand, destroyed in which callback); then
// each op is a time step or a reply (SimpleACK, ComplexACK, Error, Reject,
// Abort) with an id that was sent or any id, from a peer or a stranger, with
// any body. No client may hear of its transaction after its final report or
// after destroying it, and once every delegate is gone and the grace has run
// out, nothing may be left.
#include <cstring>
#include <memory>
#include <vector>

#include "app/app_layer.h"
#include "app/tsm.h"
#include "network/routing_fixture.h"
#include "fuzz_util.h"

namespace {

using namespace rt_test;

// ReadProperty of device 1's object-name.
constexpr uint8_t k_rp[] = {0x00, 0x00, 0x00, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4D};

enum class destroy_in : uint8_t { never, encode, final };

struct client_t {
  tsm_delegate_t *d = nullptr;
  destroy_in destroy = destroy_in::never;
  bool ended = false;  // the final report came
  bool gone = false;   // destroyed (the delegate may only be freed later)
};

void _client_cb(tsm_delegate_t *d, buf_t *buf, int status) noexcept {
  auto *c = static_cast<client_t *>(tsm_delegate_getData(d));
  fuzz_check(!c->ended && !c->gone);
  if (status == TSM_ENCODE && buf) {
    fuzz_check(uint32_t(buf->limit - buf->data) >= sizeof k_rp);
    memcpy(buf->data, k_rp, sizeof k_rp);
    buf->length = sizeof k_rp;
    if (c->destroy == destroy_in::encode) {
      tsm_delegate_destroy(d);
      c->gone = true;
    }
    return;
  }
  // Replies come with their buffer, failures without.
  fuzz_check(status >= TSM_SIMPLE_ACK ? buf != nullptr : buf == nullptr);
  if (buf) fuzz_check(buf->length <= uint32_t(buf->limit - buf->data));
  c->ended = true;
  if (c->destroy == destroy_in::final) {
    tsm_delegate_destroy(d);
    c->gone = true;
  }
}

struct harness_t : RoutingTest {
  void TestBody() override {}
  using RoutingTest::advance_ms;
  using RoutingTest::SetUp;
  using RoutingTest::start_quiet;
  using RoutingTest::take;
};

harness_t *g_h;

void _pump() {
  while (el_run_once(el_default(), 0) > 0) {
  }
}

// The invoke ids of what went out (the NPCI of a local destination is 2 octets).
void _collect(std::vector<uint8_t> &ids) {
  for (const sent_t &s : g_h->take())
    if (s.npdu.size() > 4 && !(s.npdu[1] & 0x80)) ids.push_back(s.npdu[4]);
}

// Peers on both networks, one with stale octets past its MAC length, a
// stranger no request goes to, and a peer on a network without a route.
const bacnet_address_t k_peers[] = {
    {1, 1, {5}}, {1, 1, {6}}, {2, 1, {5}}, {1, 1, {5, 0xAA, 0xBB}}, {2, 1, {9}}, {7, 1, {3}},
};
constexpr uint8_t k_types[] = {2, 3, 5, 6, 7};  // the reply PDU types

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  g_h = new harness_t;
  g_h->SetUp();
  g_h->start_quiet({{1}, {2}});
  json_item_t *cfg = json_parse(R"({"apdu_timeout": 2000, "apdu_retries": 2})");
  fuzz_check(tsm_init(cfg) == 0);
  json_delete(cfg);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };

  // Header: bits 0-1 how many transactions (1..4), bits 2-3 the retries.
  const uint8_t head = next();
  tsm_set_apdu_retries((head >> 2) & 3);
  std::vector<std::unique_ptr<client_t>> clients;
  for (int i = 0, n = (head & 3) + 1; i < n; ++i) {
    // Per transaction: bits 0-1 the peer, bit 2 copy, bits 3-4 where it
    // destroys, bit 5 the peer without a route instead.
    const uint8_t t = next();
    auto c = std::make_unique<client_t>();
    c->destroy = destroy_in(((t >> 3) & 3) % 3);
    buf_space_t<64> req;
    (void)buf_init(&req.buf, 64);
    memcpy(req.buf.data, k_rp, sizeof k_rp);
    req.buf.length = sizeof k_rp;
    c->d = tsm_address_request(&default_app_layer, &k_peers[t & 0x20 ? 5 : t & 3], (t & 4) ? &req.buf : nullptr, 0,
                               _client_cb, c.get());
    fuzz_check(c->d != nullptr);
    clients.push_back(std::move(c));
  }
  _pump();
  std::vector<uint8_t> ids;
  _collect(ids);

  for (int ops = 0; pos < size && ops < 64; ++ops) {
    const uint8_t op = next();
    if ((op & 3) == 0) {
      g_h->advance_ms(uint32_t(op >> 2) * 100);  // up to 6.3 s
    } else {
      // A reply: bits 0-2 its type, 3-5 its source, 6 the server bit, 7 a sent id.
      const uint8_t how = next();
      const uint8_t sel = next();
      const uint8_t id = (how & 0x80) && !ids.empty() ? ids[sel % ids.size()] : sel;
      const uint8_t n = next();
      const size_t len = 2 + std::min<size_t>(n, size - pos);
      // An exact-size copy: any read past the reply is caught.
      auto mem = std::make_unique<uint8_t[]>(len);
      const uint8_t type = k_types[(how & 7) % sizeof k_types];
      mem[0] = uint8_t(type << 4 | (how >> 6 & 1));
      mem[1] = id;
      memcpy(mem.get() + 2, data + pos, len - 2);
      pos += len - 2;
      buf_t b{mem.get(), mem.get() + len, uint32_t(len)};
      tsm_apdu_handler(0, &k_peers[((how >> 3) & 7) % 6], &b, pdu_type(type));
    }
    _pump();
    _collect(ids);
  }

  for (auto &c : clients)
    if (!c->gone) {
      tsm_delegate_destroy(c->d);
      c->gone = true;
    }
  g_h->advance_ms(tsm_get_grace_ms() + 2000);
  _pump();
  (void)g_h->take();
  tsm_stats_t st;
  tsm_get_stats(&st);
  fuzz_check(st.delegates == 0 && st.invokers == 0 && st.peers == 0 && st.buf_bytes == 0);
  return 0;
}
