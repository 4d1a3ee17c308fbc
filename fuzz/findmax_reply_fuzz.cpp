// Feeds arbitrary replies to the maximum-APDU discovery's evaluation: a
// discovery runs on a fake transaction state machine, and each transaction
// it starts is answered with the next chunk of the input (its first octet
// picks the reply type, the rest is the reply as the state machine hands it
// on). The discovery must end exactly once and never read outside a reply.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "app/findmax.h"
#include "app/svc.h"
#include "platform/el.h"
#include "platform/tw.h"
#include "fuzz_util.h"

namespace {

struct tx_t {
  tsm_callback_t cb;
  void *user;
  bool destroyed;
};
std::vector<tx_t *> g_tx;

tsm_delegate_t *_request(app_layer_t *, const bacnet_address_t *, const buf_t *, uint8_t, tsm_callback_t cb,
                         void *user) noexcept {
  g_tx.push_back(new tx_t{cb, user, false});
  return reinterpret_cast<tsm_delegate_t *>(g_tx.back());
}
void _destroy(tsm_delegate_t *d) noexcept { reinterpret_cast<tx_t *>(d)->destroyed = true; }
void _silent(tsm_delegate_t *, bool) noexcept {}
void *_data(const tsm_delegate_t *d) noexcept { return reinterpret_cast<const tx_t *>(d)->user; }
uint8_t g_reply_class;
network_summary_t _summary(int) noexcept {
  return NETWORK_SUMMARY_VIA_HOP | NETWORK_SUMMARY_REPLY_FRESH | uint32_t(g_reply_class) << 12 | 2u << 14 |
         NETWORK_SUMMARY_SEND_FRESH | 2u << 16;
}
int _apply(int) noexcept { return 0; }
int _add(uint32_t, uint32_t, const bacnet_address_t *) noexcept { return 0; }
constexpr findmax_ops_t k_ops = {_request, _destroy, _silent, _data, _summary, _apply, _add};

int g_done;
void _cb(findmax_req_t *req, uint32_t, int) noexcept {
  ++g_done;
  findmax_destroy(req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  if (el_init(el_default()) != 0 || tw_init_driven(tw_default(), el_default(), 1000) != 0 ||
      findmax_init(nullptr) != 0)
    __builtin_trap();
  findmax_set_ops(&k_ops);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_done = 0;
  g_reply_class = 0;
  const bacnet_address_t dst{9, 1, {0x21}};
  findmax_req_t *req = findmax_create(&dst, OBJECT_INSTANCE_MAX, 1476, _cb, nullptr);
  if (!req) __builtin_trap();
  fuzz_pump();
  size_t pos = 0;
  for (int rounds = 0; g_done == 0 && rounds < 16; ++rounds) {
    tx_t *t = nullptr;
    for (tx_t *x : g_tx)
      if (!x->destroyed) t = x;
    if (!t) break;
    buf_space_t<TSM_ENCODE_ROOM> enc;
    (void)buf_init(&enc.buf, TSM_ENCODE_ROOM);
    t->cb(reinterpret_cast<tsm_delegate_t *>(t), &enc.buf, TSM_ENCODE);
    if (t->destroyed || pos >= size) break;
    // A chunk: type octet, length octet, that many octets (exact-size heap copy).
    const uint8_t type = data[pos++];
    size_t n = pos < size ? data[pos++] : 0;
    if (n > size - pos) n = size - pos;
    std::vector<uint8_t> reply(data + pos, data + pos + n);
    pos += n;
    g_reply_class = type >> 4 & 3;
    // Low nibble: 0 timed out, 1 too long to send, 2..7 a reply of that PDU
    // type (Error, Reject and Abort included), 8..15 another failure.
    const int status = (type & 0x0F) < 8 ? int(type & 0x0F) : -int(type & 0x0F);
    if (status >= 2) {
      const auto mem = fuzz_copy(reply.data(), n);
      buf_t b{mem.get(), mem.get() + n, uint32_t(n)};
      // The state machine never hands on an empty Reject or Abort.
      if ((status == 6 || status == 7) && n == 0) continue;
      t->cb(reinterpret_cast<tsm_delegate_t *>(t), &b, status);
      uint32_t c, e;
      (void)bacerror_decode_class_code(mem.get(), uint32_t(n), &c, &e);
    } else {
      t->cb(reinterpret_cast<tsm_delegate_t *>(t), nullptr,
            status == 0 ? -ETIMEDOUT : status == 1 ? -EMSGSIZE : status);
    }
    fuzz_pump();
  }
  if (g_done == 0) findmax_destroy(req);  // still running: cancelled, no callback
  if (g_done > 1) __builtin_trap();
  for (tx_t *t : g_tx) delete t;
  g_tx.clear();
  return 0;
}
