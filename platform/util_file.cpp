// Whole-file reading and JSON file loading.
#include "platform/util_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/raii.h"

namespace {

const char *_file_kind(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown kind";
}

}  // namespace

char *read_file_to_text(const char *path, bool silent) noexcept {
  if (path == nullptr) {
    LOG_PLAIN("invalid argument");
    return nullptr;
  }
  // Non-blocking, so that opening a FIFO without a writer returns at once
  // (it is refused below); a regular file ignores the flag.
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (!silent) LOG_PLAIN("open %s failed(%s)", path, strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) == -1) {
    LOG_PLAIN("fstat %s failed(%s)", path, strerror(errno));
    return nullptr;
  }
  // A directory would give no size to read, a FIFO or a device no end.
  if (!S_ISREG(st.st_mode)) {
    LOG_PLAIN("%s is not a regular file(%s)", path, _file_kind(st.st_mode));
    return nullptr;
  }
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > FILE_TEXT_MAX) {
    LOG_PLAIN("%s too large(%lld bytes, at most %zu)", path, static_cast<long long>(st.st_size),
              FILE_TEXT_MAX);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  char *text = static_cast<char *>(malloc(size + 1));
  if (text == nullptr) {
    LOG_PLAIN("malloc failed(%zu)", size + 1);
    return nullptr;
  }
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

json_item_t *load_json_file(const char *path, bool silent, int item_limit,
                            bool allow_infinite) noexcept {
  char *text = read_file_to_text(path, silent);
  if (text == nullptr) {
    if (!silent) LOG_PLAIN("read %s failed", path ? path : "(null)");
    return nullptr;
  }
  json_item_t *root = json_parse_opts(text, nullptr, false, item_limit, allow_infinite);
  if (root == nullptr) {
    const char *at = json_get_error_ptr();
    LOG_PLAIN("cJSON Parse %s error before [%.20s]", path, at ? at : "");
  }
  free(text);
  return root;
}
