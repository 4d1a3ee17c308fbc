// The BACnet/IP port on the loopback interface: configuration, the receive
// and send paths, BBMD tables and forwarding, the BDT push and foreign-device
// registration. UDP peers are sockets of the test on 127.0.0.0/8 (all of it
// is local on lo); timers run on a driven wheel.
#include "datalink/bip_internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/el.h"
#include "platform/json.h"
#include "platform/ports_test_util.h"
#include "platform/resource.h"
#include "platform/tw.h"

namespace {

using bytes_t = std::vector<uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct delivered_t {
  uint8_t in_port;
  uint8_t flags;
  bacnet_address_t src;
  bytes_t npdu;
  size_t headroom;  // bytes between the buffer record and the NPDU
};
std::vector<delivered_t> g_delivered;

// Registered on the ports in place of the network layer: records what they deliver.
int _record_rx(dl_packet_t *pkt) noexcept {
  const auto *record_end = reinterpret_cast<const uint8_t *>(&pkt->buf + 1);
  g_delivered.push_back({pkt->in_port, pkt->flags, pkt->src, bytes_t(pkt->buf.data, pkt->buf.data + pkt->buf.length),
                         static_cast<size_t>(pkt->buf.data - record_end)});
  return 0;
}

uint32_t ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

bytes_t msg(uint8_t function, const bytes_t &body) {
  const size_t n = body.size() + 4;
  bytes_t m = {0x81, function, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (uint8_t x : body) m.push_back(x);
  return m;
}
bytes_t be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bytes_t addr_bytes(uint32_t a, uint16_t port) {
  return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
          static_cast<uint8_t>(a), static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
bytes_t entry(uint32_t a, uint16_t port, uint32_t mask) {
  bytes_t e = addr_bytes(a, port);
  for (int s = 24; s >= 0; s -= 8) e.push_back(static_cast<uint8_t>(mask >> s));
  return e;
}
bytes_t cat(std::initializer_list<bytes_t> parts) {
  bytes_t out;
  for (const bytes_t &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const bytes_t k_npdu = {0x01, 0x00, 0x10, 0x08};  // an unconfirmed Who-Is
bytes_t forwarded(uint32_t orig, uint16_t port, const bytes_t &npdu = k_npdu) {
  return msg(0x04, cat({addr_bytes(orig, port), npdu}));
}
bytes_t result(uint16_t code) { return msg(0x00, be16(code)); }

// A UDP socket of the test.
struct peer_t {
  int fd = -1;
  sockaddr_in sa{};
  uint32_t addr() const { return ntohl(sa.sin_addr.s_addr); }
  uint16_t port() const { return ntohs(sa.sin_port); }
  std::string text() const { return std::string(bip_sockaddr_text(&sa)); }
};


// Moves the calling thread into a network namespace of its own with its
// loopback up (sockets it opens then live there). False when it cannot.
bool own_loopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  close(fd);
  return up;
}

struct capture_rec_t {
  sockaddr_in src, dst;
  bytes_t data;
};

class Bip : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 1000), 0);
    platform_getset_resource(json_parse(
        "{\"lan\":{\"type\":\"ETH\",\"ifname\":\"lo\"},\"dial\":{\"type\":\"PPP\",\"ifname\":\"lo\"},"
        "\"usb\":{\"type\":\"USB\",\"ifname\":\"0:1\"}}"));
    g_delivered.clear();
    datalink_cfg_changed_reset();
  }
  void TearDown() override {
    for (datalink_bip_t *p : ports_) p->ops.destroy(p);
    for (const peer_t &p : peers_) close(p.fd);
    tw_exit(tw_default());
    el_exit(el_default());
    platform_resource_exit();
  }

  // A port on lo; extra is appended to the object ("," first). None on failure.
  datalink_bip_t *create(const std::string &extra, uint16_t udp = 0, const char *saved = nullptr,
                         std::string *log = nullptr) {
    if (udp == 0) udp = test_ports_free();
    const std::string doc = "{\"resource_name\":\"lan\",\"udp_port\":" + std::to_string(udp) + extra + "}";
    json_item_t *obj = json_parse(doc.c_str());
    EXPECT_NE(obj, nullptr) << doc;
    json_item_t *sv = saved ? json_parse(saved) : nullptr;
    CaptureStdout();
    datalink_t *p = bip_port_create(obj, sv);
    const std::string out = GetCapturedStdout();
    if (log) *log = out;
    if (sv) saved_left_ = json_get_object_item(sv, "bbmd") != nullptr;
    json_delete(sv);
    json_delete(obj);
    if (!p) return nullptr;
    auto *b = static_cast<datalink_bip_t *>(p);
    b->port_id = static_cast<uint8_t>(ports_.size() + 3);
    dl_set_receiver(b, _record_rx, nullptr);
    ports_.push_back(b);
    return b;
  }
  datalink_bip_t *start(const std::string &extra, uint16_t udp = 0) {
    datalink_bip_t *p = create(extra, udp);
    EXPECT_NE(p, nullptr);
    if (!p) return nullptr;
    EXPECT_EQ(p->ops.startup(p), 0);
    EXPECT_EQ(datalink_capture_setup(p, 1, 65536), 0);
    return p;
  }
  peer_t peer(const char *addr, uint16_t port = 0) {
    peer_t p;
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int one = 1;  // 127.255.255.255 is lo's broadcast address
    setsockopt(p.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    p.sa = bip_sockaddr(ip(addr), port);
    EXPECT_EQ(bind(p.fd, reinterpret_cast<sockaddr *>(&p.sa), sizeof p.sa), 0) << addr;
    socklen_t len = sizeof p.sa;
    getsockname(p.fd, reinterpret_cast<sockaddr *>(&p.sa), &len);
    peers_.push_back(p);
    return p;
  }
  static void send(const peer_t &from, const sockaddr_in &to, const bytes_t &m) {
    ASSERT_EQ(sendto(from.fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(m.size()));
  }
  // Every datagram waiting at a peer.
  static std::vector<bytes_t> take(const peer_t &p) {
    std::vector<bytes_t> all;
    uint8_t b[2048];
    ssize_t n;
    while ((n = recv(p.fd, b, sizeof b, MSG_DONTWAIT)) >= 0) all.emplace_back(b, b + n);
    return all;
  }
  // Runs the loop until nothing is ready; returns what it printed.
  static std::string pump() {
    CaptureStdout();
    while (el_run_once(el_default(), 0) > 0) {
    }
    return GetCapturedStdout();
  }
  static std::string advance(uint32_t ticks) {
    CaptureStdout();
    (void)tw_advance(tw_default(), ticks);
    std::string out = GetCapturedStdout();
    return out + pump();
  }
  // The port broadcasts k_npdu.
  static int send_npdu(datalink_bip_t *p) {
    buf_space_t<64> space;
    (void)buf_init(&space.buf, 64);
    memcpy(space.buf.data, k_npdu.data(), k_npdu.size());
    space.buf.length = static_cast<uint32_t>(k_npdu.size());
    return p->ops.send_pdu(p, nullptr, &space.buf, 0, 0);
  }
  // Sends m from a peer to a port and runs the loop.
  std::string deliver(const peer_t &from, const sockaddr_in &to, const bytes_t &m) {
    send(from, to, m);
    return pump();
  }
  static std::vector<capture_rec_t> records(datalink_bip_t *p) {
    std::vector<capture_rec_t> out;
    const capture_ring_t *r = &p->capture;
    for (uint32_t pos = r->oldest_pos; pos != r->write_pos;) {
      uint64_t delta;
      uint32_t len;
      const uint32_t at = capture_decode_record(r, pos, &delta, nullptr, &len, nullptr);
      bytes_t rec(len);
      capture_ring_read(r, at, rec.data(), len);
      capture_rec_t c{};
      c.src.sin_family = c.dst.sin_family = AF_INET;
      memcpy(&c.src.sin_addr, &rec[0], 4);
      memcpy(&c.dst.sin_addr, &rec[4], 4);
      memcpy(&c.src.sin_port, &rec[8], 2);
      memcpy(&c.dst.sin_port, &rec[10], 2);
      c.data.assign(rec.begin() + 12, rec.end());
      out.push_back(c);
      pos = at + len;
    }
    return out;
  }
  // Captured datagrams sent by the port to dst with this function.
  static int sent_to(datalink_bip_t *p, const sockaddr_in &dst, uint8_t function) {
    int n = 0;
    for (const capture_rec_t &c : records(p))
      if (c.src.sin_port == p->local.sin_port && c.dst.sin_addr.s_addr == dst.sin_addr.s_addr &&
          c.dst.sin_port == dst.sin_port && c.data.size() > 1 && c.data[1] == function)
        ++n;
    return n;
  }

  std::vector<datalink_bip_t *> ports_;
  std::vector<peer_t> peers_;
  bool saved_left_ = false;
};

bool has(const std::string &log, const std::string &line) { return log.find(line) != std::string::npos; }
#define EXPECT_LOG(log, line) EXPECT_TRUE(has(log, line)) << (log)

TEST_F(Bip, CreationRefusesBadConfiguration) {
  struct cfg_case {
    const char *extra;
    const char *line;
  };
  const cfg_case cases[] = {
      {",\"udp_port\":1023", "[ERROR]bip_port_create: udp_port(1023) should >= 1024"},
      {",\"udp_port\":65536", "[ERROR]bip_port_create: udp_port(65536) should < 65536"},
      {",\"udp_port\":\"x\"", "[ERROR]bip_port_create: get udp_port item failed"},
      {",\"resource_name\":\"usb\"", "[ERROR]bip_port_create: resource type is not unknown: USB"},
      {",\"resource_name\":\"none\"", "[ERROR]bip_port_create: get resource type failed by name: none"},
      {",\"resource_name\":\"dial\"", "interface(lo) normal mode is invalid for PPP interface"},
      {",\"allow_type_unmatch\":1", "[ERROR]bip_port_create: allow_type_unmatch should be boolean"},
      {",\"bbmd\":[]", "[ERROR]bip_bbmd_config: cfg should be object"},
      {",\"bbmd\":{},\"fd_client\":{\"dst_bbmd\":\"127.0.0.2:47808\"}",
       "bbmd and fd_client should not enable at same time"},
      {",\"fd_client\":{\"dst_bbmd\":\"127.0.0.2\"}", "[ERROR]bip_fd_client_config: parse dst_bbmd failed: 127.0.0.2"},
      {",\"fd_client\":{\"dst_bbmd\":\"127.0.0.2:1000\"}", "dst_bbmd(127.0.0.2:1000) udp port(1000) should >= 1024"},
      {",\"fd_client\":{}", "get dst_bbmd item in fd_client failed"},
      {",\"bbmd\":{\"BDT\":[5]}", "[ERROR]bip_bbmd_config: BDT item should be string"},
      {",\"bbmd\":{\"BDT\":\"10.0.0.1\"}", "[ERROR]bip_bbmd_config: bdt item should be array"},
      {",\"bbmd\":{\"BDT\":[\"10.0.0.1/24x\"]}", "parse dst_bbmd(10.0.0.1/24x) failed: invalid item"},
      {",\"bbmd\":{\"BDT\":[\"10.0.0.1:1000\"]}", "[ERROR]bip_bbmd_config: check bdt entry failed"},
      {",\"bbmd\":{\"push_interval\":-1}", "[ERROR]bip_bbmd_config: push_interval should >= 0"},
      {",\"bbmd\":{\"NAT\":\"1.2.3.4\"}", "[ERROR]bip_bbmd_config: parse NAT failed: 1.2.3.4"},
      {",\"bbmd\":{\"NAT\":\"1.2.3.4:80\"}", "NAT(1.2.3.4:80) udp port(80) should >= 1024"},
      {",\"bbmd\":{\"multi_bbmd\":0}", "[ERROR]bip_bbmd_config: multi_BBMD item should be boolean"},
  };
  for (const cfg_case &c : cases) {
    SCOPED_TRACE(c.extra);
    std::string log;
    EXPECT_EQ(create(c.extra, 0, nullptr, &log), nullptr);
    EXPECT_LOG(log, c.line);
  }
  // The own address in the BDT.
  const uint16_t udp = test_ports_free();
  std::string log;
  EXPECT_EQ(create(",\"bbmd\":{\"BDT\":[\"127.0.0.1:" + std::to_string(udp) + "\"]}", udp, nullptr, &log), nullptr);
  EXPECT_LOG(log, "local BBMD should not be defined in BDT");
}

TEST_F(Bip, CreationDefaultsAndClamps) {
  std::string log;
  datalink_bip_t *p = create(",\"foo\":1", 0, nullptr, &log);
  ASSERT_NE(p, nullptr);
  EXPECT_LOG(log, "[INFO]bip_port_create: bbmd not found, set to off");
  EXPECT_LOG(log, "[INFO]bip_port_create: fd_client not found, set to false");
  EXPECT_LOG(log, "[WARN]bip_port_create: unknown cfg item: foo");
  EXPECT_EQ(dl_get_type(p), dl_type_t::bip);
  EXPECT_EQ(dl_get_mac_len(p), 6);
  EXPECT_EQ(p->max_npdu, 1497);
  EXPECT_EQ(p->capture.link_type, 228);
  EXPECT_EQ(p->capture.time_unit_us, 1000);
  EXPECT_GE(p->broadcast_watch.fd, 0);
  EXPECT_EQ(p->globalcast_watch.fd, -1);
  EXPECT_EQ(ntohl(p->broadcast.sin_addr.s_addr), ip("127.255.255.255"));

  // The highest UDP port is allowed. Bound in a network namespace of its
  // own, so that copies of this program run at once do not meet there.
  std::thread([this] {
    if (!own_loopback()) {  // not root: not checked rather than checked where others bind
      printf("highest udp_port not checked: no network namespace (%s)\n", strerror(errno));
      return;
    }
    datalink_bip_t *top = create("", 65535);
    EXPECT_NE(top, nullptr);
    if (!top) return;
    top->ops.destroy(top);
    ports_.pop_back();
  }).join();

  struct fd_case {
    const char *cfg;
    uint16_t ttl, interval;
    const char *line;
  };
  const fd_case fds[] = {
      {"\"ttl\":10", 30, 15, "[WARN]bip_fd_client_config: too small ttl(10) in fd_client, use 30"},
      {"\"ttl\":100,\"register_interval\":200", 100, 100, "too large register_interval(200) in fd_client, use 100"},
      {"\"ttl\":101", 101, 50, "[WARN]bip_fd_client_config: no register_interval item for fd_client, use default 50"},
      {"\"ttl\":70000,\"register_interval\":1", 65535, 15, "too small register_interval(1) in fd_client, use 15"},
  };
  for (const fd_case &c : fds) {
    SCOPED_TRACE(c.cfg);
    datalink_bip_t *f = create(std::string(",\"fd_client\":{\"dst_bbmd\":\"127.0.0.2:47808\",") + c.cfg + "}", 0,
                               nullptr, &log);
    ASSERT_NE(f, nullptr) << log;
    ASSERT_NE(f->fd, nullptr);
    EXPECT_EQ(f->fd->ttl, c.ttl);
    EXPECT_EQ(f->fd->register_interval, c.interval);
    EXPECT_LOG(log, c.line);
    EXPECT_EQ(f->broadcast_watch.fd, -1);  // a foreign device broadcasts through its BBMD
  }

  struct push_case {
    const char *cfg;
    uint32_t interval;
    const char *line;
  };
  const push_case pushes[] = {
      {"{\"push_interval\":10}", 30, "[WARN]bip_bbmd_config: too small push_interval, use 30"},
      {"{\"push_interval\":70000}", 65535, "too large push_interval, use 65535"},
      {"{\"push_interval\":60,\"multi_bbmd\":true}", 0, "when multi_BBMD is enabled, push_interval is forcibly disabled"},
      {"{}", 0, "[WARN]bip_bbmd_config: no push_interval found, disable"},
  };
  for (const push_case &c : pushes) {
    SCOPED_TRACE(c.cfg);
    datalink_bip_t *b = create(std::string(",\"bbmd\":") + c.cfg, 0, nullptr, &log);
    ASSERT_NE(b, nullptr) << log;
    EXPECT_EQ(b->bbmd->push_interval, c.interval);
    EXPECT_LOG(log, c.line);
  }
  EXPECT_LOG(log, "[WARN]bip_bbmd_config: no router_broadcast found, set to false");
  EXPECT_LOG(log, "[WARN]bip_bbmd_config: not accept_bdt_push found, set to true");
  EXPECT_LOG(log, "[WARN]bip_bbmd_config: no BDT found, use empty array");

  // A PPP interface works as a BBMD, without broadcast sockets.
  std::string ppp = std::string(",\"resource_name\":\"dial\",\"bbmd\":{},\"buggy_bcast\":true");
  datalink_bip_t *b = create(ppp, 0, nullptr, &log);
  ASSERT_NE(b, nullptr) << log;
  EXPECT_EQ(b->broadcast_watch.fd, -1);
  EXPECT_EQ(b->bbmd->local_mask, 0xFFFFFFFFu);
  EXPECT_LOG(log, "buggy_bcast is ignored because no broadcasting will be cared");
}

std::string report(datalink_bip_t *p) {
  json_item_t *r = p->ops.get_cfg_changing(p);
  char *t = json_print_buffered(r, 64, 0);
  std::string s = t;
  free(t);
  json_delete(r);
  return s;
}

TEST_F(Bip, ChangeReportAndSavedBbmd) {
  datalink_bip_t *p =
      create(",\"bbmd\":{\"BDT\":[\"192.168.001.010\",\"10.0.1.0/24\",\"10.0.0.1\"],\"router_broadcast\":false}");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(report(p),
            "{\"bbmd\":{\"router_broadcast\":false,\"BDT\":[\"10.0.0.1:47808\",\"10.0.1.0/24:47808\","
            "\"192.168.1.10:47808\"]}}");
  // What update.conf saved replaces network.conf's members, and is taken out of it.
  p = create(",\"bbmd\":{\"BDT\":[\"10.0.0.1\"],\"router_broadcast\":false}", 0,
             "{\"net_num\":5,\"bbmd\":{\"BDT\":[\"10.9.0.1:47809\"],\"router_broadcast\":true}}");
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(saved_left_);
  EXPECT_EQ(report(p), "{\"bbmd\":{\"router_broadcast\":true,\"BDT\":[\"10.9.0.1:47809\"]}}");
  p = create(",\"bbmd\":{\"accept_bdt_push\":false}");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(report(p), "{}");
  p = create("");
  EXPECT_EQ(report(p), "{}");
}

TEST_F(Bip, ReceivePathChecksEveryLength) {
  datalink_bip_t *p = start("");
  ASSERT_NE(p, nullptr);
  const peer_t a = peer("127.0.0.2");
  std::string log;

  log = deliver(a, p->local, msg(0x0A, bytes_t(1497, 0x01)));
  ASSERT_EQ(g_delivered.size(), 1u);
  const delivered_t &d = g_delivered[0];
  EXPECT_EQ(d.in_port, p->port_id);
  EXPECT_EQ(d.flags, 0);
  EXPECT_EQ(d.npdu.size(), 1497u);
  EXPECT_EQ(d.src.net, 0);
  ASSERT_EQ(d.src.mac_len, 6);
  EXPECT_EQ(bytes_t(d.src.mac, d.src.mac + 6), addr_bytes(a.addr(), a.port()));

  struct drop_case {
    bytes_t m;
    std::string line;
  };
  const std::string from = "port(" + std::to_string(p->port_id) + ") from " + a.text();
  bytes_t bad_len = msg(0x0A, k_npdu);
  bad_len[3] += 1;
  const drop_case drops[] = {
      {msg(0x0A, bytes_t(1498, 0)), from + " invalid mpdu_len(1498)"},
      {msg(0x04, bytes_t(1504, 0)), from + " invalid forwarded mpdu_len(1498)"},
      {bytes_t{0x81, 0x0A, 0x00}, from + " invalid mpdu_len(-1)"},
      {bytes_t(2000, 0x81), from + " invalid mpdu_len(1996)"},  // truncated by the kernel
      {bytes_t{0x82, 0x0A, 0x00, 0x05, 0x01}, from + " unknown BVLC Type(0x82)"},
      {bad_len, from + " the bvlc length(9) is not equal to rx_bytes(8)"},
      {msg(0x0C, {}), from + " Unknown BVLC Function(12)"},
      {msg(0x0B, k_npdu), "drop original broadcast npdu from " + a.text() + " send to unicast address"},
      {msg(0x09, k_npdu), "unexpected Msg from " + a.text() + " for Non-BBMD"},
  };
  for (const drop_case &c : drops) {
    SCOPED_TRACE(c.line);
    const uint32_t before = p->capture.next_sn;
    log = deliver(a, p->local, c.m);
    EXPECT_LOG(log, c.line);
    EXPECT_EQ(g_delivered.size(), 1u);
    if (c.m.size() > BIP_RX_BUF_SIZE) {
      EXPECT_EQ(p->capture.next_sn, before);  // never captured
    }
  }

  // The largest Forwarded-NPDU; a plain node takes it from anyone, with the
  // originator as source.
  g_delivered.clear();
  log = deliver(a, p->local, forwarded(ip("10.1.2.3"), 47808, bytes_t(1497, 0x02)));
  ASSERT_EQ(g_delivered.size(), 1u) << log;
  EXPECT_EQ(g_delivered[0].flags, DL_PACKET_BROADCAST);
  EXPECT_EQ(g_delivered[0].npdu.size(), 1497u);
  EXPECT_EQ(bytes_t(g_delivered[0].src.mac, g_delivered[0].src.mac + 6), addr_bytes(ip("10.1.2.3"), 47808));

  // Broadcasts come in on the subnet-broadcast socket.
  log = deliver(a, p->broadcast, msg(0x0B, k_npdu));
  ASSERT_EQ(g_delivered.size(), 2u) << log;
  EXPECT_EQ(g_delivered[1].flags, DL_PACKET_BROADCAST);
  EXPECT_EQ(g_delivered[1].npdu, k_npdu);
  log = deliver(a, p->broadcast, msg(0x0A, k_npdu));
  EXPECT_LOG(log, "drop original unicast npdu from " + a.text() + " send to broadcast address");
  EXPECT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(p->rx_all, 3u);
  EXPECT_EQ(p->rx_ok, 3u);

  // Received datagrams are captured with the socket's address as destination.
  std::vector<capture_rec_t> recs = records(p);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().dst.sin_addr.s_addr, p->broadcast.sin_addr.s_addr);
  EXPECT_EQ(recs.back().src.sin_port, a.sa.sin_port);
}

// Datagrams queued together: one readiness event takes at most a burst, an
// oversized one among them is refused by its real length and never captured,
// and the others arrive in order, each in its own buffer with full headroom.
TEST_F(Bip, BurstKeepsOrderAroundAnOversizedDatagram) {
  datalink_bip_t *p = start("");
  ASSERT_NE(p, nullptr);
  const peer_t a = peer("127.0.0.2");
  const size_t total = BIP_RX_BURST + 2;
  const size_t oversized = 1;
  std::vector<bytes_t> sent;
  for (size_t i = 0; i < total; ++i) {
    sent.push_back(i == oversized ? bytes_t(2000, 0x81) : msg(0x0A, bytes_t(10 + i, static_cast<uint8_t>(i))));
    send(a, p->local, sent.back());
  }
  const uint32_t captured = p->capture.next_sn;
  CaptureStdout();
  EXPECT_EQ(el_run_once(el_default(), 0), 1);  // one event
  const std::string log = GetCapturedStdout();
  EXPECT_LOG(log, "port(" + std::to_string(p->port_id) + ") from " + a.text() + " invalid mpdu_len(1996)");
  EXPECT_EQ(g_delivered.size(), static_cast<size_t>(BIP_RX_BURST - 1));
  EXPECT_EQ(p->capture.next_sn - captured, static_cast<uint32_t>(BIP_RX_BURST - 1));
  EXPECT_EQ(pump(), "");
  ASSERT_EQ(g_delivered.size(), total - 1);
  size_t k = 0;
  for (size_t i = 0; i < total; ++i) {
    if (i == oversized) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(g_delivered[k].npdu, bytes_t(sent[i].begin() + 4, sent[i].end()));
    EXPECT_EQ(g_delivered[k].headroom, BUF_HEADROOM + 4);
    ++k;
  }
  const std::vector<capture_rec_t> recs = records(p);
  ASSERT_EQ(recs.size(), total - 1);
  EXPECT_EQ(recs[1].data, sent[2]);
  EXPECT_EQ(p->rx_all, total - 1);
  EXPECT_EQ(p->rx_ok, total - 1);
}

// Relays what port g_relay.in delivers through g_relay.out, as the network
// layer would: to each NPDU's first byte's destination (g_relay.dst).
struct relay_t {
  datalink_bip_t *out = nullptr;
  std::vector<sockaddr_in> dst;  // by the NPDU's last byte
  int results_after = -1;        // a BVLC-Result sent directly after this one
  std::vector<int> rc;
};
relay_t g_relay;
int _relay_rx(dl_packet_t *pkt) noexcept {
  const uint8_t i = pkt->buf.data[pkt->buf.length - 1];
  dl_mac_t mac{6, {}};
  memcpy(mac.addr, &g_relay.dst[i].sin_addr, 4);
  memcpy(mac.addr + 4, &g_relay.dst[i].sin_port, 2);
  g_relay.rc.push_back(g_relay.out->ops.send_pdu(g_relay.out, &mac, &pkt->buf, 0, 0));
  if (i == g_relay.results_after) (void)bvlc_send_bvlc_result(g_relay.out, &g_relay.dst[0], 0x30);
  return 0;
}

TEST_F(Bip, NpdusOfOneEventLeaveInOrderWithEveryFailureReported) {
  datalink_bip_t *in = start("");
  datalink_bip_t *out = start("");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  dl_set_receiver(in, _relay_rx, nullptr);
  const peer_t a = peer("127.0.0.2"), b = peer("127.0.0.3");
  sockaddr_in nowhere = b.sa;
  nowhere.sin_port = 0;  // refused by sendto
  g_relay = relay_t{out, {b.sa, b.sa, nowhere, b.sa, b.sa}, 3, {}};
  std::vector<bytes_t> want;
  for (uint8_t i = 0; i < BIP_RX_BURST; ++i) {
    const bytes_t npdu = {0x01, 0x00, 0x10, 0x08, i};
    send(a, in->local, msg(0x0A, npdu));
    if (i != 2) want.push_back(msg(0x0A, npdu));
    if (i == 3) want.push_back(result(0x30));
  }
  CaptureStdout();
  EXPECT_EQ(el_run_once(el_default(), 0), 1);  // one event, one burst
  const std::string log = GetCapturedStdout();
  // Queued, every send was taken; the one refused is reported when it left.
  EXPECT_EQ(g_relay.rc, std::vector<int>(BIP_RX_BURST, 0));
  EXPECT_LOG(log, "[WARN]bvlc_send_mpdu: port(" + std::to_string(out->port_id) + ") sendto to 127.0.0.3:0 failed cause " +
                      strerror(EINVAL));
  EXPECT_LOG(log, "[WARN]bip_send_pdu: blvc_send_mpu failed");
  EXPECT_EQ(take(b), want);  // in order, the direct send after what was queued before it
  EXPECT_EQ(out->tx_all, static_cast<uint32_t>(BIP_RX_BURST));
  EXPECT_EQ(out->tx_ok, static_cast<uint32_t>(BIP_RX_BURST - 1));
  std::vector<bytes_t> captured;
  for (const capture_rec_t &c : records(out)) captured.push_back(c.data);
  EXPECT_EQ(captured, want);
  // Outside an event a send leaves at once.
  EXPECT_EQ(send_npdu(out), 0);
  EXPECT_EQ(records(out).size(), want.size() + 1);
}

TEST_F(Bip, TypeUnmatchIsAcceptedWhenAllowed) {
  datalink_bip_t *p = start(",\"allow_type_unmatch\":true");
  ASSERT_NE(p, nullptr);
  const peer_t a = peer("127.0.0.2");
  std::string log = deliver(a, p->local, msg(0x0B, k_npdu));
  EXPECT_LOG(log, "accept original broadcast npdu from " + a.text() + " send to unicast address");
  log = deliver(a, p->broadcast, msg(0x0A, k_npdu));
  EXPECT_LOG(log, "accept original unicast npdu from " + a.text() + " send to broadcast address");
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[0].flags, DL_PACKET_BROADCAST);
  EXPECT_EQ(g_delivered[1].flags, 0);
}

TEST_F(Bip, SendPathAndOwnTraffic) {
  datalink_bip_t *p = start("");
  ASSERT_NE(p, nullptr);
  const peer_t a = peer("127.0.0.2");
  buf_space_t<1600> space;
  buf_t *b = &space.buf;
  ASSERT_EQ(buf_init(b, 1600), 0);
  b->length = 1498;
  CaptureStdout();
  EXPECT_EQ(p->ops.send_pdu(p, nullptr, b, 0, 0), -EMSGSIZE);
  EXPECT_EQ(p->tx_all, 1u);
  EXPECT_EQ(p->tx_ok, 0u);

  memcpy(b->data, k_npdu.data(), k_npdu.size());
  b->length = static_cast<uint32_t>(k_npdu.size());
  uint8_t *data = b->data;
  dl_mac_t dst{6, {}};
  memcpy(dst.addr, &a.sa.sin_addr, 4);
  memcpy(dst.addr + 4, &a.sa.sin_port, 2);
  EXPECT_EQ(p->ops.send_pdu(p, &dst, b, 0, 0), 0);
  EXPECT_EQ(b->data, data);  // the header is removed again
  EXPECT_EQ(take(a), (std::vector<bytes_t>{msg(0x0A, k_npdu)}));

  struct dst_case {
    dl_mac_t mac;
    const char *line;
  };
  dst_case bad[] = {{{6, {127, 255, 255, 255, 0, 1}}, "dst mac is broadcast ip"},
                    {{6, {255, 255, 255, 255, 0, 1}}, "dst mac is broadcast ip"},
                    {{6, {}}, "dst mac is myself"},
                    {{2, {1, 2}}, "invalid dst mac len"}};
  memcpy(bad[2].mac.addr, &p->local.sin_addr, 4);
  memcpy(bad[2].mac.addr + 4, &p->local.sin_port, 2);
  for (const dst_case &c : bad) {
    EXPECT_EQ(p->ops.send_pdu(p, &c.mac, b, 0, 0), -EINVAL);
    EXPECT_EQ(p->ops.check_dst(p, &c.mac), 0);
  }
  EXPECT_EQ(p->ops.check_dst(p, &dst), 1);
  const std::string log = GetCapturedStdout();
  for (const dst_case &c : bad) EXPECT_LOG(log, c.line);

  // A broadcast goes to the subnet; it comes back on the broadcast socket
  // and is dropped without a line.
  EXPECT_EQ(p->ops.send_pdu(p, nullptr, b, 0, 0), 0);
  EXPECT_EQ(pump(), "");
  EXPECT_TRUE(g_delivered.empty());
  EXPECT_EQ(p->tx_all, 7u);
  EXPECT_EQ(p->tx_ok, 2u);
  // The same datagram on the unicast socket would be a duplicated address.
  dl_packet_space_t<BIP_RX_BUF_SIZE> rx;
  ASSERT_EQ(buf_init(&rx.pkt.buf, BIP_RX_BUF_SIZE), 0);
  const bytes_t own = msg(0x0B, k_npdu);
  memcpy(rx.pkt.buf.data, own.data(), own.size());
  CaptureStdout();
  bip_handle_datagram(p, bip_sock_t::unicast, &p->local, &rx.pkt, static_cast<uint32_t>(own.size()));
  EXPECT_LOG(GetCapturedStdout(), "duplicated local ip:port");

  // The sent broadcast is captured and renders as an IPv4/UDP packet.
  std::vector<capture_rec_t> recs = records(p);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].dst.sin_addr.s_addr, p->broadcast.sin_addr.s_addr);
  EXPECT_EQ(recs[1].data, msg(0x0B, k_npdu));
  uint8_t out[CAPTURE_PACKET_MAX];
  uint32_t pos = p->capture.oldest_pos, len;
  uint64_t delta;
  pos = capture_decode_record(&p->capture, pos, &delta, nullptr, &len, nullptr) + len;
  pos = capture_decode_record(&p->capture, pos, &delta, nullptr, &len, nullptr);
  ASSERT_EQ(bip_decode_capture(&p->capture, out, pos, len), 8u + 28u);
  const bytes_t head(out, out + 28);
  const bytes_t want = {0x45, 0, 0, 36, 0, 0, 0, 0, 255, 17, 0, 0, 127, 0, 0, 1, 127, 255, 255, 255};
  EXPECT_EQ(bytes_t(head.begin(), head.begin() + 20), want);
  const uint16_t my_port = ntohs(p->local.sin_port);
  EXPECT_EQ(bytes_t(head.begin() + 20, head.begin() + 24), cat({be16(my_port), be16(my_port)}));
  EXPECT_EQ(bytes_t(head.begin() + 24, head.begin() + 26), be16(16));
  EXPECT_EQ(bytes_t(out + 28, out + 36), msg(0x0B, k_npdu));

  uint8_t mac[6];
  EXPECT_EQ(p->ops.get_local_mac(p, mac), 6);
  EXPECT_EQ(bytes_t(mac, mac + 6), addr_bytes(ip("127.0.0.1"), ntohs(p->local.sin_port)));
}

// Read-FDT-Ack answers of a BBMD, by UDP port of each entry: {ttl, remaining}.
std::map<uint16_t, std::pair<uint16_t, uint16_t>> fdt_of(const bytes_t &ack) {
  std::map<uint16_t, std::pair<uint16_t, uint16_t>> m;
  for (size_t i = 4; i + 10 <= ack.size(); i += 10)
    m[static_cast<uint16_t>(ack[i + 4] << 8 | ack[i + 5])] = {static_cast<uint16_t>(ack[i + 6] << 8 | ack[i + 7]),
                                                              static_cast<uint16_t>(ack[i + 8] << 8 | ack[i + 9])};
  return m;
}

TEST_F(Bip, ForeignDevicesRegisterAgeAndAreDeleted) {
  datalink_bip_t *p = start(",\"bbmd\":{}");
  ASSERT_NE(p, nullptr);
  const peer_t a = peer("127.0.0.2"), b = peer("127.0.0.3"), c = peer("127.0.0.4");
  deliver(a, p->local, msg(0x05, be16(0)));
  deliver(b, p->local, msg(0x05, be16(65506)));
  deliver(c, p->local, msg(0x05, be16(65535)));
  for (const peer_t &x : {a, b, c}) EXPECT_EQ(take(x), (std::vector<bytes_t>{result(0)}));

  deliver(a, p->local, msg(0x06, {}));
  std::vector<bytes_t> got = take(a);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 34u);
  EXPECT_EQ(got[0][1], 0x07);
  auto fdt = fdt_of(got[0]);
  EXPECT_EQ(fdt[a.port()], std::make_pair(uint16_t{30}, uint16_t{30}));
  EXPECT_EQ(fdt[b.port()], std::make_pair(uint16_t{65535}, uint16_t{65535}));
  EXPECT_EQ(fdt[c.port()], std::make_pair(uint16_t{65535}, uint16_t{65535}));

  json_item_t *mib = p->ops.get_mib(p);
  char *t = json_print_buffered(mib, 64, 0);
  const std::string mib_text = t;
  free(t);
  json_delete(mib);
  EXPECT_LOG(mib_text, "{\"dst_fd\":\"" + a.text() + "\",\"time-to-live\":30,\"seconds_remaining\":30}");

  // A stays for its time-to-live plus the 30 s grace, renewal restarts it.
  std::string log = advance(20 * 20);
  deliver(b, p->local, msg(0x05, be16(0)));
  (void)take(b);
  log = advance(10 * 20 - 1);
  EXPECT_EQ(p->bbmd->fdt_count, 3u);
  log = advance(1);
  EXPECT_LOG(log, "[INFO]bvlc_fdt_aging: port(" + std::to_string(p->port_id) + ") foreign device " + a.text() +
                      " timeout(30 seconds)");
  EXPECT_EQ(p->bbmd->fdt_count, 2u);
  log = advance(20 * 20);
  EXPECT_EQ(p->bbmd->fdt_count, 1u);  // b renewed 20 s later with 30 s

  // Broadcasts no longer reach A.
  deliver(c, p->local, msg(0x09, k_npdu));
  EXPECT_TRUE(take(a).empty());

  // Delete-FDT-Entry: any sender, exact result codes.
  log = deliver(a, p->local, msg(0x08, addr_bytes(c.addr(), c.port())));
  EXPECT_EQ(take(a), (std::vector<bytes_t>{result(0)}));
  EXPECT_LOG(log, "foreign device " + c.text() + " deleted by " + a.text());
  log = deliver(a, p->local, msg(0x08, addr_bytes(c.addr(), c.port())));
  EXPECT_EQ(take(a), (std::vector<bytes_t>{result(0x50)}));
  EXPECT_LOG(log, "to delete non-existen " + c.text());
  log = deliver(a, p->local, msg(0x06, {0}));  // wrong length: no answer
  EXPECT_LOG(log, "invalid data len(5)");
  EXPECT_TRUE(take(a).empty());
}

TEST_F(Bip, FdtIsFullAtOneHundredFortyNine) {
  datalink_bip_t *p = start(",\"bbmd\":{}");
  ASSERT_NE(p, nullptr);
  auto reg = [p](uint32_t n) {
    buf_space_t<16> space;
    buf_t *b = &space.buf;
    (void)buf_init(b, 16);
    const bytes_t m = msg(0x05, be16(60));
    memcpy(b->data, m.data(), m.size());
    b->length = static_cast<uint32_t>(m.size());
    const sockaddr_in from = bip_sockaddr(ip("127.9.0.0") + n, static_cast<uint16_t>(40000 + n));
    return bvlc_receive_register_foreign_device(p, &from, b);
  };
  CaptureStdout();
  for (uint32_t i = 0; i < FDT_MAX_ENTRIES; ++i) ASSERT_EQ(reg(i), 0) << i;
  EXPECT_EQ(reg(FDT_MAX_ENTRIES), -1);
  EXPECT_EQ(reg(7), 0);  // a registered one still renews
  EXPECT_LOG(GetCapturedStdout(), "fdt is already full");
  EXPECT_EQ(p->bbmd->fdt_count, FDT_MAX_ENTRIES);

  // A plain node refuses registrations with the NAK.
  datalink_bip_t *plain = start("");
  const peer_t a = peer("127.0.0.2");
  deliver(a, plain->local, msg(0x05, be16(60)));
  EXPECT_EQ(take(a), (std::vector<bytes_t>{result(0x30)}));
  deliver(a, plain->local, msg(0x06, {}));
  deliver(a, plain->local, msg(0x02, {}));
  deliver(a, plain->local, msg(0x08, addr_bytes(1, 2000)));
  deliver(a, plain->local, msg(0x01, {}));
  EXPECT_EQ(take(a), (std::vector<bytes_t>{result(0x40), result(0x20), result(0x50), result(0x10)}));
}

TEST_F(Bip, ReadAndWriteBdt) {
  const peer_t a = peer("127.0.0.2"), b = peer("127.0.0.3");
  datalink_bip_t *p = start(",\"bbmd\":{\"BDT\":[\"" + b.text() + "\",\"" + a.text() + "\"]}");
  ASSERT_NE(p, nullptr);
  const uint32_t me = ip("127.0.0.1");
  const uint16_t my_port = ntohs(p->local.sin_port);
  const uint32_t all = 0xFFFFFFFF;

  deliver(a, p->local, msg(0x02, {}));
  const bytes_t ack = msg(0x03, cat({entry(a.addr(), a.port(), all), entry(b.addr(), b.port(), all),
                                     entry(me, my_port, all)}));
  std::vector<bytes_t> got = take(a);
  ASSERT_EQ(got.size(), 1u);
  // Peers in BDT order (by port first), the own entry last.
  if (a.port() == b.port() || ((a.port() & 0xFF) << 8 | a.port() >> 8) < ((b.port() & 0xFF) << 8 | b.port() >> 8))
    EXPECT_EQ(got[0], ack);
  else
    EXPECT_EQ(got[0], msg(0x03, cat({entry(b.addr(), b.port(), all), entry(a.addr(), a.port(), all),
                                     entry(me, my_port, all)})));

  struct write_case {
    const char *name;
    bytes_t body;
    uint16_t code;
    const char *line;
  };
  const write_case writes[] = {
      {"own mask neither all ones nor local", cat({entry(me, my_port, 0xFFFF0000), entry(a.addr(), a.port(), all)}),
       0x10, "unmatched netmask 255.255.0.0 for local BBMD"},
      {"no own entry", entry(a.addr(), a.port(), all), 0x10, "no local entry in BDT"},
      {"two own entries", cat({entry(me, my_port, all), entry(me, my_port, all)}), 0x10, "duplicated local entry"},
      {"bad peer", cat({entry(me, my_port, all), entry(a.addr(), 1000, all)}), 0x10, "check bdt entry failed"},
  };
  for (const write_case &w : writes) {
    SCOPED_TRACE(w.name);
    const std::string log = deliver(a, p->local, msg(0x01, w.body));
    EXPECT_EQ(take(a), (std::vector<bytes_t>{result(w.code)}));
    EXPECT_LOG(log, w.line);
    EXPECT_EQ(p->bbmd->bdt_count, 2u);
    EXPECT_FALSE(datalink_cfg_changed_test(p->port_id));
  }
  std::string log = deliver(a, p->local, msg(0x01, bytes_t(9, 0)));
  EXPECT_LOG(log, "invalid payload_len(9)");
  EXPECT_TRUE(take(a).empty());

  // The same table: accepted, nothing changed.
  log = deliver(a, p->local, msg(0x01, cat({entry(me, my_port, all), entry(a.addr(), a.port(), all),
                                            entry(b.addr(), b.port(), all)})));
  EXPECT_EQ(take(a), (std::vector<bytes_t>{result(0)}));
  EXPECT_FALSE(datalink_cfg_changed_test(p->port_id));
  EXPECT_FALSE(has(log, "receive new BDT"));

  // A new table with the local /8 mask on the own entry sets router_broadcast.
  log = deliver(a, p->local, msg(0x01, cat({entry(a.addr(), a.port(), all), entry(me, my_port, 0xFF000000)})));
  EXPECT_EQ(take(a), (std::vector<bytes_t>{result(0)}));
  EXPECT_LOG(log, "receive new BDT from " + a.text());
  EXPECT_TRUE(datalink_cfg_changed_test(p->port_id));
  EXPECT_EQ(report(p), "{\"bbmd\":{\"router_broadcast\":true,\"BDT\":[\"" + a.text() + "\"]}}");
  deliver(b, p->local, msg(0x02, {}));
  EXPECT_EQ(take(b), (std::vector<bytes_t>{msg(0x03, cat({entry(a.addr(), a.port(), all),
                                                          entry(me, my_port, 0xFF000000)}))}));

  // A BBMD that does not take pushes refuses.
  datalink_bip_t *q = start(",\"bbmd\":{\"accept_bdt_push\":false}");
  log = deliver(a, q->local, msg(0x01, entry(me, ntohs(q->local.sin_port), all)));
  EXPECT_EQ(take(a), (std::vector<bytes_t>{result(0x10)}));
  EXPECT_LOG(log, "not accept bdt push from " + a.text());
}

TEST_F(Bip, BroadcastForwardingOneHopAndTwoHop) {
  const peer_t two = peer("127.0.0.2");
  const peer_t one = peer("127.0.1.255");  // receives the directed broadcast of 127.0.1.0/24
  const peer_t fd = peer("127.0.0.7"), fd2 = peer("127.0.0.8"), node = peer("127.0.0.9");
  const std::string bdt = "\"" + two.text() + "\",\"127.0.1.0/24:" + std::to_string(one.port()) + "\"";
  datalink_bip_t *p = start(",\"bbmd\":{\"BDT\":[" + bdt + "]}");
  ASSERT_NE(p, nullptr);
  const uint32_t me = ip("127.0.0.1");
  const uint16_t my_port = ntohs(p->local.sin_port);
  deliver(fd, p->local, msg(0x05, be16(60)));
  deliver(fd2, p->local, msg(0x05, be16(60)));
  (void)take(fd);
  (void)take(fd2);

  // The BBMD's own broadcast: the subnet, both peers, every foreign device.
  EXPECT_EQ(send_npdu(p), 0);
  EXPECT_EQ(pump(), "");
  const std::vector<bytes_t> fwd_me = {forwarded(me, my_port)};
  EXPECT_EQ(take(two), fwd_me);
  EXPECT_EQ(take(one), fwd_me);
  EXPECT_EQ(take(fd), fwd_me);
  EXPECT_EQ(take(fd2), fwd_me);
  EXPECT_EQ(sent_to(p, p->broadcast, 0x0B), 1);

  // An Original-Broadcast from the subnet goes to peers and foreign devices.
  deliver(node, p->broadcast, msg(0x0B, k_npdu));
  const std::vector<bytes_t> fwd_node = {forwarded(node.addr(), node.port())};
  EXPECT_EQ(take(two), fwd_node);
  EXPECT_EQ(take(one), fwd_node);
  EXPECT_EQ(take(fd), fwd_node);
  EXPECT_EQ(take(fd2), fwd_node);
  ASSERT_EQ(g_delivered.size(), 1u);

  // Distribute-Broadcast-To-Network from a registered foreign device: the
  // subnet, the peers, the other foreign devices; delivered; no result.
  deliver(fd, p->local, msg(0x09, k_npdu));
  const std::vector<bytes_t> fwd_fd = {forwarded(fd.addr(), fd.port())};
  EXPECT_TRUE(take(fd).empty());
  EXPECT_EQ(take(fd2), fwd_fd);
  EXPECT_EQ(take(two), fwd_fd);
  EXPECT_EQ(take(one), fwd_fd);
  EXPECT_EQ(sent_to(p, p->broadcast, 0x04), 1);
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[1].flags, DL_PACKET_BROADCAST);
  EXPECT_EQ(bytes_t(g_delivered[1].src.mac, g_delivered[1].src.mac + 6), addr_bytes(fd.addr(), fd.port()));
  // ... and from an unregistered sender: the NAK and nothing else.
  std::string log = deliver(node, p->local, msg(0x09, k_npdu));
  EXPECT_EQ(take(node), (std::vector<bytes_t>{result(0x60)}));
  EXPECT_LOG(log, "from unregistered device " + node.text());
  EXPECT_TRUE(take(two).empty());
  EXPECT_EQ(g_delivered.size(), 2u);

  // A Forwarded-NPDU from a peer by unicast: re-broadcast on the subnet and
  // sent to every foreign device, never to other BBMDs.
  const uint32_t orig = ip("10.5.5.5");
  deliver(two, p->local, forwarded(orig, 47808));
  const std::vector<bytes_t> fwd_orig = {forwarded(orig, 47808)};
  EXPECT_EQ(take(fd), fwd_orig);
  EXPECT_EQ(take(fd2), fwd_orig);
  EXPECT_TRUE(take(one).empty());
  EXPECT_EQ(sent_to(p, p->broadcast, 0x04), 2);
  ASSERT_EQ(g_delivered.size(), 3u);
  EXPECT_EQ(bytes_t(g_delivered[2].src.mac, g_delivered[2].src.mac + 6), addr_bytes(orig, 47808));
  // The same by subnet broadcast: only the foreign devices.
  deliver(two, p->broadcast, forwarded(orig, 47808));
  EXPECT_EQ(take(fd), fwd_orig);
  EXPECT_EQ(sent_to(p, p->broadcast, 0x04), 2);
  EXPECT_EQ(g_delivered.size(), 4u);

  // Not from a BDT peer, or from a peer's address with another port: dropped.
  const peer_t stranger = peer("127.0.0.2");  // the peer's address, another port
  log = deliver(stranger, p->local, forwarded(orig, 47808));
  EXPECT_LOG(log, "drop unicast from BBMD " + stranger.text() + " not in local BDT");
  log = deliver(node, p->broadcast, forwarded(orig, 47808));
  EXPECT_LOG(log, "drop broadcast from BBMD " + node.text() + " not in local BDT");
  log = deliver(two, p->local, forwarded(me, my_port));
  EXPECT_LOG(log, "invalid original ip:port same as myself");
  EXPECT_EQ(g_delivered.size(), 4u);
  EXPECT_TRUE(take(fd).empty());

  // multi_bbmd takes Forwarded-NPDUs from any BBMD.
  datalink_bip_t *m = start(",\"bbmd\":{\"multi_bbmd\":true}");
  deliver(node, m->local, forwarded(orig, 47808));
  EXPECT_EQ(g_delivered.size(), 5u);
}

TEST_F(Bip, NatBbmdReachesOnlyPeersAndForeignDevices) {
  // Every address of lo lies in the real subnet, so no BDT peer is possible here.
  const peer_t two = peer("127.0.0.2"), fd = peer("127.0.0.3");
  std::string log;
  datalink_bip_t *p = create(",\"bbmd\":{\"NAT\":\"198.51.100.7:47808\",\"router_broadcast\":true}", 0, nullptr, &log);
  ASSERT_NE(p, nullptr) << log;
  EXPECT_LOG(log, "router_broadcast is ignored because of NAT");
  ASSERT_EQ(p->ops.startup(p), 0);
  ASSERT_EQ(datalink_capture_setup(p, 1, 65536), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->broadcast_watch.fd, -1);
  uint8_t mac[6];
  EXPECT_EQ(p->ops.get_local_mac(p, mac), 6);
  EXPECT_EQ(bytes_t(mac, mac + 6), addr_bytes(ip("198.51.100.7"), 47808));
  // Foreign devices inside the real subnet are refused under NAT.
  const sockaddr_in real = p->bbmd->real_local;
  log = deliver(fd, real, msg(0x05, be16(60)));
  EXPECT_EQ(take(fd), (std::vector<bytes_t>{result(0x30)}));
  EXPECT_LOG(log, "don't accept FD " + fd.text() + " in local subnet because of NAT");

  EXPECT_EQ(send_npdu(p), 0);
  EXPECT_EQ(p->tx_ok, 1u);
  EXPECT_EQ(sent_to(p, p->broadcast, 0x0B), 0);  // no local broadcast
  // The own BDT entry carries the NAT address and all ones.
  deliver(two, real, msg(0x02, {}));
  EXPECT_EQ(take(two), (std::vector<bytes_t>{msg(0x03, entry(ip("198.51.100.7"), 47808, 0xFFFFFFFF))}));
  // A datagram from the real address is ours.
  dl_packet_space_t<BIP_RX_BUF_SIZE> rx;
  ASSERT_EQ(buf_init(&rx.pkt.buf, BIP_RX_BUF_SIZE), 0);
  memcpy(rx.pkt.buf.data, k_npdu.data(), k_npdu.size());
  CaptureStdout();
  bip_handle_datagram(p, bip_sock_t::unicast, &real, &rx.pkt, 4);
  EXPECT_LOG(GetCapturedStdout(), "duplicated real ip:port");
}

TEST_F(Bip, BdtPushVisitsEveryPeerInTurn) {
  const peer_t a = peer("127.0.0.2"), b = peer("127.0.0.3"), c = peer("127.0.0.4");
  datalink_bip_t *p =
      start(",\"bbmd\":{\"push_interval\":60,\"BDT\":[\"" + a.text() + "\",\"" + b.text() + "\",\"" + c.text() + "\"]}");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->bbmd->push_step, 20000u);
  const peer_t *by_order[3];
  for (int i = 0; i < 3; ++i)
    for (const peer_t *x : {&a, &b, &c})
      if (x->port() == p->bbmd->bdt[i].port && x->addr() == p->bbmd->bdt[i].addr) by_order[i] = x;
  advance(1);
  for (int round = 0; round < 4; ++round) {
    const peer_t &due = *by_order[round % 3];
    std::vector<bytes_t> got = take(due);
    ASSERT_EQ(got.size(), 1u) << round;
    EXPECT_EQ(got[0][1], 0x01);
    EXPECT_EQ(got[0].size(), 4u + 4 * 10);
    for (const peer_t *x : {&a, &b, &c}) EXPECT_TRUE(take(*x).empty());
    advance(20 * 20 - 1);
    for (const peer_t *x : {&a, &b, &c}) EXPECT_TRUE(take(*x).empty());
    advance(1);
  }
  // Without peers no timer runs.
  const size_t timers = tw_timer_count(tw_default());
  datalink_bip_t *q = start(",\"bbmd\":{\"push_interval\":60}");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(tw_timer_count(tw_default()), timers);
}

// Two of our BBMDs that push to each other exchange one Write-BDT each per
// interval, not one every tick.
TEST_F(Bip, PushingBbmdsDoNotPingPong) {
  const uint16_t px = test_ports_free();
  const uint16_t py = test_ports_free();
  datalink_bip_t *x = start(",\"bbmd\":{\"push_interval\":30,\"BDT\":[\"127.0.0.1:" + std::to_string(py) + "\"]}", px);
  datalink_bip_t *y = start(",\"bbmd\":{\"push_interval\":30,\"BDT\":[\"127.0.0.1:" + std::to_string(px) + "\"]}", py);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  for (int i = 0; i < 100; ++i) advance(1);
  EXPECT_EQ(sent_to(x, y->local, 0x01), 1);
  EXPECT_EQ(sent_to(y, x->local, 0x01), 1);
  EXPECT_EQ(sent_to(x, y->local, 0x00), 1);  // the result of y's push
  advance(600);
  EXPECT_EQ(sent_to(x, y->local, 0x01), 2);
  EXPECT_EQ(sent_to(y, x->local, 0x01), 2);
}

TEST_F(Bip, ForeignDeviceRegistersAndBroadcastsThroughItsBbmd) {
  const peer_t bbmd = peer("127.0.0.2");
  datalink_bip_t *p =
      start(",\"fd_client\":{\"dst_bbmd\":\"" + bbmd.text() + "\",\"ttl\":60,\"register_interval\":30}");
  ASSERT_NE(p, nullptr);
  const std::vector<bytes_t> reg = {msg(0x05, be16(60))};
  EXPECT_TRUE(take(bbmd).empty());
  advance(1);
  EXPECT_EQ(take(bbmd), reg);
  // A NAK neither stops nor hurries the registration.
  std::string log = deliver(bbmd, p->local, result(0x30));
  EXPECT_LOG(log, "from " + bbmd.text() + " Register-Foreign-Device NAK");
  advance(30 * 20 - 1);
  EXPECT_TRUE(take(bbmd).empty());
  advance(1);
  EXPECT_EQ(take(bbmd), reg);

  EXPECT_EQ(send_npdu(p), 0);
  EXPECT_EQ(take(bbmd), (std::vector<bytes_t>{msg(0x09, k_npdu)}));

  // Stopped, it registers no more; started again, at the next tick.
  p->ops.stop(p);
  advance(31 * 20);
  EXPECT_TRUE(take(bbmd).empty());
  EXPECT_EQ(p->ops.startup(p), 0);
  advance(1);
  EXPECT_EQ(take(bbmd), reg);
}

}  // namespace
