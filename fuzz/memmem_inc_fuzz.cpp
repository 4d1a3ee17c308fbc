// memmem_inc over a stream cut into pieces must find the same first match as
// a search of the whole stream, and its offsets stay within their bounds.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t nlen = 1 + data[0] % 8;
  uint32_t cut_seed = data[1];
  data += 2;
  size -= 2;
  if (size < nlen) return 0;
  const uint8_t *needle = data;
  const uint8_t *stream = data + nlen;
  const size_t slen = size - nlen;

  const uint8_t *want = std::search(stream, stream + slen, needle, needle + nlen);
  const long want_at = want == stream + slen ? -1 : want - stream;

  long got_at = -1;
  size_t pre = 0;
  for (size_t start = 0; start <= slen;) {
    cut_seed = cut_seed * 1103515245u + 12345u;
    const size_t len = std::min<size_t>(slen - start, (cut_seed >> 16) % 7);
    const ptrdiff_t r = memmem_inc(stream + start, len, needle, nlen, pre);
    if (r == MEMMEM_INC_ERROR || r < -static_cast<ptrdiff_t>(pre) || r > static_cast<ptrdiff_t>(len))
      __builtin_trap();
    if (r + static_cast<ptrdiff_t>(nlen) <= static_cast<ptrdiff_t>(len)) {
      got_at = static_cast<long>(start) + r;
      break;
    }
    pre = static_cast<size_t>(static_cast<ptrdiff_t>(len) - r);
    if (pre >= nlen) __builtin_trap();
    if (start == slen) break;
    start += len;
  }
  if (got_at != want_at) __builtin_trap();
  return 0;
}
