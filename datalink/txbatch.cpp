// The send queue of one readiness event (see txbatch.h).
#include "datalink/txbatch.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "datalink/datalink.h"

thread_local dl_txbatch_t *dl_txbatch_open = nullptr;

// One sendmmsg per port (as many as it takes), each outcome reported by
// the port's kind.
void dl_txbatch_flush(dl_txbatch_t *b) noexcept {
  mmsghdr msg[DL_TXBATCH_MAX];
  iovec iov[DL_TXBATCH_MAX];
  dl_txbatch_entry_t *run[DL_TXBATCH_MAX];
  bool done[DL_TXBATCH_MAX] = {};
  for (unsigned first = 0; first < b->count; ++first) {
    if (done[first]) continue;
    datalink_t *p = b->entry[first].port;
    unsigned n = 0;
    for (unsigned i = first; i < b->count; ++i) {
      dl_txbatch_entry_t *e = &b->entry[i];
      if (done[i] || e->port != p) continue;
      done[i] = true;
      run[n] = e;
      iov[n] = {b->bytes + e->offset, e->length};
      msg[n] = {};
      msg[n].msg_hdr.msg_name = e->dst_len ? &e->dst : nullptr;
      msg[n].msg_hdr.msg_namelen = e->dst_len;
      msg[n].msg_hdr.msg_iov = &iov[n];
      msg[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    const dl_txbatch_kind_t *kind = run[0]->kind;
    const int fd = kind->fd(p);
    // A call stops at the first send that fails; that one is retried alone
    // for its error, then the rest go on.
    for (unsigned i = 0; i < n;) {
      const int r = sendmmsg(fd, msg + i, n - i, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r == -1 && errno == EINTR) continue;
      const int err = errno;
      const unsigned sent = r > 0 ? static_cast<unsigned>(r) : 1;
      for (unsigned k = i; k < i + sent; ++k) {
        const dl_txbatch_entry_t *e = run[k];
        const ssize_t got = r > 0 ? static_cast<ssize_t>(msg[k].msg_len) : -1;
        if (kind->sent(p, e->dst_len ? &e->dst.sa : nullptr, b->bytes + e->offset, e->length, got, err) < 0)
          --p->tx_ok;
      }
      i += sent;
    }
  }
  b->count = 0;
  b->used = 0;
}

dl_txbatch_scope::dl_txbatch_scope() noexcept : own_(dl_txbatch_open == nullptr) {
  if (own_) dl_txbatch_open = &b_;
}

dl_txbatch_scope::~dl_txbatch_scope() {
  if (!own_) return;
  dl_txbatch_release();
  dl_txbatch_open = nullptr;
}

void dl_txbatch_release() noexcept {
  if (dl_txbatch_open && dl_txbatch_open->count) dl_txbatch_flush(dl_txbatch_open);
}
