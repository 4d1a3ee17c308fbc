// usb_parse_ifname on arbitrary text: never reads past the NUL, writes its
// outputs only on success, and accepts exactly "<digits>:<digits>" with both
// numbers below 256.
#include <cstdint>
#include <string>

#include "datalink/usb_serial.h"

namespace {

// The grammar read independently: a number of digits only, below 256.
bool _number(const std::string &s, unsigned *v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t first = s.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : s.substr(first);
  if (digits.size() > 3) return false;
  *v = static_cast<unsigned>(std::stoul(digits));
  return *v < 256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  uint8_t index = 0xA5, iface = 0x5A;
  const bool ok = usb_parse_ifname(text.c_str(), &index, &iface);
  const std::string s = text.substr(0, text.find('\0'));
  const size_t colon = s.find(':');
  unsigned a = 0, b = 0;
  const bool want = colon != std::string::npos && _number(s.substr(0, colon), &a) &&
                    _number(s.substr(colon + 1), &b);
  if (ok != want) __builtin_trap();
  if (ok && (index != a || iface != b)) __builtin_trap();
  if (!ok && (index != 0xA5 || iface != 0x5A)) __builtin_trap();
  return 0;
}
