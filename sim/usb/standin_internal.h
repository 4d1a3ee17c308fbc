// Records shared by the parts of the libusb stand-in (context and connection,
// devices and handles, transfers and event handling).
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "sim/usb/usbsim_proto.h"

#define STANDIN_API extern "C" __attribute__((visibility("default")))

struct standin_xfer_t;

// One request waiting for its reply, on the caller's stack.
struct standin_rpc_t {
  uint32_t tag = 0;
  bool done = false;
  usbsim_msg type{};  // of the reply; left zero when the connection was lost
  std::vector<uint8_t> body;
};

struct libusb_device {
  libusb_context *ctx = nullptr;
  uint32_t id = 0;  // the simulator's enumeration id
  int refs = 0;     // under ctx->mu
  bool gone = false;
  uint8_t bus = 0;
  uint8_t address = 0;
  std::vector<uint8_t> raw_device;
  std::vector<uint8_t> raw_config;
};

// An endpoint of the device's configuration, for the submission checks.
struct standin_ep_t {
  uint8_t iface;
  uint8_t alt;
  uint8_t address;
  uint8_t attributes;
};

struct libusb_device_handle {
  libusb_context *ctx = nullptr;
  libusb_device *dev = nullptr;
  uint32_t id = 0;     // the simulator's handle id
  int event_fd = -1;   // readable while completions of this handle wait
  unsigned queued = 0;  // those completions, under ctx->mu
  bool claimed[256] = {};
  uint8_t alt[256] = {};
  std::vector<standin_ep_t> eps;
};

struct libusb_context {
  int sock = -1;  // -1: no simulator, a bus without devices
  pthread_t reader{};
  bool reader_started = false;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;   // everything below
  pthread_cond_t cv{};                               // replies, completions, passes
  pthread_mutex_t wmu = PTHREAD_MUTEX_INITIALIZER;  // socket writes; taken before mu
  bool dead = false;  // the connection is lost
  uint32_t next_tag = 1;
  uint32_t next_xfer = 1;
  std::vector<standin_rpc_t *> rpcs;
  std::vector<libusb_device *> devices;  // every device record alive
  std::vector<libusb_device_handle *> handles;
  std::unordered_map<uint32_t, standin_xfer_t *> flying;  // at the simulator
  std::deque<standin_xfer_t *> done;                      // completions to deliver
  bool handling = false;  // a thread is inside event handling
  pthread_t handler{};
  uint64_t passes = 0;
  libusb_pollfd_added_cb added_cb = nullptr;
  libusb_pollfd_removed_cb removed_cb = nullptr;
  void *poll_user = nullptr;
};

// The private part of a transfer; the public one is its last member, followed
// by the isochronous packet descriptors.
struct standin_xfer_t {
  uint32_t id = 0;
  bool in_flight = false;   // submitted and its callback not yet begun
  bool cancelling = false;
  bool timed_out = false;
  bool reaped = false;      // its completion waits in ctx->done
  bool in = false;          // data flow towards the host
  uint8_t status = 0;       // as the simulator reported it
  int room = 0;             // octets the IN data may fill (behind the setup packet)
  int actual = 0;
  int64_t deadline = 0;     // monotonic ns; 0 = none
  libusb_transfer pub;
};

// The default context when `ctx` is null.
libusb_context *standin_ctx(libusb_context *ctx) noexcept;
int64_t standin_now_ns() noexcept;
// Sends one message (whole, under ctx->wmu, which the caller must not hold).
[[nodiscard]] int standin_send(libusb_context *ctx, std::span<const uint8_t> msg) noexcept;
// Sends a request and waits for its reply. Returns 0 or a libusb error.
[[nodiscard]] int standin_rpc(libusb_context *ctx, usbsim_writer &w, standin_rpc_t *r) noexcept;
// Sends a request answered by a status reply; returns the status, *value the value.
[[nodiscard]] int standin_rpc_status(libusb_context *ctx, usbsim_writer &w,
                                     uint32_t *value) noexcept;
// Puts a finished transfer on the delivery queue (ctx->mu held).
void standin_queue_done(libusb_context *ctx, standin_xfer_t *x) noexcept;
// Forgets the handle's transfers and completions (ctx->mu held).
void standin_drop_handle_transfers(libusb_context *ctx, libusb_device_handle *h) noexcept;
void standin_unref_locked(libusb_device *dev) noexcept;
