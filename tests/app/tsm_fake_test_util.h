// A recording stand-in for the transaction state machine, for components
// that take its calls through an ops table: each request is a tsm_fake::tx_t
// (its delegate is its address) kept in tsm_fake::g_tx until clear(), so a
// test sees what was asked and ends each transaction as it likes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/tsm.h"
#include "platform/buf.h"
#include "platform/hex_test_util.h"

namespace tsm_fake {

struct tx_t {
  uint8_t mac;     // the destination's first MAC octet
  uint16_t net;    // and its network
  bytes req;       // the request's octets; empty when it is encoded on demand
  tsm_callback_t cb;
  void *user;
  bool destroyed = false;
};
inline std::vector<tx_t *> g_tx;
inline bool g_refuse;  // the state machine starts nothing

inline tsm_delegate_t *delegate(tx_t *t) noexcept { return reinterpret_cast<tsm_delegate_t *>(t); }

inline tsm_delegate_t *request(app_layer_t *, const bacnet_address_t *dst, const buf_t *req, uint8_t, tsm_callback_t cb,
                               void *user) noexcept {
  if (g_refuse) return nullptr;
  auto *t = new tx_t{dst ? dst->mac[0] : uint8_t(0), dst ? dst->net : uint16_t(0),
                     req ? bytes(req->data, req->data + req->length) : bytes(), cb, user};
  g_tx.push_back(t);
  return delegate(t);
}
inline void destroy(tsm_delegate_t *d) noexcept { reinterpret_cast<tx_t *>(d)->destroyed = true; }
inline void *data(const tsm_delegate_t *d) noexcept { return reinterpret_cast<const tx_t *>(d)->user; }

// Ends t as the state machine does: a reply of the given type with its octets
// (status >= 0), or the failure status without a buffer.
inline void finish(tx_t *t, int status, const bytes &reply = {}) {
  if (status < 0) {
    t->cb(delegate(t), nullptr, status);
    return;
  }
  buf_space_t<128> b;
  (void)buf_init(&b.buf, 128);
  ASSERT_LE(reply.size(), 128u);
  if (!reply.empty()) memcpy(b.buf.data, reply.data(), reply.size());
  b.buf.length = uint32_t(reply.size());
  t->cb(delegate(t), &b.buf, status);
}

// Forgets every transaction (a test's teardown).
inline void clear() {
  for (tx_t *t : g_tx) delete t;
  g_tx.clear();
}

}  // namespace tsm_fake
