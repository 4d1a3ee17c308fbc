#include "platform/util_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tmpdir_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class UtilFile : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(dir_.create("util_file_test", false)); }
  std::string write(const char *name, const std::string &bytes) {
    std::string path = dir_.path() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  TestTmpDir dir_;
};

TEST_F(UtilFile, ReadsWholeFileAndRefusesNulBytes) {
  std::string ok = write("ok", std::string("abc\ndef"));
  char *t = read_file_to_text(ok.c_str(), false);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "abc\ndef");
  free(t);
  std::string nul = write("nul", std::string("abc\0def", 7));
  CaptureStdout();
  EXPECT_EQ(read_file_to_text(nul.c_str(), true), nullptr);
  EXPECT_EQ(read_file_to_text(nullptr, true), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "read_file_to_text: " + nul +
                                     " terminated at 3 by null byte\r\n"
                                     "read_file_to_text: invalid argument\r\n");
  std::string empty = write("empty", "");
  t = read_file_to_text(empty.c_str(), false);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "");
  free(t);
}

TEST_F(UtilFile, MissingFileIsQuietOnlyWhenSilent) {
  std::string missing = dir_.path() + "/missing.conf";
  CaptureStdout();
  EXPECT_EQ(load_json_file(missing.c_str(), true), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  CaptureStdout();
  EXPECT_EQ(load_json_file(missing.c_str(), false), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "read_file_to_text: open " + missing +
                                     " failed(No such file or directory)\r\n"
                                     "load_json_file: read " + missing + " failed\r\n");
}

TEST_F(UtilFile, ParseErrorsShowTwentyCharactersAtThePosition) {
  std::string bad = write("bad.conf", "{\"port\": [1, 2 3, 4, 5, 6, 7, 8, 9, 10, 11]}");
  CaptureStdout();
  EXPECT_EQ(load_json_file(bad.c_str(), true), nullptr);  // reported even when silent
  EXPECT_EQ(GetCapturedStdout(),
            "load_json_file: cJSON Parse " + bad + " error before [3, 4, 5, 6, 7, 8, 9,]\r\n");
}

TEST_F(UtilFile, SizeIsBounded) {
  // Sparse: the size is what counts, not the bytes on disk.
  std::string at = write("at_limit", ""), above = write("above_limit", "");
  ASSERT_EQ(truncate(at.c_str(), static_cast<off_t>(FILE_TEXT_MAX)), 0);
  ASSERT_EQ(truncate(above.c_str(), static_cast<off_t>(FILE_TEXT_MAX) + 1), 0);
  CaptureStdout();
  EXPECT_EQ(read_file_to_text(above.c_str(), true), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "read_file_to_text: " + above + " too large(" +
                                     std::to_string(FILE_TEXT_MAX + 1) + " bytes, at most " +
                                     std::to_string(FILE_TEXT_MAX) + ")\r\n");
  // The largest file allowed is read (and refused only for its NUL bytes).
  CaptureStdout();
  EXPECT_EQ(read_file_to_text(at.c_str(), true), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "read_file_to_text: " + at + " terminated at 0 by null byte\r\n");
}

TEST_F(UtilFile, ItemLimitIsTheCallersChoice) {
  std::string big = "[0";
  for (int i = 1; i < JSON_ITEM_LIMIT; ++i) big += ",0";
  big += "]";  // one node more than the limit, with the root
  std::string path = write("big.conf", big);
  CaptureStdout();
  EXPECT_EQ(load_json_file(path.c_str(), false), nullptr);
  EXPECT_NE(GetCapturedStdout().find("cJSON Parse"), std::string::npos);
  json_item_t *all = load_json_file(path.c_str(), false, JSON_NO_ITEM_LIMIT);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(json_child_count(all), size_t{JSON_ITEM_LIMIT});
  json_delete(all);
}

}  // namespace
