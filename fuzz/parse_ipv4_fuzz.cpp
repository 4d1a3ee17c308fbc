// parse_ipv4 on arbitrary text: never reads past the NUL, never returns a
// position outside the text, and only consumes address characters.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);  // NUL-terminated copy
  uint32_t addr = 0;
  uint16_t port = static_cast<uint16_t>(mode & 0x10 ? 0 : 47808);
  uint8_t prefix = static_cast<uint8_t>(mode & 0x20 ? 40 : 24);
  const char *end = parse_ipv4(text.c_str(), mode & 1 ? &addr : nullptr, mode & 2 ? &port : nullptr,
                               mode & 4 ? &prefix : nullptr, (mode & 0x40) != 0);
  if (!end) return 0;
  const char *begin = text.c_str();
  if (end < begin || end > begin + strlen(begin)) __builtin_trap();
  for (const char *p = begin; p < end; ++p)
    if (!strchr("0123456789abcdefABCDEFxX./:", *p)) __builtin_trap();
  if ((mode & 2) && port == 0) __builtin_trap();
  if ((mode & 0x40) && strpbrk(std::string(begin, end).c_str(), "xXabcdefABCDEF")) __builtin_trap();
  if ((mode & 4) && prefix > 32) __builtin_trap();
  return 0;
}
