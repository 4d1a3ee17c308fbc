// libmodbus as a Modbus TCP server on loopback, in a thread of the program
// (the TCP client tests and bench/mbtcp_bench): unit any, the map of the
// serial test slaves (datalink/modbus_slave_util.h): coils 0..31 (1 and 3
// set), discrete inputs 0..31 (0, 2 and 5 set), holding registers 0..15
// (0x1000 + i), input registers 0..15 (0x2000 + i). One connection at a time;
// the next is accepted when the client closes.
#pragma once

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

class LibmodbusTcpServer {
 public:
  LibmodbusTcpServer() {
    // Port 0: the system picks a free one, read back from the socket.
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(32, 32, 16, 16);
    if (!ctx_ || !map_) return;
    for (int i = 0; i < 16; i++) {
      map_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
      map_->tab_input_registers[i] = static_cast<uint16_t>(0x2000 + i);
    }
    map_->tab_bits[1] = map_->tab_bits[3] = 1;
    map_->tab_input_bits[0] = map_->tab_input_bits[2] = map_->tab_input_bits[5] = 1;
    lfd_ = modbus_tcp_listen(ctx_, 4);
    if (lfd_ < 0) return;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LibmodbusTcpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
    if (map_) modbus_mapping_free(map_);
    if (ctx_) modbus_free(ctx_);
  }
  LibmodbusTcpServer(const LibmodbusTcpServer &) = delete;
  LibmodbusTcpServer &operator=(const LibmodbusTcpServer &) = delete;

  bool ok() const { return lfd_ >= 0 && port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int s = lfd_;
      if (modbus_tcp_accept(ctx_, &s) < 0) continue;
      modbus_set_indication_timeout(ctx_, 0, 50000);
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      while (!stop_) {
        const int n = modbus_receive(ctx_, q);
        if (n > 0) {
          (void)modbus_reply(ctx_, q, n, map_);
        } else if (n < 0 && errno != ETIMEDOUT) {
          break;
        }
      }
      close(modbus_get_socket(ctx_));
      modbus_set_socket(ctx_, -1);
    }
  }

  uint16_t port_ = 0;
  modbus_t *ctx_ = nullptr;
  modbus_mapping_t *map_ = nullptr;
  int lfd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};
