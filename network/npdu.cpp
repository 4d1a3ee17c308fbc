// NPDU codec.
#include "network/npdu.h"

#include <cerrno>
#include <cstring>

#include "network/network_log.h"
#include "platform/bytes.h"
#include "platform/log.h"

namespace {

// A MAC of BACnet/IP's six octets, the usual case on the relay path, as a
// fixed-size copy (plain moves instead of a byte loop).
inline void _copy_mac(uint8_t *dst, const uint8_t *src, uint8_t len) noexcept {
  if (len == 6)
    memcpy(dst, src, 6);
  else
    memcpy(dst, src, len);
}

// Writes {net, len, mac} and returns the position behind it.
uint8_t *_put_address(uint8_t *p, const bacnet_address_t &a) noexcept {
  bytes_put_be16(p, a.net);
  p[2] = a.mac_len;
  _copy_mac(p + 3, a.mac, a.mac_len);
  return p + 3 + a.mac_len;
}

// NPCI length that info's fields describe, or -1 when a MAC cannot be held.
int _npci_size(const npci_info_t &info) noexcept {
  int n = 2;
  if (info.control & NPCI_DNET_PRESENT) {
    if (info.dst.mac_len > BACNET_MAC_MAX) return -1;
    n += 3 + info.dst.mac_len + 1;
  }
  if (info.control & NPCI_SNET_PRESENT) {
    if (info.src.mac_len > BACNET_MAC_MAX) return -1;
    n += 3 + info.src.mac_len;
  }
  if (info.control & NPCI_NETWORK_MESSAGE) n += info.msg_type >= NPDU_PROPRIETARY_MSG ? 3 : 1;
  return n;
}

} // namespace

int npdu_get_npci_info(npci_info_t *info, const bacnet_address_t *dst,
                       const bacnet_address_t *src, uint8_t priority, int expecting_reply,
                       unsigned message_type) noexcept {
  if (!info) {
    LOG_ERROR(network_log_level, "invalid npdu_info point");
    return -EINVAL;
  }
  *info = npci_info_t{};
  info->control = priority & NPCI_PRIORITY_MASK;
  if (expecting_reply) info->control |= NPCI_EXPECTING_REPLY;
  info->vendor_id = BACNET_VENDOR_ID;
  unsigned len = 2;
  if (src && src->net != BACNET_NET_LOCAL) {
    if (src->mac_len > BACNET_MAC_MAX) {
      LOG_ERROR(network_log_level, "too long src mac(%d)", src->mac_len);
      return -EINVAL;
    }
    if (src->net == BACNET_NET_GLOBAL_BCAST || src->mac_len == 0) {
      LOG_ERROR(network_log_level, "src should not be bcast net or mac");
      return -EINVAL;
    }
    info->control |= NPCI_SNET_PRESENT;
    info->src = *src;
    len += 3 + src->mac_len;
  }
  if (dst && dst->net != BACNET_NET_LOCAL) {
    if (dst->mac_len > BACNET_MAC_MAX) {
      LOG_ERROR(network_log_level, "too long dst mac(%d)", dst->mac_len);
      return -EINVAL;
    }
    if (dst->net == BACNET_NET_GLOBAL_BCAST && dst->mac_len != 0) {
      LOG_ERROR(network_log_level, "invalid global bcast mac len(%d)", dst->mac_len);
      return -EINVAL;
    }
    info->control |= NPCI_DNET_PRESENT;
    info->dst = *dst;
    info->hop_offset = static_cast<uint8_t>(len + 3 + dst->mac_len);
    len = info->hop_offset + 1u;
  }
  // A router that originates on behalf of a network it stands for counts as
  // the first hop.
  constexpr uint8_t both = NPCI_SNET_PRESENT | NPCI_DNET_PRESENT;
  info->hop_count = (info->control & both) == both ? 254 : 255;
  if (message_type < NPDU_APDU) {
    info->control |= NPCI_NETWORK_MESSAGE;
    info->msg_type = static_cast<uint8_t>(message_type);
    len += message_type >= NPDU_PROPRIETARY_MSG ? 3 : 1;
  }
  info->npci_len = static_cast<uint8_t>(len);
  return 0;
}

int npdu_encode_pci(buf_t *buf, const npci_info_t *info) noexcept {
  if (!buf || !info || !buf->data || buf->length < info->npci_len) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  // Sized before anything is written, so a bad record never writes past the
  // NPCI length the caller made room for.
  if (_npci_size(*info) != info->npci_len) {
    LOG_ERROR(network_log_level, "encode failed cause error pci");
    return -EPROTO;
  }
  uint8_t *p = buf->data;
  *p++ = NPDU_PROTOCOL_VERSION;
  *p++ = info->control;
  if (info->control & NPCI_DNET_PRESENT) p = _put_address(p, info->dst);
  if (info->control & NPCI_SNET_PRESENT) p = _put_address(p, info->src);
  if (info->control & NPCI_DNET_PRESENT) *p++ = info->hop_count;
  if (info->control & NPCI_NETWORK_MESSAGE) {
    *p++ = info->msg_type;
    if (info->msg_type >= NPDU_PROPRIETARY_MSG) {
      bytes_put_be16(p, info->vendor_id);
      p += 2;
    }
  }
  return 0;
}

int _buf_push_pci(buf_t *buf, const npci_info_t *info) noexcept {
  int rc = info ? buf_push(buf, info->npci_len) : -EINVAL;
  if (rc < 0) {
    LOG_ERROR(network_log_level, "buf push failed(%d)", rc);
    return rc;
  }
  rc = npdu_encode_pci(buf, info);
  if (rc < 0) {
    LOG_ERROR(network_log_level, "encode failed(%d)", rc);
    // Hand the buffer back as it came.
    (void)buf_pull(buf, info->npci_len);
    return rc;
  }
  return 0;
}

int npdu_decode_pci(const buf_t *buf, npci_info_t *info) noexcept {
  if (!buf || !info || (!buf->data && buf->length)) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  const uint8_t *p = buf->data;
  const uint32_t n = buf->length;
  if (n < 3) {
    LOG_WARN(network_log_level, "too short npdu");
    return -EPROTO;
  }
  if (p[0] != NPDU_PROTOCOL_VERSION) {
    LOG_WARN(network_log_level, "unknown network protocol version(%d)", p[0]);
    return -EPROTO;
  }
  *info = npci_info_t{};
  info->control = p[1];
  uint32_t pos = 2;
  // A field the buffer does not hold ends the decode with the NPDU's length.
  auto truncated = [&](uint32_t need) noexcept { return n - pos < need; };
  // Takes a checked {net, len} header and the MAC behind it.
  auto take = [&](bacnet_address_t &a, uint16_t net, uint8_t len) noexcept {
    pos += 3;
    if (truncated(len)) return false;
    a.net = net;
    a.mac_len = len;
    _copy_mac(a.mac, p + pos, len);
    pos += len;
    return true;
  };
  bool whole = false;
  do {
    if (info->control & NPCI_DNET_PRESENT) {
      if (truncated(3)) break;
      const uint16_t dnet = bytes_get_be16(p + pos);
      const uint8_t dlen = p[pos + 2];
      if (dnet == BACNET_NET_LOCAL) {
        LOG_WARN(network_log_level, "invalid DNET(%d)", dnet);
        return -EPROTO;
      }
      if (dlen > BACNET_MAC_MAX) {
        LOG_WARN(network_log_level, "invalid DLEN(%d)", dlen);
        return -EPROTO;
      }
      if (dnet == BACNET_NET_GLOBAL_BCAST && dlen != 0) {
        LOG_WARN(network_log_level, "invalid global bcast npdu DLEN(%d)", dlen);
        return -EPROTO;
      }
      if (!take(info->dst, dnet, dlen)) break;
    }
    if (info->control & NPCI_SNET_PRESENT) {
      if (truncated(3)) break;
      const uint16_t snet = bytes_get_be16(p + pos);
      const uint8_t slen = p[pos + 2];
      if (snet == BACNET_NET_LOCAL || snet == BACNET_NET_GLOBAL_BCAST) {
        LOG_WARN(network_log_level, "invalid SNET(%d)", snet);
        return -EPROTO;
      }
      if (slen == 0 || slen > BACNET_MAC_MAX) {
        LOG_WARN(network_log_level, "invalid SLEN(%d)", slen);
        return -EPROTO;
      }
      if (!take(info->src, snet, slen)) break;
    }
    info->hop_count = 255;
    if (info->control & NPCI_DNET_PRESENT) {
      if (truncated(1)) break;
      info->hop_offset = static_cast<uint8_t>(pos);
      info->hop_count = p[pos++];
      if (info->hop_count == 255 && (info->control & NPCI_SNET_PRESENT)) {
        LOG_WARN(network_log_level, "hop count shall not be 255 for relayed npdu, change to 254");
        info->hop_count = 254;
      }
    }
    if (info->control & NPCI_NETWORK_MESSAGE) {
      if (truncated(1)) break;
      info->msg_type = p[pos++];
      if (info->msg_type >= NPDU_PROPRIETARY_MSG) {
        if (truncated(2)) break;
        info->vendor_id = bytes_get_be16(p + pos);
        pos += 2;
      }
    }
    whole = true;
  } while (false);
  if (!whole) {
    LOG_WARN(network_log_level, "invalid npdu_len(%d)", static_cast<int>(n));
    return -EPROTO;
  }
  info->npci_len = static_cast<uint8_t>(pos);
  return 0;
}

int npdu_add_src_field(buf_t *buf, const bacnet_address_t *src) noexcept {
  if (!src || src->mac_len > BACNET_MAC_MAX) {
    LOG_ERROR(network_log_level, "invalid src_address");
    return -EINVAL;
  }
  if (!buf || !buf->data || buf->length < 3) {
    LOG_ERROR(network_log_level, "invalid npdu");
    return -EINVAL;
  }
  const uint8_t *p = buf->data;
  if (p[0] != NPDU_PROTOCOL_VERSION) {
    LOG_ERROR(network_log_level, "invalid network version(%d)", p[0]);
    return -EINVAL;
  }
  const uint8_t control = p[1];
  if (control & NPCI_SNET_PRESENT) {
    LOG_ERROR(network_log_level, "SRC Field is already present");
    return -1;
  }
  uint32_t prefix = 2;
  if (control & NPCI_DNET_PRESENT) {
    // The DNET block and the hop count behind it must be in the NPDU.
    if (buf->length < 6 || p[4] > BACNET_MAC_MAX || buf->length < 6u + p[4]) {
      LOG_ERROR(network_log_level, "invalid npdu");
      return -EINVAL;
    }
    prefix = 5u + p[4];
  }
  const uint32_t grow = 3u + src->mac_len;
  const int rc = buf_push(buf, grow);
  if (rc < 0) {
    LOG_ERROR(network_log_level, "buf push failed(%d)", rc);
    return rc;
  }
  uint8_t *q = buf->data;
  memmove(q, q + grow, prefix);
  q[1] = static_cast<uint8_t>(control | NPCI_SNET_PRESENT);
  _put_address(q + prefix, *src);
  return 0;
}

int npdu_remove_dst_field(buf_t *buf) noexcept {
  if (!buf || !buf->data || buf->length < 6) {
    LOG_ERROR(network_log_level, "invalid npdu");
    return -EINVAL;
  }
  uint8_t *p = buf->data;
  const uint32_t n = buf->length;
  if (p[0] != NPDU_PROTOCOL_VERSION) {
    LOG_ERROR(network_log_level, "invalid network version(%d)", p[0]);
    return -EINVAL;
  }
  const uint8_t control = p[1];
  if (!(control & NPCI_DNET_PRESENT)) {
    LOG_ERROR(network_log_level, "DST field is already absent");
    return -1;
  }
  const uint32_t dlen = p[4];
  if (dlen > BACNET_MAC_MAX) {
    LOG_ERROR(network_log_level, "invalid DLEN(%d)", static_cast<int>(dlen));
    return -1;
  }
  const uint32_t snet_at = 5 + dlen;
  uint32_t snet_block = 0;
  if (control & NPCI_SNET_PRESENT) {
    // SLEN is read only when the NPDU holds it.
    if (snet_at + 3 > n) {
      LOG_ERROR(network_log_level, "invalid npdu len(%d)", static_cast<int>(n));
      return -EINVAL;
    }
    const uint32_t slen = p[snet_at + 2];
    if (slen == 0 || slen > BACNET_MAC_MAX) {
      LOG_ERROR(network_log_level, "invalid SLEN(%d)", static_cast<int>(slen));
      return -EINVAL;
    }
    snet_block = 3 + slen;
  }
  // The hop count sits right behind the SNET block.
  if (snet_at + snet_block >= n) {
    LOG_ERROR(network_log_level, "invalid npdu len(%d)", static_cast<int>(n));
    return -EINVAL;
  }
  memmove(p + snet_at + 1, p + snet_at, snet_block);
  p[snet_at] = static_cast<uint8_t>(control & ~NPCI_DNET_PRESENT);
  p[snet_at - 1] = NPDU_PROTOCOL_VERSION;
  (void)buf_pull(buf, 4 + dlen);
  return 0;
}

int network_decode_npdu2apdu(const buf_t *buf, bacnet_address_t *src) noexcept {
  if (!buf || !src) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  const uint8_t *p = buf->data;
  const uint32_t n = p ? buf->length : 0;
  if (n < 2) {
    LOG_WARN(network_log_level, "too short npdu");
    return -1;
  }
  const uint8_t control = p[1];
  if (control & NPCI_NETWORK_MESSAGE) return 0;
  uint32_t pos = 2;
  const bool dnet = control & NPCI_DNET_PRESENT;
  if (dnet) {
    if (n < 5) {
      LOG_WARN(network_log_level, "too short npdu");
      return -1;
    }
    if (bytes_get_be16(p + 2) != BACNET_NET_GLOBAL_BCAST) return 0;
    pos += 3u + p[4];
  }
  *src = bacnet_address_t{};
  if (control & NPCI_SNET_PRESENT) {
    if (n < pos + 3) {
      LOG_WARN(network_log_level, "too short npdu");
      return -1;
    }
    const uint8_t slen = p[pos + 2];
    if (slen == 0 || slen > BACNET_MAC_MAX) {
      LOG_WARN(network_log_level, "invalid SLEN(%d)", slen);
      return -1;
    }
    if (n < pos + 3 + slen) {
      LOG_WARN(network_log_level, "too short npdu");
      return -1;
    }
    src->net = bytes_get_be16(p + pos);
    src->mac_len = slen;
    _copy_mac(src->mac, p + pos + 3, slen);
    pos += 3u + slen;
  }
  if (dnet) pos += 1;
  if (pos >= n) {
    LOG_WARN(network_log_level, "too short npdu");
    return -1;
  }
  return static_cast<int>(pos);
}
