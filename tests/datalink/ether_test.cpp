// Ethernet port on a veth pair inside a network namespace of its own: a raw
// socket on the peer end checks the frames the port sends and feeds it frames
// that test the length field, the LLC header, padding, broadcast and the
// unicast filter. Needs root (the port and the namespace do).
#include "datalink/ether.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ether_test_util.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/resource.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// What the network layer was handed.
struct delivered_t {
  uint8_t in_port;
  uint8_t flags;
  uint8_t mac_len;
  bytes mac;
  bytes npdu;
  uint32_t headroom;
};
std::vector<delivered_t> g_rx;

bool g_netns = false;

class EtherEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    g_netns = ether_test_netns();
  }
  void TearDown() override {
    platform_resource_exit();
    el_exit(el_default());
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new EtherEnv);

// Sends an NPDU through the port from a buffer with the usual headroom.
int _send(datalink_t *p, const dl_mac_t *dst, const bytes &npdu) {
  auto *space = new buf_space_t<1600>;
  buf_t *b = &space->buf;
  EXPECT_EQ(buf_init(b, 1600), 0);
  memcpy(b->data, npdu.data(), npdu.size());
  b->length = uint32_t(npdu.size());
  uint8_t *data = b->data;
  const int r = p->ops.send_pdu(p, dst, b, 0, 0);
  EXPECT_EQ(b->data, data) << "the header is taken off again";
  EXPECT_EQ(b->length, npdu.size());
  delete space;
  return r;
}

dl_mac_t _mac(const uint8_t *m, uint8_t len = 6) {
  dl_mac_t d{};
  d.len = len;
  memcpy(d.addr, m, 6);
  return d;
}

int _record_rx(dl_packet_t *pkt) noexcept;

class Ether : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "needs root and network namespaces";
    g_rx.clear();
    port_ = ether_test_create(R"({"dl_type": "ETH", "resource_name": "lan"})");
    ASSERT_NE(port_, nullptr);
    dl_set_receiver(port_, _record_rx, nullptr);
    ASSERT_EQ(port_->ops.startup(port_), 0);
  }
  void TearDown() override {
    if (port_ == nullptr) return;
    port_->ops.stop(port_);
    port_->ops.destroy(port_);
    EXPECT_EQ(el_watch_count(el_default()), 0u);
  }
  // Feeds a frame and then a marker frame, and runs the loop until the
  // marker arrives, so the first frame's fate is settled; the marker's
  // delivery is taken off again.
  void feed(const bytes &f) {
    const size_t before = g_rx.size();
    const uint32_t all = port_->rx_all, ok = port_->rx_ok;
    peer_.send(f);
    const bytes marker = {0x01, 0x00, 0x7e};
    peer_.send(ether_frame(k_port_mac, marker));
    for (int i = 0; i < 50 && (g_rx.empty() || g_rx.back().npdu != marker); ++i)
      (void)el_run_once(el_default(), 100);
    ASSERT_FALSE(g_rx.empty());
    ASSERT_EQ(g_rx.back().npdu, marker);
    ASSERT_GE(g_rx.size(), before + 1);
    g_rx.pop_back();
    port_->rx_all -= 1;
    port_->rx_ok -= 1;
    rx_all_ = port_->rx_all - all;
    rx_ok_ = port_->rx_ok - ok;
  }
  datalink_t *port_ = nullptr;
  EtherPeer peer_;
  uint32_t rx_all_ = 0, rx_ok_ = 0;
};

// Registered on the port in place of the network layer's receive path.
int _record_rx(dl_packet_t *pkt) noexcept {
  const uint8_t *floor = reinterpret_cast<const uint8_t *>(&pkt->buf + 1);
  g_rx.push_back({pkt->in_port, pkt->flags, pkt->src.mac_len,
                  bytes(pkt->src.mac, pkt->src.mac + pkt->src.mac_len),
                  bytes(pkt->buf.data, pkt->buf.data + pkt->buf.length),
                  uint32_t(pkt->buf.data - floor)});
  return 0;
}

}  // namespace

TEST(EtherFrame, DecodeBoundsEveryField) {
  struct {
    bytes frame;
    ether_rx_t kind;
    size_t npdu;
  } const cases[] = {
      {ether_frame(k_port_mac, ether_npdu(20, 1)), ether_rx_t::unicast, 20},      // padding is not NPDU
      {ether_frame(k_bcast, ether_npdu(1497, 1), -1, 0x82, 0), ether_rx_t::broadcast, 1497},
      {ether_frame(k_other_mac, ether_npdu(5, 1)), ether_rx_t::other_dst, 5},
      {ether_frame(k_port_mac, ether_npdu(20, 1), 46), ether_rx_t::unicast, 43},  // claims the padding too
      {ether_frame(k_port_mac, ether_npdu(20, 1), 47, 0x82, 0), ether_rx_t::truncated, 0},
      {ether_frame(k_port_mac, {}, 2), ether_rx_t::not_bacnet, 0},
      {ether_frame(k_port_mac, ether_npdu(4, 1), -1, 0x81), ether_rx_t::not_bacnet, 0},
      {ether_frame(k_port_mac, {}, 3, 0x82, 0), ether_rx_t::unicast, 0},
      {bytes(13, 0), ether_rx_t::truncated, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "frame of " << c.frame.size());
    ether_frame_t f;
    EXPECT_EQ(ether_frame_decode(c.frame, k_port_mac, &f), c.kind);
    EXPECT_EQ(f.npdu.size(), c.npdu);
    if (c.npdu != 0) {
      EXPECT_EQ(f.npdu.data(), c.frame.data() + 17);
    }
  }
}

TEST(EtherMac, TextBothWays) {
  char text[DL_MAC_TEXT_SIZE];
  EXPECT_EQ(ether_print_mac(text, k_bcast), 17);
  EXPECT_STREQ(text, "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(ether_print_mac(text, k_port_mac), 17);
  EXPECT_STREQ(text, "02:00:5e:10:00:01");
  struct {
    const char *text;
    int rc;
    uint8_t mac[6];
  } const cases[] = {
      {"02:00:5e:10:00:01", 0, {2, 0, 0x5e, 0x10, 0, 1}},
      {"2:0:5E:a:0:f", 0, {2, 0, 0x5e, 0x0a, 0, 0x0f}},
      {"02:00:5e:10:00:01 ", -EINVAL, {}},
      {"02:00:5e:10:00:012", -EINVAL, {}},
      {"02:00:5e:10:00", -EINVAL, {}},
      {" 2:0:5e:10:0:1", -EINVAL, {}},
      {"0x2:0:5e:10:0:1", -EINVAL, {}},
      {"-1:0:5e:10:0:1", -EINVAL, {}},
      {"02-00-5e-10-00-01", -EINVAL, {}},
      {"", -EINVAL, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    dl_mac_t m{};
    CaptureStdout();
    EXPECT_EQ(ether_parse_mac(&m, c.text), c.rc);
    const std::string out = GetCapturedStdout();
    if (c.rc == 0) {
      EXPECT_EQ(m.len, 6);
      EXPECT_EQ(memcmp(m.addr, c.mac, 6), 0);
    } else {
      EXPECT_EQ(out, std::string("[WARN]ether_parse_mac: invalid mac(") + c.text + ")\r\n");
    }
  }
}

TEST(EtherCreate, ConfigurationErrorsCreateNoPort) {
  if (!g_netns) GTEST_SKIP() << "needs root and network namespaces";
  struct {
    const char *doc;
    const char *line;
  } const cases[] = {
      {R"({"dl_type": "ETH"})", "[ERROR]ether_port_create: get resource_name item failed\r\n"},
      {R"({"dl_type": "ETH", "resource_name": 3})",
       "[ERROR]ether_port_create: get resource_name item failed\r\n"},
      {R"({"dl_type": "ETH", "resource_name": "none"})",
       "[ERROR]ether_port_create: get resource type failed by name: none\r\n"},
      {R"({"dl_type": "ETH", "resource_name": "usb0"})",
       "[ERROR]ether_port_create: resource type is not ETH: usb0\r\n"},
      {R"({"dl_type": "ETH", "resource_name": "long"})",
       "[ERROR]ether_port_create: ifname overflow(abcdefghijklmnop)\r\n"},
      {R"({"dl_type": "ETH", "resource_name": "max"})",
       "[ERROR]ether_port_create: ioctl SIOCGIFINDEX failed cause No such device\r\n"},
      {R"({"dl_type": "ETH", "resource_name": "gone"})",
       "[ERROR]ether_port_create: ioctl SIOCGIFINDEX failed cause No such device\r\n"},
      {R"({"dl_type": "ETH", "resource_name": "loop"})",
       "[ERROR]ether_port_create: get hw addr failed\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    CaptureStdout();
    EXPECT_EQ(ether_test_create(c.doc), nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.line);
    EXPECT_NE(out.find("[ERROR]datalink_port_create: create ether failed\r\n"), std::string::npos);
  }
}

TEST(EtherCreate, OnlyRootMayOpenThePort) {
  if (!g_netns) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(seteuid(65534), 0);
  CaptureStdout();
  datalink_t *p = ether_test_create(R"({"dl_type": "ETH", "resource_name": "lan"})");
  const std::string out = GetCapturedStdout();
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "[ERROR]ether_port_create: ether port should only run under root priveleges\r\n");
}

TEST(EtherCreate, PortHeadAndLeftoverKeys) {
  if (!g_netns) GTEST_SKIP() << "needs root and network namespaces";
  json_item_t *obj = json_parse(
      R"({"dl_type": "ETH", "resource_name": "lan", "capture_size": 70000, "speed": 10})");
  CaptureStdout();
  datalink_t *p = datalink_port_create(obj, nullptr);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]ether_port_create: unknown cfg item: speed\r\n");
  ASSERT_NE(p, nullptr);
  // The creator worked on a copy: the caller's object keeps its keys.
  EXPECT_NE(json_get_object_item(obj, "resource_name"), nullptr);
  json_delete(obj);
  EXPECT_EQ(dl_get_type(p), dl_type_t::eth);
  EXPECT_EQ(dl_get_mac_len(p), 6);
  EXPECT_EQ(p->max_npdu, 1497);
  EXPECT_EQ(dl_max_apdu(p), 1476);
  EXPECT_EQ(p->capture.size, 70000u);
  EXPECT_EQ(p->capture.link_type, 1);
  EXPECT_EQ(p->capture.raw_link_type, 1);
  EXPECT_EQ(p->capture.time_unit_us, 1000);
  uint8_t mac[6];
  EXPECT_EQ(p->ops.get_local_mac(p, mac), 6);
  EXPECT_EQ(memcmp(mac, k_port_mac, 6), 0);
  EXPECT_EQ(ether_get_hwaddr("eth_port", mac), 6);
  EXPECT_EQ(ether_get_hwaddr("lo", mac), 0);
  // A second start does nothing; destroy also copes with a started port.
  EXPECT_EQ(p->ops.startup(p), 0);
  p->tx_all = 7;
  EXPECT_EQ(p->ops.startup(p), 0);
  EXPECT_EQ(p->tx_all, 7u);
  p->ops.destroy(p);
  EXPECT_EQ(el_watch_count(el_default()), 0u);
}

TEST_F(Ether, ReceivedFramesByDestinationAndLength) {
  struct {
    const char *what;
    bytes frame;
    uint32_t rx_all, rx_ok;
    size_t npdu;
    uint8_t flags;
    const char *line;
  } const cases[] = {
      {"padded unicast", ether_frame(k_port_mac, ether_npdu(20, 9)), 1, 1, 20, 0, ""},
      {"broadcast", ether_frame(k_bcast, ether_npdu(30, 9)), 1, 1, 30, DL_PACKET_BROADCAST, ""},
      {"largest", ether_frame(k_port_mac, ether_npdu(1497, 9)), 1, 1, 1497, 0, ""},
      {"other station", ether_frame(k_other_mac, ether_npdu(20, 9)), 1, 0, 0, 0, ""},
      {"length beyond frame", ether_frame(k_port_mac, ether_npdu(20, 9), 200), 0, 0, 0, 0,
       "[ERROR]ether_event_handler: port(0) not enough byte(60) for eth packet length(200)\r\n"},
      {"length below 3", ether_frame(k_port_mac, ether_npdu(20, 9), 2), 0, 0, 0, 0, ""},
      {"DSAP 0x81", ether_frame(k_port_mac, ether_npdu(20, 9), -1, 0x81), 0, 0, 0, 0, ""},
      {"too long for any port", ether_frame(k_port_mac, ether_npdu(1600, 9), 1500), 0, 0, 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_rx.clear();
    CaptureStdout();
    feed(c.frame);
    EXPECT_EQ(GetCapturedStdout(), c.line);
    EXPECT_EQ(rx_all_, c.rx_all);
    EXPECT_EQ(rx_ok_, c.rx_ok);
    ASSERT_EQ(g_rx.size(), c.rx_ok);
    if (c.rx_ok == 0) continue;
    const delivered_t &d = g_rx[0];
    EXPECT_EQ(d.npdu, ether_npdu(c.npdu, 9));
    EXPECT_EQ(d.flags, c.flags);
    EXPECT_EQ(d.in_port, 0);
    EXPECT_EQ(d.mac, bytes(k_peer_mac, k_peer_mac + 6));
    // Headers can be put in front without moving the NPDU.
    EXPECT_GE(d.headroom, BUF_HEADROOM);
  }
}

TEST_F(Ether, SentFramesAndRefusedDestinations) {
  // No destination broadcasts; short frames go out padded with zeros.
  EXPECT_EQ(_send(port_, nullptr, ether_npdu(20, 3)), 0);
  bytes f = peer_.next();
  bytes want = ether_frame(k_bcast, ether_npdu(20, 3));
  memcpy(want.data() + 6, k_port_mac, 6);
  EXPECT_EQ(f, want);

  const dl_mac_t peer = _mac(k_peer_mac);
  EXPECT_EQ(_send(port_, &peer, ether_npdu(1497, 5)), 0);
  f = peer_.next();
  ASSERT_EQ(f.size(), 1514u);
  EXPECT_EQ(bytes(f.begin(), f.begin() + 17),
            bytes({2, 0, 0x5e, 0x10, 0, 2, 2, 0, 0x5e, 0x10, 0, 1, 0x05, 0xdc, 0x82, 0x82, 0x03}));
  EXPECT_EQ(bytes(f.begin() + 17, f.end()), ether_npdu(1497, 5));
  EXPECT_EQ(port_->tx_all, 2u);
  EXPECT_EQ(port_->tx_ok, 2u);

  struct {
    dl_mac_t dst;
    size_t n;
    int rc;
    const char *line;
  } const refused[] = {
      {_mac(k_peer_mac), 1498, -EMSGSIZE, "[WARN]ether_send_pdu: port(0) too large npdu len(1498)\r\n"},
      {_mac(k_bcast), 10, -EINVAL, "[WARN]ether_send_pdu: port(0) dst mac is broadcast ip\r\n"},
      {_mac(k_port_mac), 10, -EINVAL, "[WARN]ether_send_pdu: port(0) dst mac is myself\r\n"},
      {_mac(k_peer_mac, 1), 10, -EINVAL, "[WARN]ether_send_pdu: port(0) invalid dst mac len\r\n"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.line);
    CaptureStdout();
    EXPECT_EQ(_send(port_, &c.dst, ether_npdu(c.n, 1)), c.rc);
    EXPECT_EQ(GetCapturedStdout(), c.line);
  }
  EXPECT_EQ(port_->tx_all, 6u);
  EXPECT_EQ(port_->tx_ok, 2u);

  // A length-0 destination is a broadcast too.
  const dl_mac_t zero{};
  EXPECT_EQ(_send(port_, &zero, ether_npdu(1, 1)), 0);
  f = peer_.next();
  ASSERT_EQ(f.size(), 60u);
  EXPECT_EQ(bytes(f.begin(), f.begin() + 6), bytes(k_bcast, k_bcast + 6));

  // check_dst names the same reasons.
  CaptureStdout();
  EXPECT_EQ(port_->ops.check_dst(port_, &peer), 1);
  const dl_mac_t b = _mac(k_bcast), me = _mac(k_port_mac);
  EXPECT_EQ(port_->ops.check_dst(port_, &b), 0);
  EXPECT_EQ(port_->ops.check_dst(port_, &me), 0);
  EXPECT_EQ(port_->ops.check_dst(port_, &zero), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]ether_check_dst: dst mac is broadcast ip\r\n"
            "[WARN]ether_check_dst: dst mac is myself\r\n"
            "[WARN]ether_check_dst: invalid dst mac len\r\n");
}

TEST_F(Ether, NoHeadroomNoSend) {
  auto *space = new buf_space_t<64>;
  buf_t *b = &space->buf;
  ASSERT_EQ(buf_init(b, 64), 0);
  b->data = reinterpret_cast<uint8_t *>(b + 1) + 16;  // 16 bytes of headroom only
  b->length = 10;
  CaptureStdout();
  EXPECT_EQ(port_->ops.send_pdu(port_, nullptr, b, 0, 0), -1);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]ether_send_pdu: buf push failed\r\n");
  delete space;
}

// Every record of the port's capture, in ring order.
std::vector<bytes> _records(const datalink_t *p) {
  std::vector<bytes> out;
  const capture_ring_t *r = &p->capture;
  for (uint32_t pos = r->oldest_pos; pos != r->write_pos;) {
    uint32_t len;
    const uint32_t at = capture_decode_record(r, pos, nullptr, nullptr, &len, nullptr);
    bytes got(len);
    EXPECT_EQ(ether_decode_capture(r, got.data(), at, len), len);
    out.push_back(got);
    pos = at + len;
  }
  return out;
}

// Sends back to the peer what the port delivers, as the network layer's
// relay would, through the port under test: the NPDU whose last byte is
// g_big_after is answered with a 1000-byte one.
datalink_t *g_relay_port = nullptr;
int g_big_after = -1;
std::vector<int> g_relay_rc;
int g_event = 0;               // the readiness event being run
std::vector<int> g_rx_event;   // the event of each NPDU delivered
int _relay_rx(dl_packet_t *pkt) noexcept {
  g_rx_event.push_back(g_event);
  const dl_mac_t peer = _mac(k_peer_mac);
  const bytes npdu(pkt->buf.data, pkt->buf.data + pkt->buf.length);
  g_relay_rc.push_back(_send(g_relay_port, &peer, npdu.back() == g_big_after ? ether_npdu(1000, 9) : npdu));
  return 0;
}

// Sets an interface's MTU; the old one comes back at the end of the scope.
class mtu_scope {
 public:
  mtu_scope(const char *ifname, int mtu) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    strcpy(ifr_.ifr_name, ifname);
    EXPECT_EQ(ioctl(fd_, SIOCGIFMTU, &ifr_), 0);
    old_ = ifr_.ifr_mtu;
    ifr_.ifr_mtu = mtu;
    EXPECT_EQ(ioctl(fd_, SIOCSIFMTU, &ifr_), 0) << strerror(errno);
  }
  ~mtu_scope() {
    ifr_.ifr_mtu = old_;
    (void)ioctl(fd_, SIOCSIFMTU, &ifr_);
    close(fd_);
  }

 private:
  int fd_;
  int old_ = 0;
  ifreq ifr_{};
};

// What the frames of one readiness event make the port send leaves at the
// event's end, in order; a frame the kernel refuses is reported then, as a
// direct send reports it, and is neither counted sent nor captured.
TEST_F(Ether, FramesOfOneEventLeaveInOrderWithEveryFailureReported) {
  ASSERT_EQ(datalink_capture_setup(port_, 1, 65536), 0);
  const mtu_scope small("eth_port", 600);  // the 1000-byte answer is too long for it
  g_relay_port = port_;
  g_big_after = 2;
  g_relay_rc.clear();
  g_rx_event.clear();
  dl_set_receiver(port_, _relay_rx, nullptr);
  // The interface's change wakes the port's interface watch: let that pass first.
  for (int i = 0; i < 20 && el_run_once(el_default(), 10) >= 0; ++i) {
  }
  std::vector<bytes> in, out;
  for (uint8_t i = 0; i < ETHER_RX_BURST; ++i) {
    const bytes npdu = {0x01, 0x00, 0x10, 0x08, i};
    in.push_back(ether_frame(k_port_mac, npdu));
    peer_.send(in.back());
    out.push_back(ether_frame(k_peer_mac, npdu, -1, 0x82, 60, k_port_mac));
  }
  // However the frames fall into readiness events (one, when they were all
  // queued in time), each event's sends leave at its end.
  CaptureStdout();
  for (int i = 0; i < 100 && g_relay_rc.size() < size_t(ETHER_RX_BURST); ++i) {
    ++g_event;
    (void)el_run_once(el_default(), 100);
  }
  const std::string log = GetCapturedStdout();
  ASSERT_EQ(g_relay_rc, std::vector<int>(ETHER_RX_BURST, 0));  // queued, every send was taken
  EXPECT_EQ(log, "[WARN]ether_send_pdu: port(0) write failed cause " + std::string(strerror(EMSGSIZE)) + "\r\n");
  std::vector<bytes> want = out, got;
  want.erase(want.begin() + g_big_after);
  for (size_t i = 0; i < want.size(); ++i) got.push_back(peer_.next());
  EXPECT_EQ(got, want);
  EXPECT_EQ(port_->tx_all, unsigned(ETHER_RX_BURST));
  EXPECT_EQ(port_->tx_ok, unsigned(ETHER_RX_BURST - 1));
  // Each event's received frames as they came in, then what it sent.
  std::vector<bytes> records;
  for (size_t first = 0; first < in.size();) {
    size_t end = first;
    while (end < in.size() && g_rx_event[end] == g_rx_event[first]) records.push_back(in[end++]);
    for (size_t i = first; i < end; ++i)
      if (int(i) != g_big_after) records.push_back(out[i]);
    first = end;
  }
  EXPECT_EQ(_records(port_), records);
}

TEST_F(Ether, CaptureHoldsWholeFramesAsSentAndReceived) {
  ASSERT_EQ(datalink_capture_setup(port_, 1, 65536), 0);
  EXPECT_EQ(_send(port_, nullptr, ether_npdu(20, 3)), 0);
  feed(ether_frame(k_bcast, ether_npdu(30, 4)));
  feed(ether_frame(k_other_mac, ether_npdu(7, 4)));
  // Sent (padded), received, dropped by destination, and the feed markers.
  const bytes sent = [] {
    bytes w = ether_frame(k_bcast, ether_npdu(20, 3));
    memcpy(w.data() + 6, k_port_mac, 6);
    return w;
  }();
  const bytes expected[] = {sent, ether_frame(k_bcast, ether_npdu(30, 4)),
                            ether_frame(k_port_mac, {0x01, 0x00, 0x7e}), ether_frame(k_other_mac, ether_npdu(7, 4)),
                            ether_frame(k_port_mac, {0x01, 0x00, 0x7e})};
  const capture_ring_t *r = &port_->capture;
  uint32_t pos = r->oldest_pos;
  for (const bytes &e : expected) {
    uint32_t len;
    const uint32_t at = capture_decode_record(r, pos, nullptr, nullptr, &len, nullptr);
    bytes got(len);
    ASSERT_EQ(ether_decode_capture(r, got.data(), at, len), len);
    EXPECT_EQ(got, e);
    pos = at + len;
  }
  EXPECT_EQ(pos, r->write_pos);
}
