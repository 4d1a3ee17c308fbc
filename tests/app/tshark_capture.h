// tshark as an independent dissector for the application tests: packets
// written as BACnet/IP datagrams into a pcap file (text2pcap), and the
// output of a command.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tshark_test {

using bytes = std::vector<uint8_t>;

// The standard output of a shell command.
inline std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The packets as BACnet/IP datagrams in a pcap file (text2pcap), removed with the record.
struct capture {
  char dir[32] = "/tmp/tshark_XXXXXX";
  std::string pcap;
  explicit capture(const std::vector<bytes> &pkts) {
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string hex = std::string(dir) + "/in.txt";
    pcap = std::string(dir) + "/out.pcap";
    FILE *f = fopen(hex.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (!f) return;
    for (const bytes &pkt : pkts) {
      for (size_t i = 0; i < pkt.size(); ++i) {
        if (i % 16 == 0) fprintf(f, "%s%06zx", i ? "\n" : "", i);
        fprintf(f, " %02x", pkt[i]);
      }
      fprintf(f, "\n\n");
    }
    fclose(f);
    EXPECT_EQ(system(("text2pcap -q -u 47808,47808 " + hex + " " + pcap).c_str()), 0);
  }
  ~capture() { (void)system(("rm -rf " + std::string(dir)).c_str()); }
};

}  // namespace tshark_test
