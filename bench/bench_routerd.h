// Helpers of the bench programs that run the real routerd: where it is, and
// what /proc says about it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

[[noreturn]] inline void bench_die(const char *what) {
  perror(what);
  exit(1);
}

// A whole file written, or the program ends with the reason.
inline void bench_write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) bench_die(path.c_str());
}

// A whole file, or "" when it cannot be read.
inline std::string bench_read_file(const std::string &path) {
  std::string out;
  if (FILE *f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

// A text as a JSON string (quotes, backslashes and line ends escaped).
inline std::string bench_json_quoted(const char *s) {
  std::string out = "\"";
  for (; *s; ++s) {
    if (*s == '\n') out += "\\n";
    else if (*s == '"' || *s == '\\') out += std::string("\\") + *s;
    else out += *s;
  }
  return out + "\"";
}

// The directory part of a path ("." for a bare name).
inline std::string bench_dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// routerd started in dir, its standard output going to out (a path from dir).
inline pid_t bench_spawn_routerd(const std::string &routerd, const char *dir, const char *out) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(127);
    if (!freopen(out, "w", stdout)) _exit(127);
    execl(routerd.c_str(), "routerd", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

// The routerd to run: argv[1] when given, else the one beside this program;
// made absolute, since it runs in a directory of its own.
inline std::string bench_routerd_path(int argc, char **argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  std::string path = argc > 1 ? argv[1] : bench_dir_of(self) + "/routerd";
  if (char *abs = realpath(path.c_str(), nullptr)) {
    path = abs;
    free(abs);
  }
  return path;
}

// A "Key: value kB" line of /proc/<pid>/status (VmRSS, VmHWM), or -1.
inline long bench_proc_status_kib(pid_t pid, const char *key) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE *f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t n = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0 && line[n] == ':') kib = atol(line + n + 1);
  fclose(f);
  return kib;
}

// utime + stime of every thread of a process, in clock ticks, or -1.
inline long bench_proc_cpu_ticks(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');  // the command name may hold blanks
  long ut = 0, st = 0;
  if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &ut, &st) != 2) return -1;
  return ut + st;
}
