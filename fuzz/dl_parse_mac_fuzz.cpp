// dl_parse_mac on arbitrary text: never reads past the NUL, and agrees with
// strtoul's reading (automatic base, whole text, below 256) for every text
// without a sign.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datalink/datalink.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  const char *s = text.c_str();
  dl_mac_t mac{0, {0xee}};
  const int rc = dl_parse_mac(&mac, s);
  if (rc != 0 && rc != -22) __builtin_trap();
  if (rc == 0 && mac.len != 1) __builtin_trap();
  if (rc != 0 && mac.len != 0) __builtin_trap();
  if (strpbrk(s, "+-") != nullptr) {
    if (rc == 0 && *s != '\0') __builtin_trap();  // signs are never accepted
    return 0;
  }
  char *end = nullptr;
  const unsigned long v = strtoul(s, &end, 0);
  const bool want = *end == '\0' && v < 256;
  if (want != (rc == 0)) __builtin_trap();
  if (rc == 0 && mac.addr[0] != v) __builtin_trap();
  return 0;
}
