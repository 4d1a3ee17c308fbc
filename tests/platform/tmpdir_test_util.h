// Shared by the tests that need files of their own: a fresh directory under
// /tmp, removed with all it holds when the fixture ends. Entered, it is the
// working directory meanwhile, for the code that reads its files from ".".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class TestTmpDir {
 public:
  TestTmpDir() = default;
  TestTmpDir(const TestTmpDir &) = delete;
  TestTmpDir &operator=(const TestTmpDir &) = delete;
  // A fixture member: gone after the fixture's TearDown has run.
  ~TestTmpDir() { remove(); }

  // /tmp/<name>.XXXXXX; call from SetUp under ASSERT_NO_FATAL_FAILURE.
  void create(const char *name, bool enter) {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    if (!enter) return;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(path_.c_str()), 0);
    old_ = old;
  }

  // Back to the former working directory; the directory removed.
  void remove() {
    if (!old_.empty()) {
      EXPECT_EQ(chdir(old_.c_str()), 0);
      old_.clear();
    }
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      EXPECT_FALSE(ec) << path_ << ": " << ec.message();
      path_.clear();
    }
  }

  const std::string &path() const { return path_; }

 private:
  std::string path_, old_;
};
