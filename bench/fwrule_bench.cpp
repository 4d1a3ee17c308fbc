// Cost per packet of a forwarding-rule check (binding and evaluation) and of
// decoding an NPCI.
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <tuple>

#include "network/fwrule.h"
#include "network/network_log.h"
#include "network/npdu.h"

namespace {

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

volatile int64_t g_sink;

template <typename F>
void report(const char *what, long n, F &&f) {
  f(n / 100); // warm up
  const double t0 = now_ns();
  f(n);
  const double ns = (now_ns() - t0) / n;
  printf("%-58s %8.1f ns\n", what, ns);
}

} // namespace

int main() {
  network_set_log_level(0);
  constexpr long n = 5000000;
  const bacnet_address_t src{7, 6, {192, 168, 1, 2, 0xBA, 0xC0}};
  const bacnet_address_t dst{5, 1, {0x0A}};
  const char *rules[] = {
      "svc == 12 && dnet == 5",
      "(svc == 12 || svc == 14 || svc == 15) && (dnet == 5 || dnet == 6) && smac != 0xC0A80102BAC1",
      "inport == 0 ? (outport == 1 && (smac >> 16) == 0xC0A801) : svc >= 1000 && svc < 1010",
  };
  for (const char *text : rules) {
    fwrule_relay_t rule{};
    rule.expr = expr_compile(text, fwrule_relay_names, FWRULE_RELAY_VARS, true);
    if (!rule.expr) {
      printf("compile failed: %s\n", expr_last_error());
      return 1;
    }
    printf("rule (depth %d): %s\n", expr_depth(rule.expr), text);
    report("  fwrule_relay_check (bind + evaluate), per packet", n, [&](long k) {
      int64_t acc = 0;
      for (long i = 0; i < k; ++i)
        acc += fwrule_relay_check(&rule, 0, 1, &src, &dst, static_cast<int>(i & 15), 0);
      g_sink = acc;
    });
    int64_t v[FWRULE_RELAY_VARS] = {0, 1, 12, 7, 6, 0xC0A80102BAC0, 5, 1, 10};
    report("  expr_eval alone", n, [&](long k) {
      int64_t acc = 0;
      for (long i = 0; i < k; ++i) {
        v[2] = i & 15;
        acc += expr_eval(rule.expr, v, FWRULE_MAX_DEPTH);
      }
      g_sink = acc;
    });
    expr_free(rule.expr);
  }
  const uint8_t relayed[] = {0x01, 0x2C, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x07, 0x06, 192, 168,
                             1,    2,    0xBA, 0xC0, 0xFE, 0x00, 0x05, 0x01, 0x0C};
  const uint8_t local[] = {0x01, 0x04, 0x00, 0x05, 0x01, 0x0C};
  for (const auto &[what, bytes, len] :
       {std::tuple{"npdu_decode_pci, DNET + SNET (B/IP MAC)", relayed, sizeof relayed},
        std::tuple{"npdu_decode_pci, local APDU", local, sizeof local}}) {
    buf_t b{const_cast<uint8_t *>(bytes), nullptr, static_cast<uint32_t>(len)};
    report(what, n, [&](long k) {
      npci_info_t info;
      int64_t acc = 0;
      for (long i = 0; i < k; ++i) acc += npdu_decode_pci(&b, &info) + info.npci_len;
      g_sink = acc;
    });
  }
  return 0;
}
