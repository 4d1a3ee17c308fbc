// Service handlers driven with hex requests: the request and reply helpers
// of the service tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app_layer.h"
#include "platform/buf.h"
#include "platform/hex_test_util.h"

inline std::string to_hex(const bytes &b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    snprintf(t, sizeof t, "%02X ", x);
    s += t;
  }
  return s;
}

// A service handler called with the service data and a reply room of `room`
// octets in an exact-size block; the reply.
inline bytes call(confirmed_handler_t h, app_layer_t *layer, uint8_t service, const bytes &data, size_t room = 1476) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[data.size() ? data.size() : 1]);
  std::copy(data.begin(), data.end(), in.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
  buf_t reply{out.get(), out.get() + room, 0};
  confirmed_request_t req{};
  req.max_apdu = 1476;
  req.invoke_id = 1;
  req.service_choice = service;
  req.service_data = in.get();
  req.service_data_len = static_cast<uint16_t>(data.size());
  h(layer, &req, &reply, nullptr);
  EXPECT_LE(reply.length, room);
  return bytes(out.get(), out.get() + reply.length);
}

// An unconfirmed handler called with the data; the reply it wrote.
inline bytes call_unconfirmed(unconfirmed_handler_t h, app_layer_t *layer, const bytes &data, size_t room = 1476) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[data.size() ? data.size() : 1]);
  std::copy(data.begin(), data.end(), in.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
  buf_t reply{out.get(), out.get() + room, 0};
  h(layer, {in.get(), data.size()}, &reply, nullptr);
  EXPECT_LE(reply.length, room);
  return bytes(out.get(), out.get() + reply.length);
}

// A {request, reply} table of confirmed service handlers: each handler called
// with its request, its reply compared as hex text and, where a case names
// one, the log line looked for in what the handler printed.
struct svc_case_t {
  const char *name;
  confirmed_handler_t h;
  uint8_t service;
  const char *request;
  const char *reply;
  const char *line = nullptr;
};
inline void expect_replies(app_layer_t *layer, std::span<const svc_case_t> cases) {
  for (const svc_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.line) testing::internal::CaptureStdout();
    const bytes r = call(c.h, layer, c.service, hex(c.request));
    EXPECT_EQ(to_hex(r), to_hex(hex(c.reply)));
    if (!c.line) continue;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}
