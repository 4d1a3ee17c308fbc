// TCP datalink: configuration, and server and client ports on 127.0.0.1
// driven by el_run_once and a driven timer wheel, against small peers that
// speak the frame with plain sockets.
#include "datalink/btcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datalink/capture.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/ports_test_util.h"
#include "platform/tw.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using bytes_t = std::vector<uint8_t>;

// What the network layer was handed.
struct rx_record_t {
  uint8_t in_port;
  uint8_t flags;
  uint8_t src_len;
  uint8_t src;
  bytes_t npdu;
};
std::vector<rx_record_t> g_rx;
void (*g_hook)(dl_packet_t *pkt) = nullptr;

// Registered on the ports in place of the network layer's receive path.
int _record_rx(dl_packet_t *pkt) noexcept {
  g_rx.push_back({pkt->in_port, pkt->flags, pkt->src.mac_len, pkt->src.mac[0],
                  bytes_t(pkt->buf.data, pkt->buf.data + pkt->buf.length)});
  if (g_hook != nullptr) g_hook(pkt);
  return 0;
}

bytes_t frame(uint8_t dst, uint8_t src, const bytes_t &npdu) {
  bytes_t f(BTCP_HEADER_LEN + npdu.size());
  EXPECT_EQ(btcp_frame_encode_header(f, dst, src, static_cast<uint16_t>(npdu.size())), 7);
  for (size_t i = 0; i < npdu.size(); ++i) f[BTCP_HEADER_LEN + i] = npdu[i];
  return f;
}
bytes_t hello(uint8_t mac) { return frame(255, mac, {}); }

uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}


void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int getopt_int(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

struct npdu_buf_t {
  buf_space_t<DL_MAX_NPDU + 16> space;
  explicit npdu_buf_t(const bytes_t &npdu) {
    (void)buf_init(&space.buf, DL_MAX_NPDU + 16);
    memcpy(space.buf.data, npdu.data(), npdu.size());
    space.buf.length = static_cast<uint32_t>(npdu.size());
  }
};

dl_mac_t mac1(uint8_t m) { return dl_mac_t{1, {m}}; }

btcp_server_t *as_server(datalink_btcp_t *p) { return static_cast<btcp_server_t *>(p); }
btcp_client_t *as_client(datalink_btcp_t *p) { return static_cast<btcp_client_t *>(p); }

// Sends a reply that the client's connection can no longer write: the
// connection closes inside its handler.
void close_by_failed_reply(datalink_btcp_t *cl) {
  shutdown(as_client(cl)->conn.watch.fd, SHUT_WR);
  npdu_buf_t reply({1, 0, 0x30});
  const dl_mac_t to = mac1(0);
  EXPECT_EQ(btcp_send_pdu(cl, &to, &reply.space.buf, 0, 0), -EPIPE);
}

class Btcp : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rx.clear();
    g_hook = nullptr;
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 1000), 0);
  }
  void TearDown() override {
    for (datalink_btcp_t *p : ports_) p->ops.destroy(p);
    for (int fd : fds_) close(fd);
    EXPECT_EQ(el_watch_count(el_default()), 0u);
    EXPECT_EQ(tw_timer_count(tw_default()), 0u);
    tw_exit(tw_default());
    el_exit(el_default());
    g_hook = nullptr;
  }

  datalink_btcp_t *create(const std::string &doc) {
    json_item_t *obj = json_parse(doc.c_str());
    EXPECT_NE(obj, nullptr);
    datalink_t *p = btcp_port_create(obj, nullptr);
    json_delete(obj);
    if (p == nullptr) return nullptr;
    dl_set_receiver(p, _record_rx, nullptr);
    ports_.push_back(static_cast<datalink_btcp_t *>(p));
    return static_cast<datalink_btcp_t *>(p);
  }
  // A started server port with this MAC; its TCP port in *tcp_port.
  datalink_btcp_t *server(uint8_t mac, uint16_t *tcp_port) {
    *tcp_port = test_ports_free();
    datalink_btcp_t *p = create(R"({"listen":"127.0.0.1:)" + std::to_string(*tcp_port) +
                                R"(","this_station":)" + std::to_string(mac) + "}");
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
      EXPECT_EQ(btcp_startup(p), 0);
    }
    return p;
  }
  datalink_btcp_t *client(uint8_t mac, uint16_t tcp_port) {
    datalink_btcp_t *p = create(R"({"connect":"127.0.0.1:)" + std::to_string(tcp_port) +
                                R"(","this_station":)" + std::to_string(mac) + "}");
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
      EXPECT_EQ(btcp_startup(p), 0);
    }
    return p;
  }
  // A listening test socket standing in for a server; its port in *tcp_port.
  int listener(uint16_t *tcp_port, int backlog = 4) {
    const int fd = track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    set_nonblock(fd);
    *tcp_port = bound_port(fd);
    return fd;
  }
  int accept_peer(int lfd) {
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd >= 0) {
      track(fd);
      set_nonblock(fd);
    }
    return fd;
  }
  // A started client with this MAC connected to the test listener lfd: the
  // listener's side of the connection, the hello read from it.
  int connected_client(uint8_t mac, uint16_t tcp, int lfd, datalink_btcp_t **cl) {
    *cl = client(mac, tcp);
    tick(1);
    const int srv = accept_peer(lfd);
    EXPECT_GE(srv, 0);
    if (srv >= 0) {
      EXPECT_EQ(received(srv), hello(mac));
    }
    return srv;
  }
  // A raw peer connected to a server port and accepted by it.
  int peer(uint16_t tcp_port) {
    const int fd = track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(tcp_port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    set_nonblock(fd);
    pump();
    return fd;
  }
  int track(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  void drop(int fd) {
    std::erase(fds_, fd);
    close(fd);
  }

  // Runs the loop until it has nothing left to do.
  static void pump() {
    for (int idle = 0, i = 0; idle < 2 && i < 1000; ++i)
      idle = el_run_once(el_default(), idle == 0 ? 0 : 2) > 0 ? 0 : idle + 1;
  }
  static void tick(uint32_t n) {
    if (n != 0) {
      ASSERT_GE(tw_advance(tw_default(), n), 0);
    }
    pump();
  }
  static void send_bytes(int fd, const bytes_t &b) {
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Everything the peer has received so far.
  static bytes_t received(int fd) {
    bytes_t out;
    uint8_t tmp[4096];
    for (ssize_t n; (n = recv(fd, tmp, sizeof tmp, 0)) > 0;) out.insert(out.end(), tmp, tmp + n);
    return out;
  }
  static bool closed_by_port(int fd) {
    uint8_t tmp[4096];
    ssize_t n;
    while ((n = recv(fd, tmp, sizeof tmp, 0)) > 0) {
    }
    return n == 0 || (n == -1 && errno == ECONNRESET);
  }

  std::vector<datalink_btcp_t *> ports_;
  std::vector<int> fds_;
};

// ---- configuration ---------------------------------------------------------------

struct cfg_case_t {
  const char *doc;  // "%P" is replaced by a free TCP port
  bool ok;
  const char *log;
};

constexpr cfg_case_t k_cfg_cases[] = {
    {R"({"this_station":1})", false, "[ERROR]btcp_port_create: neither listen nor connect item\r\n"},
    {R"({"listen":5,"this_station":1})", false,
     "[ERROR]btcp_port_create: listen should be string\r\n"},
    {R"({"connect":true,"this_station":1})", false,
     "[ERROR]btcp_port_create: connect should be string\r\n"},
    {R"({"listen":"127.0.0.1","this_station":1})", false,
     "[ERROR]btcp_port_create: invalid listen: 127.0.0.1\r\n"},
    {R"({"connect":"127.0.0.1:%Px","this_station":1})", false,
     "[ERROR]btcp_port_create: invalid connect: 127.0.0.1:%Px\r\n"},
    {R"({"connect":"127.0.0/8:%P","this_station":1})", false,
     "[ERROR]btcp_port_create: invalid connect: 127.0.0/8:%P\r\n"},
    {R"({"connect":"127.0.0.1:%P"})", false, "[ERROR]btcp_port_create: invalid this_station\r\n"},
    {R"({"connect":"127.0.0.1:%P","this_station":"7"})", false,
     "[ERROR]btcp_port_create: invalid this_station\r\n"},
    {R"({"connect":"127.0.0.1:%P","this_station":255})", false,
     "[ERROR]btcp_port_create: this_station(255.000000) value out of range(0-254)\r\n"},
    {R"({"connect":"127.0.0.1:%P","this_station":-0.5})", false,
     "[ERROR]btcp_port_create: this_station(-0.500000) value out of range(0-254)\r\n"},
    // A fraction is refused, not cut off.
    {R"({"connect":"127.0.0.1:%P","this_station":254.9})", false,
     "[ERROR]btcp_port_create: this_station(254.900000) value out of range(0-254)\r\n"},
    {R"({"connect":"127.0.0.1:%P","this_station":254,"resource_name":"x"})", true,
     "[WARN]btcp_port_create: unknown cfg item: resource_name\r\n"},
    // "connect" is not read beside "listen".
    {R"({"listen":"127.0.0.1:%P","connect":7,"this_station":0})", true,
     "[WARN]btcp_port_create: unknown cfg item: connect\r\n"},
};

std::string print(const json_item_t *n) {
  char *t = json_print(n);
  std::string s = t != nullptr ? t : "(none)";
  free(t);
  return s;
}

std::string with_port(const char *text, uint16_t port) {
  std::string s = text;
  for (size_t at; (at = s.find("%P")) != std::string::npos;) s.replace(at, 2, std::to_string(port));
  return s;
}

TEST_F(Btcp, ConfigurationErrorsAndLeftoverKeys) {
  for (const cfg_case_t &c : k_cfg_cases) {
    const uint16_t port = test_ports_free();
    const std::string doc = with_port(c.doc, port);
    SCOPED_TRACE(doc);
    json_item_t *obj = json_parse(doc.c_str());
    ASSERT_NE(obj, nullptr);
    const std::string before = print(obj);
    CaptureStdout();
    datalink_t *p = btcp_port_create(obj, nullptr);
    EXPECT_EQ(GetCapturedStdout(), with_port(c.log, port));
    EXPECT_EQ(p != nullptr, c.ok);
    EXPECT_EQ(print(obj), before);  // the creator reads a copy
    json_delete(obj);
    if (p == nullptr) continue;
    auto *b = static_cast<datalink_btcp_t *>(p);
    EXPECT_EQ(dl_get_type(p), dl_type_t::btcp);
    EXPECT_EQ(dl_get_mac_len(p), 1);
    EXPECT_EQ(p->max_npdu, 1497);
    EXPECT_EQ(dl_max_apdu(p), 1476);
    EXPECT_EQ(b->this_station, b->server ? 0 : 254);
    p->ops.destroy(p);
  }
}

TEST_F(Btcp, BindFailureCreatesNoPort) {
  uint16_t port;
  listener(&port);
  CaptureStdout();
  EXPECT_EQ(create(R"({"listen":"127.0.0.1:)" + std::to_string(port) + R"(","this_station":0})"),
            nullptr);
  EXPECT_EQ(GetCapturedStdout(),
            std::string("[ERROR]btcp_port_create: can't bind address: ") + strerror(EADDRINUSE) + "\r\n");
}

TEST_F(Btcp, OperationsRefuseNullAndForeignPorts) {
  datalink_t dummy{};
  datalink_port_init(&dummy);
  dl_set_type(&dummy, dl_type_t::dummy);
  npdu_buf_t b({1, 0});
  uint8_t mac = 0;
  CaptureStdout();
  EXPECT_EQ(btcp_send_pdu(nullptr, nullptr, &b.space.buf, 0, 0), -EINVAL);
  EXPECT_EQ(btcp_startup(&dummy), -EINVAL);
  EXPECT_EQ(btcp_get_local_mac(&dummy, &mac), -EINVAL);
  EXPECT_EQ(btcp_check_dst(nullptr, nullptr), 0);
  btcp_stop(&dummy);
  EXPECT_EQ(GetCapturedStdout(),
            "[ERROR]btcp_send_pdu: null argument\r\n"
            "[ERROR]btcp_startup: invalid dl type(7)\r\n"
            "[ERROR]btcp_get_local_mac: invalid dl type(7)\r\n"
            "[ERROR]btcp_check_dst: null argument\r\n"
            "[ERROR]btcp_stop: invalid dl type(7)\r\n");
}

TEST_F(Btcp, LocalMacAndDestinationCheck) {
  uint16_t tcp;
  datalink_btcp_t *s = server(9, &tcp);
  uint8_t mac = 0;
  EXPECT_EQ(s->ops.get_local_mac(s, &mac), 1);
  EXPECT_EQ(mac, 9);
  const struct {
    dl_mac_t mac;
    int ok;
    const char *log;
  } cases[] = {
      {mac1(8), 1, ""},
      {mac1(0), 1, ""},
      {dl_mac_t{0, {}}, 0, "[WARN]btcp_check_dst: port(0) invalid dst mac len\r\n"},
      {dl_mac_t{2, {1, 2}}, 0, "[WARN]btcp_check_dst: port(0) invalid dst mac len\r\n"},
      {mac1(255), 0, "[WARN]btcp_check_dst: port(0) dst mac is broadcast ip\r\n"},
      {mac1(9), 0, "[WARN]btcp_check_dst: port(0) dst mac is myself\r\n"},
  };
  for (const auto &c : cases) {
    CaptureStdout();
    EXPECT_EQ(s->ops.check_dst(s, &c.mac), c.ok);
    EXPECT_EQ(GetCapturedStdout(), c.log);
  }
}

// ---- server ----------------------------------------------------------------------

TEST_F(Btcp, ServerLearnsTheMacFromTheHello) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int a = peer(tcp);
  EXPECT_EQ(as_server(s)->conn_count, 1u);
  CaptureStdout();
  send_bytes(a, hello(5));
  pump();
  EXPECT_EQ(GetCapturedStdout(), "[INFO]btcp_conn_frame: port(0) mac(5) is connecting\r\n");
  btcp_conn_t *c = container_of(as_server(s)->conns.next, &btcp_conn_t::link);
  EXPECT_EQ(c->peer_mac, 5);
  EXPECT_TRUE(g_rx.empty());  // a hello carries nothing up
  // TCP keep-alive on the accepted socket.
  EXPECT_EQ(getopt_int(c->watch.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(getopt_int(c->watch.fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(getopt_int(c->watch.fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(getopt_int(c->watch.fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
}

TEST_F(Btcp, NewConnectionWithAKnownMacReplacesTheOldOne) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int a = peer(tcp);
  send_bytes(a, hello(5));
  pump();
  const int b = peer(tcp);
  CaptureStdout();
  send_bytes(b, hello(5));
  pump();
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]btcp_conn_frame: port(0) mac(5) duplicated connection, drop previous one\r\n");
  EXPECT_TRUE(closed_by_port(a));
  EXPECT_EQ(as_server(s)->conn_count, 1u);
  // Frames for MAC 5 now reach the newer connection.
  npdu_buf_t n({1, 0, 0x10, 0x08});
  const dl_mac_t to = mac1(5);
  EXPECT_EQ(btcp_send_pdu(s, &to, &n.space.buf, 0, 0), 0);
  EXPECT_EQ(received(b), frame(5, 0, {1, 0, 0x10, 0x08}));
}

TEST_F(Btcp, FramesAreRoutedByDestination) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int a = peer(tcp), b = peer(tcp), c = peer(tcp);
  send_bytes(a, hello(1));
  send_bytes(b, hello(5));
  send_bytes(c, hello(7));
  pump();
  const bytes_t npdu = {1, 0, 0x10, 0x08};

  send_bytes(a, frame(5, 1, npdu));  // to one station: relayed only
  pump();
  EXPECT_EQ(received(b), frame(5, 1, npdu));
  EXPECT_TRUE(received(c).empty());
  EXPECT_TRUE(g_rx.empty());

  send_bytes(a, frame(255, 1, npdu));  // to all: every other station and the server
  pump();
  EXPECT_EQ(received(b), frame(255, 1, npdu));
  EXPECT_EQ(received(c), frame(255, 1, npdu));
  EXPECT_TRUE(received(a).empty());
  ASSERT_EQ(g_rx.size(), 1u);
  EXPECT_EQ(g_rx[0].flags, DL_PACKET_BROADCAST);
  EXPECT_EQ(g_rx[0].src_len, 1);
  EXPECT_EQ(g_rx[0].src, 1);
  EXPECT_EQ(g_rx[0].npdu, npdu);

  send_bytes(a, frame(0, 1, npdu));  // to the server: delivered only
  pump();
  EXPECT_TRUE(received(b).empty());
  EXPECT_TRUE(received(c).empty());
  ASSERT_EQ(g_rx.size(), 2u);
  EXPECT_EQ(g_rx[1].flags, 0);
  EXPECT_EQ(s->rx_all, 2u);
  EXPECT_EQ(s->rx_ok, 2u);

  // The server's own broadcast reaches every connection.
  npdu_buf_t out(npdu);
  EXPECT_EQ(btcp_send_pdu(s, nullptr, &out.space.buf, 0, 0), 0);
  for (int fd : {a, b, c}) EXPECT_EQ(received(fd), frame(255, 0, npdu));
  EXPECT_EQ(out.space.buf.length, npdu.size());  // the header is taken off again
  EXPECT_EQ(s->tx_all, 1u);
  EXPECT_EQ(s->tx_ok, 1u);
}

// A station that stops reading holds up only its own connection: what does
// not fit is kept for it, further frames for it are dropped, and the other
// stations and the server carry on; once it reads again it gets whole frames.
TEST_F(Btcp, StationThatStopsReadingHoldsUpOnlyItsOwnConnection) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int small = 4096;
  const int a = track(socket(AF_INET, SOCK_STREAM, 0));
  setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to_server = loopback(tcp);
  ASSERT_EQ(connect(a, reinterpret_cast<const sockaddr *>(&to_server), sizeof to_server), 0);
  set_nonblock(a);
  pump();
  const int b = peer(tcp);
  send_bytes(a, hello(1));
  send_bytes(b, hello(5));
  pump();
  btcp_conn_t *ca = nullptr;
  for (btcp_conn_t *c : list_range<&btcp_conn_t::link>(&as_server(s)->conns))
    if (c->peer_mac == 1) ca = c;
  ASSERT_NE(ca, nullptr);
  setsockopt(ca->watch.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  const bytes_t big(1400, 0x5A);
  const bytes_t relayed = frame(1, 5, big);
  int sent = 0;
  while (ca->pending == nullptr && sent < 1000) {
    send_bytes(b, relayed);
    pump();
    ++sent;
  }
  ASSERT_NE(ca->pending, nullptr);
  CaptureStdout();
  send_bytes(b, relayed);  // no room for it: dropped
  pump();
  EXPECT_EQ(GetCapturedStdout(), "[WARN]btcp_conn_send: port(0) mac(1) buffer full\r\n");

  // The other station and the server are not held up, nor is reading from
  // the stalled station.
  const bytes_t npdu = {1, 0, 0x10, 0x08};
  npdu_buf_t out(npdu);
  const dl_mac_t to_b = mac1(5);
  EXPECT_EQ(btcp_send_pdu(s, &to_b, &out.space.buf, 0, 0), 0);
  EXPECT_EQ(received(b), frame(5, 0, npdu));
  send_bytes(a, frame(0, 1, npdu));
  send_bytes(b, frame(0, 5, npdu));
  pump();
  ASSERT_EQ(g_rx.size(), 2u);
  EXPECT_EQ(g_rx[0].src, 1);
  EXPECT_EQ(g_rx[1].src, 5);
  EXPECT_EQ(as_server(s)->conn_count, 2u);

  // Reading again, it gets every frame that was kept for it, whole.
  bytes_t stream;
  for (int i = 0; i < 1000 && (ca->pending != nullptr || stream.size() < sent * relayed.size());
       ++i) {
    const bytes_t got = received(a);
    stream.insert(stream.end(), got.begin(), got.end());
    pump();
  }
  const bytes_t rest = received(a);
  stream.insert(stream.end(), rest.begin(), rest.end());
  EXPECT_EQ(ca->pending, nullptr);
  EXPECT_EQ(ca->watch.events & EPOLLOUT, 0u);
  ASSERT_EQ(stream.size(), sent * relayed.size());
  for (int i = 0; i < sent; ++i)
    EXPECT_TRUE(std::equal(relayed.begin(), relayed.end(), stream.begin() + i * relayed.size()));
}

TEST_F(Btcp, FrameSplitAcrossReadsAndSeveralFramesInOneRead) {
  uint16_t tcp;
  server(0, &tcp);
  const int a = peer(tcp);
  const bytes_t f1 = frame(0, 3, {1, 0, 0x10, 0x08}), f2 = frame(255, 3, {1, 4, 9});
  bytes_t split = hello(3);
  split.insert(split.end(), f1.begin(), f1.begin() + 5);  // the header in two pieces
  send_bytes(a, split);
  pump();
  EXPECT_TRUE(g_rx.empty());
  send_bytes(a, bytes_t(f1.begin() + 5, f1.begin() + 9));  // the body in two
  pump();
  EXPECT_TRUE(g_rx.empty());
  bytes_t many(f1.begin() + 9, f1.end());
  for (int i = 0; i < 4; ++i) many.insert(many.end(), f2.begin(), f2.end());
  send_bytes(a, many);
  pump();
  ASSERT_EQ(g_rx.size(), 5u);
  EXPECT_EQ(g_rx[0].npdu, bytes_t({1, 0, 0x10, 0x08}));
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(g_rx[i].npdu, bytes_t({1, 4, 9}));
}

// NPDU number i of a run: its number in its last two octets.
bytes_t numbered(unsigned i, size_t len) {
  bytes_t npdu(len, 0x5A);
  npdu[0] = 1;
  npdu[len - 2] = static_cast<uint8_t>(i >> 8);
  npdu[len - 1] = static_cast<uint8_t>(i);
  return npdu;
}

// The hello of src, then n frames from src to dst whose NPDUs are numbered
// from 0, each len octets.
bytes_t hello_and_run(uint8_t src, unsigned n, uint8_t dst, size_t len) {
  bytes_t out = hello(src);
  for (unsigned i = 0; i < n; ++i) {
    const bytes_t f = frame(dst, src, numbered(i, len));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST_F(Btcp, OneReadHandlesEveryWholeFrameOfItInOrder) {
  uint16_t tcp;
  server(0, &tcp);
  const int a = peer(tcp);
  // 20-octet frames behind the hello: the first read of a 2 KiB stage ends
  // 1 octet into a header, the second 2 octets into a body; a largest frame
  // comes last.
  static_assert(BTCP_STAGE_SIZE == 2048);
  bytes_t stream = hello_and_run(3, 240, 0, 13);
  const bytes_t big = frame(0, 3, numbered(240, DL_MAX_NPDU));
  stream.insert(stream.end(), big.begin(), big.end());
  send_bytes(a, stream);
  EXPECT_EQ(el_run_once(el_default(), 1000), 1);
  EXPECT_EQ(g_rx.size(), 102u);  // every whole frame of the first read, in one event
  pump();
  ASSERT_EQ(g_rx.size(), 241u);
  for (unsigned i = 0; i < 241; ++i) EXPECT_EQ(g_rx[i].npdu, numbered(i, i < 240 ? 13 : DL_MAX_NPDU));
}

TEST_F(Btcp, PeerCloseRightAfterManyFramesDeliversThemFirst) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int a = peer(tcp);
  CaptureStdout();
  send_bytes(a, hello_and_run(3, 300, 255, 4));  // more than one read
  drop(a);
  pump();
  EXPECT_EQ(GetCapturedStdout(),
            "[INFO]btcp_conn_frame: port(0) mac(3) is connecting\r\n"
            "[WARN]btcp_conn_read: port(0) mac(3) disconnected\r\n");
  ASSERT_EQ(g_rx.size(), 300u);
  for (unsigned i = 0; i < 300; ++i) EXPECT_EQ(g_rx[i].npdu, numbered(i, 4));
  EXPECT_EQ(as_server(s)->conn_count, 0u);
}

// A newer connection that takes over a MAC with its hello keeps reading the
// frames behind that hello.
TEST_F(Btcp, ReplacingConnectionHandlesTheRestOfItsRead) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int old = peer(tcp);
  send_bytes(old, hello(5));
  pump();
  CaptureStdout();
  send_bytes(peer(tcp), hello_and_run(5, 30, 0, 6));
  pump();
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]btcp_conn_frame: port(0) mac(5) duplicated connection, drop previous one\r\n");
  EXPECT_TRUE(closed_by_port(old));
  EXPECT_EQ(as_server(s)->conn_count, 1u);
  ASSERT_EQ(g_rx.size(), 30u);
  for (unsigned i = 0; i < 30; ++i) EXPECT_EQ(g_rx[i].npdu, numbered(i, 6));
}

// The network layer closes a client's connection while frames of the same
// read wait: they go with the connection, and the next connection of the
// record starts clean.
TEST_F(Btcp, ClientClosedInsideItsHandlerDropsTheRestOfTheRead) {
  uint16_t tcp;
  const int lfd = listener(&tcp);
  static datalink_btcp_t *g_port;
  const int srv = connected_client(2, tcp, lfd, &g_port);
  ASSERT_GE(srv, 0);
  g_hook = [](dl_packet_t *pkt) {
    if (pkt->buf.data[pkt->buf.length - 1] == 2) close_by_failed_reply(g_port);
  };
  bytes_t stream = hello_and_run(0, 40, 2, 5);  // a hello from the server goes unseen
  const bytes_t partial = frame(2, 0, numbered(99, 5));
  stream.insert(stream.end(), partial.begin(), partial.begin() + 9);
  CaptureStdout();
  send_bytes(srv, stream);
  pump();
  (void)GetCapturedStdout();
  ASSERT_EQ(g_rx.size(), 3u);
  EXPECT_EQ(as_client(g_port)->conn.watch.fd, -1);
  g_hook = nullptr;
  tick(400);
  const int again = accept_peer(lfd);
  ASSERT_GE(again, 0);
  EXPECT_EQ(received(again), hello(2));
  send_bytes(again, frame(2, 0, numbered(7, 5)));
  pump();
  ASSERT_EQ(g_rx.size(), 4u);
  EXPECT_EQ(g_rx[3].npdu, numbered(7, 5));
}

struct bad_case_t {
  const char *what;
  bytes_t bytes;
  const char *log;
};

TEST_F(Btcp, BadFramesCloseTheirConnection) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  bytes_t bad_magic = frame(0, 3, {1, 0});
  bad_magic[1] = 'X';
  bytes_t lying = {0x42, 0x41, 0x43, 0, 3, 0x05, 0xDA};  // 1498
  lying.resize(lying.size() + 1498, 0);
  bytes_t unmatch = hello(3);
  const bytes_t second = frame(0, 4, {1, 0});
  unmatch.insert(unmatch.end(), second.begin(), second.end());
  const bad_case_t cases[] = {
      {"bad magic", bad_magic, "[ERROR]btcp_conn_frame: port(0) invalid magic\r\n"},
      {"lying length", lying, "[ERROR]btcp_conn_read: port(0) too large body len(1498)\r\n"},
      {"length 65535", {0x42, 0x41, 0x43, 0, 3, 0xFF, 0xFF},
       "[ERROR]btcp_conn_read: port(0) too large body len(65535)\r\n"},
      {"source 255", frame(0, 255, {1, 0}), "[ERROR]btcp_conn_frame: port(0) invalid src(255)\r\n"},
      {"source is destination", frame(3, 3, {1, 0}),
       "[ERROR]btcp_conn_frame: port(0) same mac(3) for src and dst\r\n"},
      {"source is the server", frame(255, 0, {1, 0}),
       "[ERROR]btcp_conn_frame: port(0) src mac(0) same to this station\r\n"},
      {"source changes", unmatch,
       "[INFO]btcp_conn_frame: port(0) mac(3) is connecting\r\n"
       "[ERROR]btcp_conn_frame: port(0) unmatch mac(3) and src(4)\r\n"},
  };
  for (const bad_case_t &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = peer(tcp);
    CaptureStdout();
    send_bytes(fd, c.bytes);
    pump();
    EXPECT_EQ(GetCapturedStdout(), c.log);
    EXPECT_TRUE(closed_by_port(fd));
    EXPECT_EQ(as_server(s)->conn_count, 0u);
    EXPECT_TRUE(g_rx.empty());
    drop(fd);
  }
}

TEST_F(Btcp, TheConnectionBeyond128PushesOutTheLeastRecentlyActive) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  std::vector<int> peers;
  for (unsigned i = 0; i < BTCP_MAX_CONNS; ++i) peers.push_back(peer(tcp));
  EXPECT_EQ(as_server(s)->conn_count, 128u);
  send_bytes(peers[0], hello(1));  // the oldest becomes the most recently active
  pump();
  CaptureStdout();
  const int last = peer(tcp);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]btcp_listen_event_handler: port(0) too many connections, drop mac(255)\r\n");
  EXPECT_EQ(as_server(s)->conn_count, 128u);
  EXPECT_TRUE(closed_by_port(peers[1]));
  EXPECT_TRUE(received(peers[0]).empty());
  EXPECT_FALSE(closed_by_port(peers[0]));
  EXPECT_FALSE(closed_by_port(last));
}

TEST_F(Btcp, SilentConnectionsGoFirstAndAreClosedAtTheHelloDeadline) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int station = peer(tcp);
  send_bytes(station, hello(5));
  CaptureStdout();
  pump();
  std::vector<int> silent;
  for (unsigned i = 1; i < BTCP_MAX_CONNS; ++i) silent.push_back(peer(tcp));
  const int late = peer(tcp);  // the 129th: the oldest silent one makes room
  EXPECT_EQ(GetCapturedStdout(),
            "[INFO]btcp_conn_frame: port(0) mac(5) is connecting\r\n"
            "[WARN]btcp_listen_event_handler: port(0) too many connections, drop mac(255)\r\n");
  EXPECT_TRUE(closed_by_port(silent[0]));
  EXPECT_FALSE(closed_by_port(station));
  EXPECT_EQ(as_server(s)->conn_count, 128u);
  // The deadline counts from each accept; a frame in time keeps the connection.
  send_bytes(late, hello(6));
  CaptureStdout();
  tick(tw_ms_to_ticks(BTCP_HELLO_TIMEOUT_MS) - 1);
  EXPECT_FALSE(closed_by_port(silent[1]));
  tick(2);
  const std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("[WARN]btcp_hello_timeout: port(0) no hello within 5000 ms, close\r\n"),
            std::string::npos)
      << log;
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(closed_by_port(silent[i])) << i;
  EXPECT_FALSE(closed_by_port(station));
  EXPECT_FALSE(closed_by_port(late));
  EXPECT_EQ(as_server(s)->conn_count, 2u);
}

TEST_F(Btcp, AcceptShortOfDescriptorsKeepsListening) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int fd = track(socket(AF_INET, SOCK_STREAM, 0));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  CaptureStdout();
  // Every descriptor below the lowest free one is in use: a limit there
  // leaves accept no descriptor.
  const int lowest = open("/dev/null", O_RDONLY);
  close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a = loopback(tcp);
  const int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  pump();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]btcp_listen_event_handler: accept failed: Too many open files\r\n");
  EXPECT_EQ(as_server(s)->conn_count, 0u);
  EXPECT_FALSE(as_server(s)->listen_watch.registered);  // paused, not spinning
  tick(tw_ms_to_ticks(BTCP_ACCEPT_PAUSE_MS));
  EXPECT_EQ(as_server(s)->conn_count, 1u);
}

TEST_F(Btcp, FailedReplyInsideTheReadHandlerDoesNotFreeTheConnection) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  const int a = peer(tcp);
  static datalink_btcp_t *g_port;
  g_port = s;
  g_hook = [](dl_packet_t *pkt) {
    // The reply cannot be written: the connection closes under its handler.
    btcp_server_t *srv = as_server(g_port);
    btcp_conn_t *c = container_of(srv->conns.next, &btcp_conn_t::link);
    shutdown(c->watch.fd, SHUT_WR);
    npdu_buf_t reply({1, 0, 0x30});
    const dl_mac_t to = mac1(pkt->src.mac[0]);
    CaptureStdout();
    EXPECT_EQ(btcp_send_pdu(g_port, &to, &reply.space.buf, 0, 0), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "[WARN]btcp_conn_send: port(0) mac(3) send failed: Broken pipe\r\n");
    // The packet is still ours to read.
    EXPECT_EQ(pkt->buf.length, 3u);
    EXPECT_EQ(pkt->buf.data[2], 0x0C);
  };
  bytes_t two = frame(0, 3, {1, 4, 0x0C});
  const bytes_t next = frame(0, 3, {1, 4, 0x0D});
  two.insert(two.end(), next.begin(), next.end());
  send_bytes(a, two);
  pump();
  EXPECT_EQ(g_rx.size(), 1u);  // nothing is read from a closed connection
  EXPECT_EQ(as_server(s)->conn_count, 0u);
  EXPECT_TRUE(closed_by_port(a));
}

// ---- client ----------------------------------------------------------------------

TEST_F(Btcp, ClientSendsTheHelloOnceConnected) {
  uint16_t tcp;
  const int lfd = listener(&tcp);
  datalink_btcp_t *cl = client(9, tcp);
  npdu_buf_t n({1, 0});
  CaptureStdout();
  EXPECT_EQ(btcp_send_pdu(cl, nullptr, &n.space.buf, 0, 0), -1);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]btcp_send_mpdu: port(0) npdu discard cause connection has not been established\r\n"
            "[WARN]btcp_send_pdu: port(0) btcp_send_mpu failed\r\n");
  EXPECT_EQ(cl->tx_all, 1u);
  EXPECT_EQ(cl->tx_ok, 0u);
  tick(1);  // the first attempt is not delayed
  const int srv = accept_peer(lfd);
  ASSERT_GE(srv, 0);
  EXPECT_EQ(received(srv), bytes_t({0x42, 0x41, 0x43, 0xFF, 0x09, 0x00, 0x00}));
  const btcp_conn_t &c = as_client(cl)->conn;
  EXPECT_EQ(c.peer_mac, 9);
  EXPECT_EQ(getopt_int(c.watch.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(getopt_int(c.watch.fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(getopt_int(c.watch.fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(getopt_int(c.watch.fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
  EXPECT_EQ(tw_timer_count(tw_default()), 0u);  // the connect timeout is cancelled

  // A client takes frames for itself and for all, and refuses the others.
  send_bytes(srv, frame(9, 0, {1, 0, 0x10}));
  send_bytes(srv, frame(255, 4, {1, 0, 0x11}));
  pump();
  ASSERT_EQ(g_rx.size(), 2u);
  EXPECT_EQ(g_rx[0].src, 0);
  EXPECT_EQ(g_rx[1].src, 4);
  EXPECT_EQ(g_rx[1].flags, DL_PACKET_BROADCAST);
  CaptureStdout();
  send_bytes(srv, frame(4, 0, {1, 0}));
  pump();
  EXPECT_EQ(GetCapturedStdout(),
            "[ERROR]btcp_conn_frame: port(0) dst mac(4) not for this station(9)\r\n");
  EXPECT_TRUE(closed_by_port(srv));
}

TEST_F(Btcp, ClientReconnectsTwentySecondsAfterTheLastAttemptStarted) {
  uint16_t tcp;
  const int lfd = listener(&tcp);
  datalink_btcp_t *cl = client(2, tcp);
  tick(1);
  const int srv = accept_peer(lfd);
  ASSERT_GE(srv, 0);
  EXPECT_EQ(received(srv), hello(2));
  tick(100);  // 5 s connected
  CaptureStdout();
  drop(srv);
  pump();
  EXPECT_EQ(GetCapturedStdout(), "[WARN]btcp_conn_read: port(0) mac(2) disconnected\r\n");
  EXPECT_EQ(as_client(cl)->conn.watch.fd, -1);
  tick(299);  // 19.95 s after the attempt started
  EXPECT_LT(accept_peer(lfd), 0);
  tick(1);
  const int again = accept_peer(lfd);
  ASSERT_GE(again, 0);
  EXPECT_EQ(received(again), hello(2));
}

TEST_F(Btcp, UnreachableServerIsTriedEveryTwentySeconds) {
  client(2, test_ports_free());
  const std::string refused = "[WARN]btcp_conn_events: port(0) mac(2) disconnected\r\n";
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    CaptureStdout();
    tick(attempt == 0 ? 1 : 399);
    EXPECT_EQ(GetCapturedStdout(), attempt == 0 ? refused : "");
    if (attempt == 0) continue;
    CaptureStdout();
    tick(1);
    EXPECT_EQ(GetCapturedStdout(), refused);
  }
}

TEST_F(Btcp, HangingConnectIsAbandonedAfter15sAndRetried5sLater) {
  uint16_t tcp;
  const int lfd = listener(&tcp, 0);
  // A full accept queue drops further SYNs: the next connect hangs.
  const int filler = track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(tcp);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  (void)lfd;
  datalink_btcp_t *cl = client(2, tcp);
  const btcp_conn_t &c = as_client(cl)->conn;
  tick(1);
  EXPECT_GE(c.watch.fd, 0);
  EXPECT_EQ(c.peer_mac, 255);
  tick(299);
  EXPECT_GE(c.watch.fd, 0);
  CaptureStdout();
  tick(1);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]btcp_client_timer: port(0) connect timeout\r\n");
  EXPECT_EQ(c.watch.fd, -1);
  tick(99);
  EXPECT_EQ(c.watch.fd, -1);
  tick(1);
  EXPECT_GE(c.watch.fd, 0);
}

// The completion of a connect runs once: pending output drained later on a
// writable event must not be followed by a second hello.
TEST_F(Btcp, PendingOutputIsDrainedWithoutASecondHello) {
  uint16_t tcp;
  const int lfd = listener(&tcp);
  const int small = 4096;
  setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  datalink_btcp_t *cl = client(2, tcp);
  tick(1);
  const int srv = accept_peer(lfd);
  ASSERT_GE(srv, 0);
  btcp_conn_t &c = as_client(cl)->conn;
  setsockopt(c.watch.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const bytes_t npdu(1400, 0x5A);
  int sent = 0;
  while (c.pending == nullptr && sent < 1000) {
    npdu_buf_t n(npdu);
    ASSERT_EQ(btcp_send_pdu(cl, nullptr, &n.space.buf, 0, 0), 0);
    ++sent;
  }
  ASSERT_NE(c.pending, nullptr);
  CaptureStdout();
  npdu_buf_t dropped(npdu);
  EXPECT_EQ(btcp_send_pdu(cl, nullptr, &dropped.space.buf, 0, 0), 0);  // dropped, reported sent
  EXPECT_EQ(GetCapturedStdout(), "[WARN]btcp_conn_send: port(0) mac(2) buffer full\r\n");
  bytes_t stream;
  for (int i = 0; i < 1000 && (c.pending != nullptr || stream.size() < 7 + sent * 1407u); ++i) {
    const bytes_t got = received(srv);
    stream.insert(stream.end(), got.begin(), got.end());
    pump();
  }
  const bytes_t rest = received(srv);
  stream.insert(stream.end(), rest.begin(), rest.end());
  EXPECT_EQ(c.pending, nullptr);
  ASSERT_EQ(stream.size(), 7 + sent * 1407u);
  EXPECT_EQ(bytes_t(stream.begin(), stream.begin() + 7), hello(2));
  for (int i = 0; i < sent; ++i) {
    const size_t at = 7 + i * 1407u;
    EXPECT_EQ(bytes_t(stream.begin() + at, stream.begin() + at + 7),
              bytes_t({0x42, 0x41, 0x43, 0xFF, 0x02, 0x05, 0x78}));
  }
  EXPECT_EQ(c.watch.events & EPOLLOUT, 0u);
}

TEST_F(Btcp, FailedReplyOnAClientStopsReadingAndReconnects) {
  uint16_t tcp;
  const int lfd = listener(&tcp);
  static datalink_btcp_t *g_port;
  g_port = client(2, tcp);
  tick(1);
  const int srv = accept_peer(lfd);
  ASSERT_GE(srv, 0);
  (void)received(srv);
  g_hook = [](dl_packet_t *) {
    shutdown(as_client(g_port)->conn.watch.fd, SHUT_WR);
    npdu_buf_t reply({1, 0, 0x30});
    const dl_mac_t to = mac1(0);
    EXPECT_EQ(btcp_send_pdu(g_port, &to, &reply.space.buf, 0, 0), -EPIPE);
  };
  bytes_t two = frame(2, 0, {1, 4, 0x0C});
  const bytes_t next = frame(2, 0, {1, 4, 0x0D});
  two.insert(two.end(), next.begin(), next.end());
  CaptureStdout();
  send_bytes(srv, two);
  pump();
  // Nothing is read from the closed descriptor afterwards.
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]btcp_conn_send: port(0) mac(2) send failed: Broken pipe\r\n"
            "[WARN]btcp_send_pdu: port(0) btcp_send_mpu failed\r\n");
  EXPECT_EQ(g_rx.size(), 1u);
  EXPECT_EQ(as_client(g_port)->conn.watch.fd, -1);
  EXPECT_EQ(tw_timer_count(tw_default()), 1u);  // the next attempt
}

// ---- both ends -------------------------------------------------------------------

TEST_F(Btcp, ServerAndClientPortsExchangeNpdus) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  datalink_btcp_t *cl = client(6, tcp);
  s->port_id = 1;
  cl->port_id = 2;
  CaptureStdout();
  tick(1);
  EXPECT_EQ(GetCapturedStdout(), "[INFO]btcp_conn_frame: port(1) mac(6) is connecting\r\n");
  ASSERT_EQ(datalink_capture_setup(s, 1, 65536), 0);

  npdu_buf_t down({1, 0, 0x10, 0x08});
  const dl_mac_t to6 = mac1(6);
  EXPECT_EQ(btcp_send_pdu(s, &to6, &down.space.buf, 0, 1), 0);
  npdu_buf_t up({1, 0, 0x10, 0x00});
  EXPECT_EQ(btcp_send_pdu(cl, nullptr, &up.space.buf, 0, 0), 0);
  pump();
  ASSERT_EQ(g_rx.size(), 2u);
  const rx_record_t &at_client = g_rx[0].in_port == 2 ? g_rx[0] : g_rx[1];
  const rx_record_t &at_server = g_rx[0].in_port == 2 ? g_rx[1] : g_rx[0];
  EXPECT_EQ(at_client.src, 0);
  EXPECT_EQ(at_client.flags, 0);
  EXPECT_EQ(at_client.npdu, bytes_t({1, 0, 0x10, 0x08}));
  EXPECT_EQ(at_server.in_port, 1);
  EXPECT_EQ(at_server.src, 6);
  EXPECT_EQ(at_server.flags, DL_PACKET_BROADCAST);
  // The server captured the frame it sent and the one it received.
  EXPECT_EQ(s->capture.next_sn, 2u);

  // Stop frees the connections; a start listens again.
  btcp_stop(s);
  pump();
  EXPECT_EQ(as_server(s)->conn_count, 0u);
  EXPECT_EQ(as_client(cl)->conn.watch.fd, -1);
  EXPECT_EQ(btcp_startup(s), 0);
  tick(400);
  EXPECT_EQ(as_server(s)->conn_count, 1u);
  EXPECT_EQ(as_client(cl)->conn.peer_mac, 6);
}

TEST_F(Btcp, TooLargeNpduIsRefused) {
  uint16_t tcp;
  datalink_btcp_t *s = server(0, &tcp);
  npdu_buf_t n(bytes_t(1498, 1));
  CaptureStdout();
  EXPECT_EQ(btcp_send_pdu(s, nullptr, &n.space.buf, 0, 0), -EMSGSIZE);
  const dl_mac_t self = mac1(0);
  npdu_buf_t m({1, 0});
  EXPECT_EQ(btcp_send_pdu(s, &self, &m.space.buf, 0, 0), -EINVAL);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]btcp_send_pdu: port(0) too large npdu len(1498)\r\n"
            "[WARN]btcp_send_pdu: port(0) dst mac is myself\r\n");
  EXPECT_EQ(s->tx_all, 2u);
  EXPECT_EQ(s->tx_ok, 0u);
}

}  // namespace
