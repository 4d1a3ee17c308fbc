// Shared by the tests that run an Ethernet port: a network namespace of the
// test program's own with the veth pair eth_port (the port's end) and
// eth_peer, a raw socket on the peer end, and frame builders.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/resource.h"

using bytes = std::vector<uint8_t>;

inline constexpr uint8_t k_port_mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
inline constexpr uint8_t k_peer_mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
inline constexpr uint8_t k_other_mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x03};
inline constexpr uint8_t k_bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Moves the program into a new network namespace holding the veth pair and
// installs the resource table ("lan" is eth_port). False without root or
// namespaces. The namespace goes away with the process.
inline bool ether_test_netns() {
  auto sh = [](const char *cmd) {
    return std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0;
  };
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  if (!sh("ip link add eth_port type veth peer name eth_peer") ||
      !sh("ip link set eth_port address 02:00:5e:10:00:01 mtu 9000 up") ||
      !sh("ip link set eth_peer address 02:00:5e:10:00:02 mtu 9000 up") || !sh("ip link set lo up"))
    return false;
  json_item_t *res = json_parse(
      R"({"lan": {"type": "ETH", "ifname": "eth_port"},
          "usb0": {"type": "USB", "ifname": "0:1"},
          "loop": {"type": "ETH", "ifname": "lo"},
          "gone": {"type": "ETH", "ifname": "nosuch0"},
          "long": {"type": "ETH", "ifname": "abcdefghijklmnop"},
          "max": {"type": "ETH", "ifname": "abcdefghijklmno"}})");
  return platform_getset_resource(res) != nullptr;
}

// The peer end: sends raw frames and reads what the port sent.
class EtherPeer {
 public:
  EtherPeer() {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    EXPECT_GE(fd_, 0);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex("eth_peer"));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~EtherPeer() { close(fd_); }
  EtherPeer(const EtherPeer &) = delete;
  EtherPeer &operator=(const EtherPeer &) = delete;

  void send(const bytes &f) { ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), ssize_t(f.size())); }
  // The next BACnet frame from the port's MAC; empty after the timeout.
  bytes next() {
    uint8_t buf[10000];
    for (;;) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n < 0) return {};
      // Only 802.3 frames with the BACnet LLC header (the kernel's own IPv6
      // traffic leaves from the same MAC).
      if (from.sll_pkttype == PACKET_OUTGOING || n < 17 || memcmp(buf + 6, k_port_mac, 6) != 0 ||
          (buf[12] << 8 | buf[13]) >= 0x600 || buf[14] != 0x82)
        continue;
      return bytes(buf, buf + n);
    }
  }

 private:
  int fd_ = -1;
};

// A frame from `src`: destination, source, the length field (by default LLC
// header + NPDU), LLC, NPDU, zero padding up to `pad_to` bytes.
inline bytes ether_frame(const uint8_t *dst, const bytes &npdu, int length = -1, uint8_t dsap = 0x82,
                         size_t pad_to = 60, const uint8_t *src = k_peer_mac) {
  bytes f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  const unsigned len = length < 0 ? unsigned(npdu.size() + 3) : unsigned(length);
  f.push_back(uint8_t(len >> 8));
  f.push_back(uint8_t(len));
  f.insert(f.end(), {dsap, 0x82, 0x03});
  f.insert(f.end(), npdu.begin(), npdu.end());
  if (f.size() < pad_to) f.resize(pad_to, 0);
  return f;
}

// n bytes counting up from seed.
inline bytes ether_npdu(size_t n, uint8_t seed) {
  bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i);
  return v;
}

inline datalink_t *ether_test_create(const char *doc) {
  json_item_t *obj = json_parse(doc);
  datalink_t *p = datalink_port_create(obj, nullptr);
  json_delete(obj);
  return p;
}
