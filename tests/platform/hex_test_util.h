// Octets written as hex text in tests: "01 20 00 05" or "01200005" ->
// {1, 0x20, 0, 5}. White space between octets is skipped; anything else (an
// odd digit, a stray character) fails the test instead of being guessed at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

using bytes = std::vector<uint8_t>;

inline bytes hex(std::string_view text) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
  };
  bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\n' || text[i] == '\t') {
      ++i;
      continue;
    }
    const int hi = digit(text[i]), lo = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "not hex octets at " << i << ": \"" << text << "\"";
      break;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return out;
}
