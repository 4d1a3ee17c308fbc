// Cross-check with an independent dissector: NPDUs built and edited by the
// codec go out as 802.3/LLC frames in a pcap file, and tshark's reading of
// every NPCI field must match ours.
#include "network/npdu.h"
#include "network/network_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bacnet_address_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

void put_le32(FILE *f, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  fwrite(b, 1, 4, f);
}

// pcap file of Ethernet frames: broadcast destination, LLC 0x82 0x82 0x03.
void write_pcap(const char *path, const std::vector<bytes> &npdus) {
  FILE *f = fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  put_le32(f, 0xA1B2C3D4);
  put_le32(f, 0x00040002); // version 2.4
  put_le32(f, 0);
  put_le32(f, 0);
  put_le32(f, 65535);
  put_le32(f, 1); // Ethernet
  for (size_t i = 0; i < npdus.size(); ++i) {
    bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const size_t len = npdus[i].size() + 3;
    frame.push_back(uint8_t(len >> 8));
    frame.push_back(uint8_t(len));
    frame.insert(frame.end(), {0x82, 0x82, 0x03});
    frame.insert(frame.end(), npdus[i].begin(), npdus[i].end());
    put_le32(f, static_cast<uint32_t>(i + 1));
    put_le32(f, 0);
    put_le32(f, static_cast<uint32_t>(frame.size()));
    put_le32(f, static_cast<uint32_t>(frame.size()));
    fwrite(frame.data(), 1, frame.size(), f);
  }
  fclose(f);
}

std::string hex_mac(const bacnet_address_t &a, bool colons) {
  std::string s;
  char b[4];
  for (unsigned i = 0; i < a.mac_len; ++i) {
    snprintf(b, sizeof b, colons && i ? ":%02x" : "%02x", a.mac[i]);
    s += b;
  }
  return s;
}

// The MAC in the field tshark picks by its length: eth (6), mstp (1) or raw.
void append_mac_fields(std::string &out, const bacnet_address_t &a) {
  if (a.mac_len == 6) {
    out += hex_mac(a, true);
    out += "||";
  } else if (a.mac_len == 1) {
    out += '|';
    out += std::to_string(a.mac[0]);
    out += '|';
  } else {
    out += "||";
    out += hex_mac(a, false);
  }
}

// Our decode of an NPDU in the field layout of the tshark command below.
std::string our_fields(const bytes &npdu) {
  buf_t b{const_cast<uint8_t *>(npdu.data()), nullptr, static_cast<uint32_t>(npdu.size())};
  npci_info_t info;
  EXPECT_EQ(npdu_decode_pci(&b, &info), 0);
  char s[32];
  snprintf(s, sizeof s, "0x%02x", info.control);
  std::string out = s;
  for (const bacnet_address_t *a : {&info.dst, &info.src}) {
    if (!a->net) {
      out += "|||||";
      continue;
    }
    snprintf(s, sizeof s, "|%u|%u|", a->net, a->mac_len);
    out += s;
    append_mac_fields(out, *a);
  }
  // The hop count as it is on the wire.
  out += '|';
  if (info.hop_offset) out += std::to_string(npdu[info.hop_offset]);
  out += '|';
  if (info.control & NPCI_NETWORK_MESSAGE) {
    snprintf(s, sizeof s, "0x%02x|", info.msg_type);
    out += s;
    if (info.msg_type >= 0x80) out += std::to_string(info.vendor_id);
  } else {
    out += '|';
  }
  return out;
}

bytes build(const bacnet_address_t *dst, const bacnet_address_t *src, uint8_t prio, int reply,
            unsigned type, const bytes &body) {
  npci_info_t info;
  EXPECT_EQ(npdu_get_npci_info(&info, dst, src, prio, reply, type), 0);
  bytes out(info.npci_len + body.size());
  buf_t b{out.data(), out.data() + out.size(), static_cast<uint32_t>(out.size())};
  EXPECT_EQ(npdu_encode_pci(&b, &info), 0);
  std::copy(body.begin(), body.end(), out.begin() + info.npci_len);
  return out;
}

// The NPDU after inserting src and then removing the destination, as a relay does.
std::vector<bytes> relay_edits(const bytes &npdu, const bacnet_address_t &src) {
  buf_space_t<256> s;
  EXPECT_EQ(buf_init(&s.buf, 256), 0);
  memcpy(s.buf.data, npdu.data(), npdu.size());
  s.buf.length = static_cast<uint32_t>(npdu.size());
  std::vector<bytes> out;
  EXPECT_EQ(npdu_add_src_field(&s.buf, &src), 0);
  out.emplace_back(s.buf.data, s.buf.data + s.buf.length);
  EXPECT_EQ(npdu_remove_dst_field(&s.buf), 0);
  out.emplace_back(s.buf.data, s.buf.data + s.buf.length);
  return out;
}

} // namespace

TEST(NpduTshark, IndependentDissectorReadsTheSameNpci) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  network_set_log_level(0); // relayed NPDUs keep their hop count of 255
  const bytes who_is = {0x10, 0x08};
  const bytes read_property = {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4D};
  const bacnet_address_t dsts[] = {bacnet_addr(0, {}), bacnet_addr(5, {0x0A}), bacnet_addr(7, {}), bacnet_addr(65535, {}),
                                   bacnet_addr(300, {192, 168, 1, 2, 0xBA, 0xC0}), bacnet_addr(9, {1, 2})};
  // (tshark's dissector takes DLEN/SLEN 7 for malformed, so no 7-byte MACs here.)
  const bacnet_address_t srcs[] = {bacnet_addr(0, {}), bacnet_addr(2, {0x11}), bacnet_addr(65534, {10, 0, 0, 1, 0xBA, 0xC0}),
                                   bacnet_addr(4000, {1, 2, 3})};
  std::vector<bytes> npdus;
  uint8_t prio = 0;
  for (const auto &d : dsts)
    for (const auto &s : srcs) {
      npdus.push_back(build(&d, &s, prio++ & 3, d.mac_len != 0, NPDU_APDU,
                            d.mac_len ? read_property : who_is));
      npdus.push_back(build(&d, &s, 0, 0, 0x12, {}));                // What-Is-Network-Number
      npdus.push_back(build(&d, &s, 1, 0, 0x04, {}));                // Router-Busy-To-Network
      npdus.push_back(build(&d, &s, 2, 0, 0x85, {0x01, 0x02}));      // proprietary
    }
  const bacnet_address_t relay_src = bacnet_addr(77, {0x42});
  for (const auto &d : {bacnet_addr(5, {0x0A}), bacnet_addr(7, {}), bacnet_addr(300, {192, 168, 1, 2, 0xBA, 0xC0})}) {
    for (const bytes &e : relay_edits(build(&d, nullptr, 3, 1, NPDU_APDU, read_property), relay_src))
      npdus.push_back(e);
    for (const bytes &e : relay_edits(build(&d, nullptr, 0, 0, 0x81, {0x09}), relay_src))
      npdus.push_back(e);
  }
  char path[] = "/tmp/npdu_tshark_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  write_pcap(path, npdus);
  const std::string cmd =
      std::string("tshark -r ") + path +
      " -T fields -E separator='|' -e frame.number -e bacnet.control"
      " -e bacnet.dnet -e bacnet.dlen -e bacnet.dadr_eth -e bacnet.dadr_mstp -e bacnet.dadr_tmp"
      " -e bacnet.snet -e bacnet.slen -e bacnet.sadr_eth -e bacnet.sadr_mstp -e bacnet.sadr_tmp"
      " -e bacnet.hopc -e bacnet.mesgtyp -e bacnet.vendor 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<size_t, std::string> theirs;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char *bar = strchr(line, '|');
    if (!bar) continue; // the dissector's own separator lines
    line[strcspn(line, "\r\n")] = '\0';
    theirs[strtoul(line, nullptr, 10)] = bar + 1;
  }
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  ASSERT_EQ(theirs.size(), npdus.size());
  for (size_t i = 0; i < npdus.size(); ++i)
    EXPECT_EQ(theirs[i + 1], our_fields(npdus[i])) << "frame " << i + 1;
}
