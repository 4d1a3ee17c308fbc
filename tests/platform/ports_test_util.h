// Port numbers for the sockets a test opens by number, safe beside any other
// work on the machine. A number from the kernel's ephemeral range can be taken
// by anybody's connect() or bind to port 0 between the moment a test reads it
// and the moment it binds it, so the numbers come from a block outside that
// range, each reserved by an exclusive flock on its own file in the lock
// directory, held until the process ends. The daemon tests' ports.py keeps
// the same block and the same files: the two never hand out one number twice.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>

inline constexpr const char *k_test_ports_dir = "/tmp/routerd-test-ports";
inline constexpr int k_test_ports_span = 12000;  // numbers in the block
inline constexpr int k_test_ports_gap = 768;     // kept between the block and the ephemeral range

inline std::pair<int, int> test_ports_ephemeral() {
  int lo = 32768, hi = 60999;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int a = 0, b = 0;
    if (fscanf(f, "%d %d", &a, &b) == 2) lo = a, hi = b;
    fclose(f);
  }
  return {lo, hi};
}

// The first and last number handed out: below the ephemeral range, or above
// it when there is more room there.
inline std::pair<int, int> test_ports_block() {
  const auto [lo, hi] = test_ports_ephemeral();
  const std::pair<int, int> below{std::max(1024, lo - k_test_ports_gap - k_test_ports_span), lo - k_test_ports_gap - 1};
  const std::pair<int, int> above{hi + k_test_ports_gap + 1, std::min(65535, hi + k_test_ports_gap + k_test_ports_span)};
  return above.second - above.first > below.second - below.first ? above : below;
}

// Nothing holds the number on any address, for UDP nor for TCP.
inline bool test_ports_bindable(int port) {
  for (int kind : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// A port number free on every address for UDP and TCP, reserved for this
// process until it ends; 0 (and a test failure) when the whole block is taken.
inline uint16_t test_ports_free() {
  static std::set<int> held;
  if (mkdir(k_test_ports_dir, 01777) == 0) (void)chmod(k_test_ports_dir, 01777);  // shared by every user's runs
  const auto [first, last] = test_ports_block();
  const int count = last - first + 1;
  if (count <= 0) {
    ADD_FAILURE() << "no room for test ports beside the ephemeral range";
    return 0;
  }
  std::random_device rd;
  const int start = static_cast<int>(rd() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    if (held.count(port)) continue;
    const std::string path = std::string(k_test_ports_dir) + "/" + std::to_string(port) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !test_ports_bindable(port)) {
      close(fd);
      continue;
    }
    held.insert(port);  // the descriptor stays open: the lock lasts as long as the process
    return static_cast<uint16_t>(port);
  }
  ADD_FAILURE() << "no free port in " << first << ".." << last << ": every number is reserved in "
                << k_test_ports_dir << " or bound";
  return 0;
}
