// Whole-file reading and JSON file loading.
#include "platform/util_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/raii.h"

char *read_file_to_text(const char *path, bool silent) noexcept {
  if (path == nullptr) {
    LOG_PLAIN("invalid argument");
    return nullptr;
  }
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (!silent) LOG_PLAIN("open %s failed(%s)", path, strerror(errno));
    return nullptr;
  }
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end == -1) {
    LOG_PLAIN("lseek %s failed(%s)", path, strerror(errno));
    return nullptr;
  }
  if (::lseek(fd.get(), 0, SEEK_SET) == -1) {
    LOG_PLAIN("lseek %s to start position failed(%s)", path, strerror(errno));
    return nullptr;
  }
  // A size that does not fit the address space cannot be allocated either.
  char *text = nullptr;
  if (static_cast<uintmax_t>(end) < SIZE_MAX)
    text = static_cast<char *>(malloc(static_cast<size_t>(end) + 1));
  if (text == nullptr) {
    LOG_PLAIN("malloc failed(%jd)", static_cast<intmax_t>(end) + 1);
    return nullptr;
  }
  size_t size = static_cast<size_t>(end);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd.get(), text + got, size - got);
    if (n == -1) {
      if (errno == EINTR) continue;
      LOG_PLAIN("read %s failed(%s)", path, strerror(errno));
      free(text);
      return nullptr;
    }
    if (n == 0) {
      LOG_PLAIN("read %s end of file", path);
      free(text);
      return nullptr;
    }
    got += static_cast<size_t>(n);
  }
  text[size] = '\0';
  size_t len = strlen(text);
  if (len != size) {
    LOG_PLAIN("%s terminated at %zu by null byte", path, len);
    free(text);
    return nullptr;
  }
  return text;
}

json_item_t *load_json_file(const char *path, bool silent, int item_limit) noexcept {
  char *text = read_file_to_text(path, silent);
  if (text == nullptr) {
    if (!silent) LOG_PLAIN("read %s failed", path ? path : "(null)");
    return nullptr;
  }
  json_item_t *root = json_parse_opts(text, nullptr, false, item_limit);
  if (root == nullptr) {
    const char *at = json_get_error_ptr();
    LOG_PLAIN("cJSON Parse %s error before [%.20s]", path, at ? at : "");
  }
  free(text);
  return root;
}
