// What the harnesses behind the unit tests' recording ports share: the
// invoke ids of the confirmed requests sent, replies handed to the
// transaction state machine, and the check that nothing is left once the
// grace has run out.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/tsm.h"
#include "fuzz_util.h"
#include "network/routing_fixture.h"
#include "platform/el.h"

// The invoke ids of the confirmed requests in what was sent (to peers on
// directly connected networks: a 2-octet NPCI); forgets what was sent.
inline void fuzz_collect_ids(std::vector<uint8_t> &ids) {
  for (const rt_test::sent_t &s : rt_test::g_sent)
    if (s.npdu.size() > 4 && !(s.npdu[1] & 0x80) && (s.npdu[2] >> 4) == 0) ids.push_back(s.npdu[4]);
  rt_test::g_sent.clear();
}

// A reply from src read from the input at *pos: `how` (bits 0-2 its type,
// 6 the server bit, 7 one of the ids sent), the invoke id (or which sent one),
// a length octet (at most max_body) and that many body octets, in an
// exact-size copy so that a read past the reply is caught.
inline void fuzz_tsm_reply(const uint8_t *data, size_t size, size_t *pos, const std::vector<uint8_t> &ids,
                           uint8_t how, const bacnet_address_t *src, size_t max_body) {
  static constexpr uint8_t k_types[] = {2, 3, 5, 6, 7};  // SimpleACK, ComplexACK, Error, Reject, Abort
  auto next = [&]() -> uint8_t { return *pos < size ? data[(*pos)++] : 0; };
  const uint8_t sel = next();
  const uint8_t id = (how & 0x80) && !ids.empty() ? ids[sel % ids.size()] : sel;
  const size_t len = 2 + std::min<size_t>(std::min<size_t>(next(), max_body), size - *pos);
  std::vector<uint8_t> mem(len);
  const uint8_t type = k_types[(how & 7) % sizeof k_types];
  mem[0] = uint8_t(type << 4 | (how >> 6 & 1));
  mem[1] = id;
  memcpy(mem.data() + 2, data + *pos, len - 2);
  *pos += len - 2;
  buf_t b{mem.data(), mem.data() + len, uint32_t(len)};
  tsm_apdu_handler(0, src, &b, pdu_type(type));
}

// Lets the grace and extra_ms more run out; then no delegate, invoker, peer
// or copied request may be left.
inline void fuzz_tsm_expect_drained(uint32_t extra_ms) {
  (void)tw_advance(tw_default(), (tsm_get_grace_ms() + extra_ms) / TW_TICK_MS);
  fuzz_pump();
  rt_test::g_sent.clear();
  tsm_stats_t st;
  tsm_get_stats(&st);
  fuzz_check(st.delegates == 0 && st.invokers == 0 && st.peers == 0 && st.buf_bytes == 0);
}
