// Wire format between the libusb stand-in and the adapter simulator: one Unix
// stream connection per library context; each message is a 12-octet header
// {body length u32, type u16, reserved u16, id u32}, little-endian, and a body.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

// One bulk OUT submission as the libusb stand-in saw it (its exported
// usbsim_standin_outs hands them over, for bench figures): the time since the
// last bulk IN completion was handed to the program, the length, and how many
// bulk IN completions had been handed over by then.
struct usbsim_standin_out_t {
  uint32_t since_in_ns;
  uint32_t length;
  uint32_t ins;
};

// Environment variable naming the simulator's socket: a path, or "@name" for
// the abstract namespace.
inline constexpr const char *k_usbsim_socket_env = "USBSIM_SOCKET";

enum class usbsim_msg : uint16_t {
  // library -> simulator; id = request tag unless said otherwise
  list = 1,         // (empty)
  open = 2,         // u32 device
  close = 3,        // u32 handle
  claim = 4,        // u32 handle, u8 interface
  release = 5,      // u32 handle, u8 interface
  set_alt = 6,      // u32 handle, u8 interface, u8 alternate setting
  clear_halt = 7,   // u32 handle, u8 endpoint
  submit = 8,       // id = transfer; u32 handle, u8 type, u8 endpoint, u8 flags, u8 0,
                    // u32 length, then the OUT octets (a control transfer: setup + data)
  cancel = 9,       // id = transfer; (empty)
  // simulator -> library
  list_reply = 101,    // u32 count; each: u32 device, u8 bus, u8 address,
                       // u16 n, n octets device descriptor, u16 m, m octets configuration
  status_reply = 102,  // i32 libusb status, u32 value
  complete = 103,      // id = transfer; u8 transfer status, 3 x 0, u32 actual, IN octets
  gone = 104,          // id = device: it left the bus
};

inline constexpr size_t k_usbsim_header = 12;
inline constexpr uint32_t k_usbsim_max_body = 8u << 20;
inline constexpr uint8_t k_usbsim_flag_zlp = 1;  // submit: close with a zero-length packet

inline void usbsim_put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void usbsim_put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t usbsim_get_u16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t usbsim_get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Builds one message: header first, body appended with the put_* calls.
struct usbsim_writer {
  std::vector<uint8_t> buf;
  usbsim_writer(usbsim_msg type, uint32_t id) : buf(k_usbsim_header, 0) {
    usbsim_put_u16(&buf[4], static_cast<uint16_t>(type));
    usbsim_put_u32(&buf[8], id);
  }
  void u8(uint8_t v) { buf.push_back(v); }
  void u16(uint16_t v) {
    buf.resize(buf.size() + 2);
    usbsim_put_u16(&buf[buf.size() - 2], v);
  }
  void u32(uint32_t v) {
    buf.resize(buf.size() + 4);
    usbsim_put_u32(&buf[buf.size() - 4], v);
  }
  void bytes(std::span<const uint8_t> b) { buf.insert(buf.end(), b.begin(), b.end()); }
  // Writes the body length into the header; the message is then complete.
  std::span<const uint8_t> done() {
    usbsim_put_u32(&buf[0], static_cast<uint32_t>(buf.size() - k_usbsim_header));
    return buf;
  }
};

// Reads a body; every read is bounded by the body's end and a short body
// leaves ok() false and the values zero.
struct usbsim_reader {
  std::span<const uint8_t> b;
  size_t pos = 0;
  bool bad = false;
  explicit usbsim_reader(std::span<const uint8_t> body) : b(body) {}
  bool take(size_t n) {
    if (bad || b.size() - pos < n) {
      bad = true;
      return false;
    }
    pos += n;
    return true;
  }
  uint8_t u8() { return take(1) ? b[pos - 1] : 0; }
  uint16_t u16() { return take(2) ? usbsim_get_u16(&b[pos - 2]) : 0; }
  uint32_t u32() { return take(4) ? usbsim_get_u32(&b[pos - 4]) : 0; }
  std::span<const uint8_t> bytes(size_t n) {
    if (!take(n)) return {};
    return b.subspan(pos - n, n);
  }
  std::span<const uint8_t> rest() {
    std::span<const uint8_t> r = b.subspan(pos);
    pos = b.size();
    return r;
  }
  bool ok() const { return !bad; }
};

// Fills a Unix socket address from the socket's name; false when it is empty
// or too long.
inline bool usbsim_socket_addr(const char *name, sockaddr_un *sa, socklen_t *len) {
  size_t n = name ? strlen(name) : 0;
  if (n == 0 || n >= sizeof sa->sun_path) return false;
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  memcpy(sa->sun_path, name, n);
  if (name[0] == '@') sa->sun_path[0] = '\0';  // abstract namespace, no trailing NUL
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '@' ? 0 : 1));
  return true;
}
