// A listening loopback server for the tests of TCP clients that drive the
// default loop on the test thread (mgmt_test_util.h): the test accepts,
// reads and writes by hand, pumping the loop around each step.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/mgmt_test_util.h"

// A listening loopback server; accepted connections are non-blocking.
class Server {
 public:
  // backlog 0 with one connection queued by connect_filler(): a further
  // connect is never answered (a black hole).
  explicit Server(int backlog = 8) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(lfd_, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Server() {
    for (int fd : conns_) close(fd);
    if (filler_ >= 0) close(filler_);
    close(lfd_);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  // Fills the accept queue (see the constructor).
  void connect_filler() {
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ASSERT_EQ(connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }
  uint16_t port() const { return port_; }
  // The next accepted connection, or -1.
  int accept_one() {
    mgmt_pump();
    const int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) conns_.push_back(fd);
    return fd;
  }
  static std::string read_some(int fd) {
    mgmt_pump();
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  static void write(int fd, const std::string &s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    mgmt_pump();
  }
  void close_conn(int fd) {
    close(fd);
    std::erase(conns_, fd);
    mgmt_pump();
  }

 private:
  int lfd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};
