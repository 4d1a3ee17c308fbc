// Modbus replies as the transports check them: the request word and unit
// from the first 5 octets, the rest a reply (RTU: CRC and response check;
// ASCII: decode in place, then the response check). The data handed back
// lies inside the reply and comes only with success.
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "gateway/mbpdu.h"

namespace {

void check_reply(uint8_t unit, mbmaster_req_t req, std::span<const uint8_t> reply) {
  std::span<const uint8_t> data;
  const int r = mbpdu_check_response(unit, req, reply, &data);
  fuzz_check(r == 0 || (r >= 1 && r <= 256) || (r <= -129 && r >= -135));
  if (r != 0) {
    fuzz_check(data.empty());
    return;
  }
  fuzz_check(data.data() >= reply.data() && data.data() + data.size() <= reply.data() + reply.size());
  if (!mbpdu_req_is_raw(req) && !mbpdu_req_is_write(req))
    fuzz_check(static_cast<int>(data.size()) + 3 == mbpdu_response_len(req));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
  if (size < 5) return 0;
  const uint8_t unit = in[0];
  mbmaster_req_t req;
  memcpy(&req, in + 1, 4);  // any word will do; its byte order does not matter here
  auto mem = fuzz_copy(in + 5, size - 5);
  std::span<uint8_t> body(mem.get(), size - 5);

  // RTU.
  const int n = rtu_crc16_check(body);
  fuzz_check(n == -129 || n == -64 || n == static_cast<int>(body.size()) - 2);
  if (n >= 0) check_reply(unit, req, body.first(static_cast<size_t>(n)));

  // ASCII, in place.
  const int m = asc_decode(body, body);
  fuzz_check(m == -129 || m == -65 || m == -66 || (m >= 0 && static_cast<size_t>(m) < body.size()));
  if (m >= 0) check_reply(unit, req, body.first(static_cast<size_t>(m)));

  // And the raw octets as they came.
  auto copy = fuzz_copy(in + 5, size - 5);
  check_reply(unit, req, {copy.get(), size - 5});
  return 0;
}
