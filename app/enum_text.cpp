// Names of BACnet enumeration values.
#include "app/enum_text.h"

#include <cstdio>

#include "platform/util.h"

const char *enum_text_format(const char *format, uint32_t v) noexcept {
  constexpr size_t size = 32;
  char *text = text_ring_alloc(size);
  if (!text) return "";
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, size, format, v);
#pragma clang diagnostic pop
  return text;
}
