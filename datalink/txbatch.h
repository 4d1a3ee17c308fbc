// Sends of one readiness event, sent together: while a port's receive
// handler runs, the datagrams and frames that the ports send on its behalf
// wait in a queue on the handler's stack and leave at its end with one
// sendmmsg per socket, in the order they were sent. The queue holds copies,
// since a sender reuses its buffer at once. Only the thread that opened the
// queue adds to it; any send that does not go through it first lets the
// queue go (dl_txbatch_release), so a socket's order holds.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>

struct datalink_t;

// What a kind tells the queue.
struct dl_txbatch_kind_t {
  // The socket the port sends through.
  int (*fd)(const datalink_t *port) noexcept;
  // The outcome of one send, reported as a direct send would report it
  // (lines, capture): n is what the kernel took (-1 with err on failure);
  // dst is none when the entry had none. Negative when the send failed; the
  // queue then takes it out of tx_ok.
  int (*sent)(datalink_t *port, const sockaddr *dst, const uint8_t *bytes, uint32_t length, ssize_t n,
              int err) noexcept;
};

inline constexpr unsigned DL_TXBATCH_MAX = 16;
inline constexpr uint32_t DL_TXBATCH_BYTES = 8192;  // five full Ethernet frames and more

union dl_txbatch_addr_t {
  sockaddr sa;
  sockaddr_in in;
  sockaddr_in6 in6;
};

struct dl_txbatch_entry_t {
  datalink_t *port;
  const dl_txbatch_kind_t *kind;
  dl_txbatch_addr_t dst;
  socklen_t dst_len;  // 0: none, the socket's bound peer
  uint32_t offset, length;
};

struct dl_txbatch_t {
  unsigned count = 0;
  uint32_t used = 0;
  dl_txbatch_entry_t entry[DL_TXBATCH_MAX];
  alignas(8) uint8_t bytes[DL_TXBATCH_BYTES];
};

// Opens its queue as this thread's for as long as it lives, unless one is
// open already (a handler called from inside another's event); then it is
// not used. At its end what is queued leaves.
class dl_txbatch_scope {
 public:
  dl_txbatch_scope() noexcept;
  ~dl_txbatch_scope();
  dl_txbatch_scope(const dl_txbatch_scope &) = delete;
  dl_txbatch_scope &operator=(const dl_txbatch_scope &) = delete;

 private:
  bool own_;
  dl_txbatch_t b_;
};

// The queue open on this thread, if any (dl_txbatch_scope opens it).
extern thread_local dl_txbatch_t *dl_txbatch_open;

// Sends what the queue holds, as many sendmmsg as it takes.
void dl_txbatch_flush(dl_txbatch_t *b) noexcept;

// Queues bytes (and pad_len zero bytes behind them) for port, to dst (none:
// the socket's bound peer); false when no queue is open on this thread or it
// cannot hold them, so the caller sends them itself. Inline: it runs for
// every NPDU that an event sends.
inline bool dl_txbatch_add(datalink_t *port, const dl_txbatch_kind_t *kind, const sockaddr *dst,
                           socklen_t dst_len, const uint8_t *bytes, uint32_t length,
                           uint32_t pad_len = 0) noexcept {
  dl_txbatch_t *b = dl_txbatch_open;
  const uint32_t total = length + pad_len;
  if (!b || total > DL_TXBATCH_BYTES || total < length || dst_len > sizeof(dl_txbatch_addr_t)) return false;
  if (b->count == DL_TXBATCH_MAX || DL_TXBATCH_BYTES - b->used < total) dl_txbatch_flush(b);
  dl_txbatch_entry_t *e = &b->entry[b->count++];
  e->port = port;
  e->kind = kind;
  if (dst_len) memcpy(&e->dst, dst, dst_len);
  e->dst_len = dst_len;
  e->offset = b->used;
  e->length = total;
  memcpy(b->bytes + b->used, bytes, length);
  if (pad_len) memset(b->bytes + b->used + length, 0, pad_len);
  b->used += (total + 7) & ~7u;
  return true;
}

// Sends what this thread's queue holds (before a send of its own, or before
// a port goes away).
void dl_txbatch_release() noexcept;
