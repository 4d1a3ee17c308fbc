// Shared by the tests that run the adapter simulator: one usbsim process with
// a command pipe, a reply pipe and a JSON-lines log, and helpers to read the
// log. start() points USBSIM_SOCKET at it, so the libusb stand-in of this
// program talks to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

class UsbsimProcess {
 public:
  UsbsimProcess() = default;
  UsbsimProcess(const UsbsimProcess &) = delete;
  UsbsimProcess &operator=(const UsbsimProcess &) = delete;
  ~UsbsimProcess() { stop(); }

  // Starts usbsim with one --device per line and the extra options given
  // (e.g. {"--reenum-ms", "30"}); returns once it said "ready".
  void start(const std::vector<std::string> &devices, const std::vector<std::string> &options = {}) {
    char tmpl[] = "/tmp/usbsim_process.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string socket = dir_ + "/sock";
    log_ = dir_ + "/log";
    const char *bin = getenv("ROUTERD_BIN");
    ASSERT_NE(bin, nullptr) << "ROUTERD_BIN is not set";
    std::string prog = std::string(bin) + "/usbsim";
    std::vector<std::string> args = {prog, "--socket", socket, "--log", log_};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string &d : devices) args.insert(args.end(), {"--device", d});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ASSERT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    cmd_ = in[1];
    reply_ = out[0];
    ASSERT_EQ(line(), "ready");
    setenv("USBSIM_SOCKET", socket.c_str(), 1);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    close(cmd_);
    close(reply_);
    if (!getenv("USBSIM_KEEP_LOG")) unlink(log_.c_str());
    if (!getenv("USBSIM_KEEP_LOG")) rmdir(dir_.c_str());
  }

  // One command line; returns the simulator's reply line.
  std::string command(const std::string &c) {
    std::string l = c + "\n";
    EXPECT_EQ(write(cmd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    return line();
  }

  // The log's lines of one event, in order.
  std::vector<std::string> events(const std::string &ev) const { return events_any({ev}); }

  // The log's lines of any of these events, in order.
  std::vector<std::string> events_any(const std::vector<std::string> &evs) const {
    std::vector<std::string> out;
    FILE *f = fopen(log_.c_str(), "r");
    if (!f) return out;
    char buf[16384];
    std::vector<std::string> keys;
    for (const std::string &ev : evs) keys.push_back("\"ev\":\"" + ev + "\"");
    while (fgets(buf, sizeof buf, f))
      for (const std::string &key : keys)
        if (strstr(buf, key.c_str())) {
          out.push_back(buf);
          break;
        }
    fclose(f);
    return out;
  }

 private:
  std::string line() {
    std::string s;
    char c;
    while (read(reply_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }

  pid_t pid_ = -1;
  int cmd_ = -1, reply_ = -1;
  std::string dir_, log_;
};

// The raw text of a member of a log line ("" when absent).
inline std::string usbsim_field(const std::string &line, const std::string &key) {
  size_t p = line.find("\"" + key + "\":");
  if (p == std::string::npos) return "";
  p += key.size() + 3;
  size_t e = line.find_first_of(",}", p);
  std::string v = line.substr(p, e - p);
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Bytes as the log writes them: lower-case hex, no separators.
inline std::string usbsim_hex(const std::vector<uint8_t> &v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) s += {d[b >> 4], d[b & 15]};
  return s;
}

// n bytes of a pattern that differs with the seed.
inline std::vector<uint8_t> usbsim_pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}
