// Intrusive lists: a circular doubly linked list with a sentinel head, and a
// NULL-terminated hash chain whose nodes point back at the link pointing to them.
// The one place that computes an owner record from an embedded link.
#pragma once

#include <cassert>
#include <cstddef>

// ---- owner from member ----------------------------------------------------

namespace list_detail {
template <class T, class M>
inline std::ptrdiff_t member_offset(M T::*member) noexcept {
  // No T is constructed: only the member's address inside suitably aligned
  // storage is taken. Records are plain aggregates, so this is their offsetof.
  alignas(T) static unsigned char probe[sizeof(T)];
  T *t = reinterpret_cast<T *>(probe);
  return reinterpret_cast<unsigned char *>(&(t->*member)) - probe;
}
}  // namespace list_detail

// Owner record of an embedded link (`member` is the link's member pointer).
template <class T, class M>
inline T *container_of(M *link, M T::*member) noexcept {
  if (!link) return nullptr;
  return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(link) -
                               list_detail::member_offset(member));
}
template <class T, class M>
inline const T *container_of(const M *link, M T::*member) noexcept {
  return container_of(const_cast<M *>(link), member);
}

// ---- circular list ----------------------------------------------------------

// A link and a head are the same type. Unlinked, it points to itself, so
// "linked" is next != this and an empty head points to itself.
struct list_link_t {
  list_link_t *next;
  list_link_t *prev;

  constexpr list_link_t() noexcept : next(this), prev(this) {}
  list_link_t(const list_link_t &) = delete;
  list_link_t &operator=(const list_link_t &) = delete;
  ~list_link_t() { assert(next == this && prev == this); }
};

inline bool list_linked(const list_link_t *l) noexcept { return l->next != l; }
inline bool list_empty(const list_link_t *head) noexcept { return head->next == head; }

inline void list_insert_between(list_link_t *l, list_link_t *prev, list_link_t *next) noexcept {
  l->prev = prev;
  l->next = next;
  prev->next = l;
  next->prev = l;
}

// Takes `l` out of whatever list holds it; harmless on an unlinked link.
inline void list_remove(list_link_t *l) noexcept {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l;
  l->prev = l;
}

inline void list_push_tail(list_link_t *head, list_link_t *l) noexcept {
  assert(!list_linked(l));
  list_insert_between(l, head->prev, head);
}
inline void list_push_head(list_link_t *head, list_link_t *l) noexcept {
  assert(!list_linked(l));
  list_insert_between(l, head, head->next);
}
// Moves a linked or unlinked `l` to the tail of `head`.
inline void list_move_tail(list_link_t *head, list_link_t *l) noexcept {
  list_remove(l);
  list_insert_between(l, head->prev, head);
}
inline list_link_t *list_first(list_link_t *head) noexcept {
  return list_empty(head) ? nullptr : head->next;
}
inline list_link_t *list_pop_head(list_link_t *head) noexcept {
  list_link_t *l = list_first(head);
  if (l) list_remove(l);
  return l;
}
// Moves every link of `from` to the tail of `to`, leaving `from` empty.
inline void list_splice_tail(list_link_t *to, list_link_t *from) noexcept {
  if (list_empty(from)) return;
  list_link_t *first = from->next, *last = from->prev;
  first->prev = to->prev;
  to->prev->next = first;
  last->next = to;
  to->prev = last;
  from->next = from;
  from->prev = from;
}
// Puts unlinked `to` where `from` stands in its list; `from` ends unlinked.
// For records that move (a dense pool filling a hole with its last entry).
inline void list_replace(list_link_t *from, list_link_t *to) noexcept {
  assert(!list_linked(to));
  if (!list_linked(from)) return;
  list_insert_between(to, from->prev, from->next);
  from->next = from;
  from->prev = from;
}
inline size_t list_count(const list_link_t *head) noexcept {
  size_t n = 0;
  for (const list_link_t *l = head->next; l != head; l = l->next) ++n;
  return n;
}

// Removal-safe walk over the owners of a list: `for (T *t : list_range<&T::link>(head))`.
// The next link is read before the body runs, so the body may unlink or free
// the record it stands on (not its successor).
template <auto Member>
class list_range;

template <class T, list_link_t T::*Member>
class list_range<Member> {
 public:
  explicit list_range(list_link_t *head) noexcept : head_(head) {}
  class iterator {
   public:
    iterator(list_link_t *cur, list_link_t *head) noexcept : cur_(cur), next_(cur->next), head_(head) {}
    T *operator*() const noexcept { return container_of(cur_, Member); }
    iterator &operator++() noexcept {
      cur_ = next_;
      next_ = cur_ == head_ ? cur_ : cur_->next;
      return *this;
    }
    bool operator!=(const iterator &o) const noexcept { return cur_ != o.cur_; }

   private:
    list_link_t *cur_;
    list_link_t *next_;
    list_link_t *head_;
  };
  iterator begin() const noexcept { return iterator(head_->next, head_); }
  iterator end() const noexcept { return iterator(head_, head_); }

 private:
  list_link_t *head_;
};

template <auto Member>
inline auto list_owner(list_link_t *l) noexcept {
  return container_of(l, Member);
}

// ---- hash chain -------------------------------------------------------------

// NULL-terminated; `pprev` points at the pointer that points to this node
// (the head's `first` or the previous node's `next`), so removal needs no head.
struct hlist_node_t {
  hlist_node_t *next = nullptr;
  hlist_node_t **pprev = nullptr;

  hlist_node_t() noexcept = default;
  hlist_node_t(const hlist_node_t &) = delete;
  hlist_node_t &operator=(const hlist_node_t &) = delete;
  ~hlist_node_t() { assert(pprev == nullptr); }
};

struct hlist_head_t {
  hlist_node_t *first = nullptr;
};

inline bool hlist_linked(const hlist_node_t *n) noexcept { return n->pprev != nullptr; }

inline void hlist_add_head(hlist_head_t *h, hlist_node_t *n) noexcept {
  assert(!hlist_linked(n));
  n->next = h->first;
  if (h->first) h->first->pprev = &n->next;
  h->first = n;
  n->pprev = &h->first;
}

inline void hlist_remove(hlist_node_t *n) noexcept {
  if (!n->pprev) return;
  *n->pprev = n->next;
  if (n->next) n->next->pprev = n->pprev;
  n->next = nullptr;
  n->pprev = nullptr;
}

// Puts unlinked `to` where `from` stands in its chain; `from` ends unlinked.
inline void hlist_replace(hlist_node_t *from, hlist_node_t *to) noexcept {
  assert(!hlist_linked(to));
  if (!from->pprev) return;
  to->next = from->next;
  to->pprev = from->pprev;
  *to->pprev = to;
  if (to->next) to->next->pprev = &to->next;
  from->next = nullptr;
  from->pprev = nullptr;
}

// Removal-safe walk over the owners of a chain.
template <auto Member>
class hlist_range;

template <class T, hlist_node_t T::*Member>
class hlist_range<Member> {
 public:
  explicit hlist_range(hlist_head_t *h) noexcept : h_(h) {}
  class iterator {
   public:
    explicit iterator(hlist_node_t *cur) noexcept : cur_(cur), next_(cur ? cur->next : nullptr) {}
    T *operator*() const noexcept { return container_of(cur_, Member); }
    iterator &operator++() noexcept {
      cur_ = next_;
      next_ = cur_ ? cur_->next : nullptr;
      return *this;
    }
    bool operator!=(const iterator &o) const noexcept { return cur_ != o.cur_; }

   private:
    hlist_node_t *cur_;
    hlist_node_t *next_;
  };
  iterator begin() const noexcept { return iterator(h_->first); }
  iterator end() const noexcept { return iterator(nullptr); }

 private:
  hlist_head_t *h_;
};
