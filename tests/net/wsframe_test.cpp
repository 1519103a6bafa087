// Frame headers, the payload mask and the incremental UTF-8 check.
#include "net/wsframe.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace cv::wsframe {
namespace {

// The expected bytes come from the plain definition, byte i XOR key[i % 4]. XOR with the same key
// cancels itself, so the second mask() call has to restore the input.
TEST(WsFrame, MaskMatchesTheBytewiseDefinitionAndUndoesItself) {
  // 0x00 leaves a byte as it is and 0xFF flips all its bits. The four values differ, so a key
  // applied at the wrong offset shows up.
  const uint8_t key[4] = {0x12, 0xA5, 0xFF, 0x00};
  // Lengths on both sides of 4, 8, 16, 32, 64 and 128 cover the tails that remain when masking
  // works on wider blocks.
  for (size_t n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 32768}) {
    std::string original(n, '\0');
    for (size_t i = 0; i < n; i++) original[i] = static_cast<char>(i * 131 + 7);
    std::string masked = original;
    mask(masked.data(), n, key);
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(static_cast<uint8_t>(masked[i]), static_cast<uint8_t>(original[i]) ^ key[i % 4]) << n << " @" << i;
    }
    mask(masked.data(), n, key);
    EXPECT_EQ(masked, original);
  }
}

TEST(WsFrame, ClientHeadersUseTheShortestLengthForm) {
  const uint8_t key[4] = {1, 2, 3, 4};
  struct Case {
    size_t payload;
    // The explicit sizes are needed because the bytes include NULs. The second byte is the mask
    // bit plus the length code: 125 gives 0x80 + 125 = 0xFD, 126 gives 0xFE and a 16-bit
    // big-endian length, 65536 gives 0xFF and a 64-bit one, so 2 + 8 + 4 = 14 bytes.
    std::string expected;
  } cases[] = {
      {0, std::string("\x82\x80\x01\x02\x03\x04", 6)},
      {125, std::string("\x82\xFD\x01\x02\x03\x04", 6)},
      {126, std::string("\x82\xFE\x00\x7E\x01\x02\x03\x04", 8)},
      {65535, std::string("\x82\xFE\xFF\xFF\x01\x02\x03\x04", 8)},
      {65536, std::string("\x82\xFF\x00\x00\x00\x00\x00\x01\x00\x00\x01\x02\x03\x04", 14)},
  };
  for (const auto& c : cases) {
    // Filled with '?' so that a header shorter than clientHeaderSize() promised leaves visible
    // filler and fails the comparison.
    std::string out(clientHeaderSize(c.payload), '?');
    writeClientHeader(out.data(), kBinary, c.payload, key);
    EXPECT_EQ(out, c.expected) << c.payload;
  }
}

TEST(WsFrame, ServerHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    Parse result;
    // Length and size are compared for kOk cases only, so the other rows leave them at zero.
    uint64_t length = 0;
    size_t size = 0;
  } cases[] = {
      {"empty", "", Parse::kNeedMore},
      {"one byte", "\x82", Parse::kNeedMore},
      {"small binary", std::string("\x82\x05", 2), Parse::kOk, 5, 2},
      {"16-bit length", std::string("\x82\x7E\x01\x00", 4), Parse::kOk, 256, 4},
      {"16-bit length cut", std::string("\x82\x7E\x01", 3), Parse::kNeedMore},
      {"64-bit length", std::string("\x02\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10), Parse::kOk, 65536, 10},
      {"64-bit length cut", std::string("\x02\x7F\x00\x00\x00", 5), Parse::kNeedMore},
      {"ping", std::string("\x89\x7D", 2), Parse::kOk, 125, 2},
      {"masked", std::string("\x82\x85", 2), Parse::kBad},
      {"reserved bit", std::string("\xC2\x00", 2), Parse::kBad},
      {"unknown opcode", std::string("\x83\x00", 2), Parse::kBad},
      {"fragmented ping", std::string("\x09\x00", 2), Parse::kBad},
      {"ping over 125 bytes", std::string("\x89\x7E\x00\x7E", 4), Parse::kBad},
      {"16-bit form for a short length", std::string("\x82\x7E\x00\x05", 4), Parse::kBad},
      {"64-bit form for a 16-bit length", std::string("\x82\x7F\x00\x00\x00\x00\x00\x00\x01\x00", 10), Parse::kBad},
      {"length with the top bit", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), Parse::kBad},
  };
  for (const auto& c : cases) {
    Header h;
    std::string why;
    Parse got = parseServerHeader(c.bytes, h, why);
    EXPECT_EQ(got, c.result) << c.name;
    if (c.result == Parse::kOk) {
      EXPECT_EQ(h.length, c.length) << c.name;
      EXPECT_EQ(h.size, c.size) << c.name;
    }
    // A refusal must give a reason, but its wording is left open.
    if (c.result == Parse::kBad) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

TEST(WsFrame, Utf8CheckAcceptsValidTextSplitAnywhereAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain ascii text, long enough for the word loop", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"abc\x80", false},           // stray continuation byte
      {"abc\xE2\x82", false},       // cut short at the end
  };
  for (const auto& c : cases) {
    // Split 0 and split size() pass an empty piece to one of the two feed() calls, which must not
    // disturb the check.
    for (size_t split = 0; split <= c.text.size(); split++) {
      Utf8Check check;
      // A sequence cut by the split is still acceptable to feed(), as the euro sign in the second
      // case shows. Text that ends after E2 82 can therefore be refused only by complete().
      bool ok = check.feed(std::string_view(c.text).substr(0, split)) &&
                check.feed(std::string_view(c.text).substr(split)) && check.complete();
      EXPECT_EQ(ok, c.valid) << c.text << " split at " << split;
    }
  }
}

TEST(WsFrame, RandomKeysDiffer) {
  std::vector<uint32_t> seen;
  for (int i = 0; i < 600; i++) {  // crosses a refill of the pool
    uint8_t key[4];
    randomKey(key);
    // key[3] is cast before the shift because a byte of 0x80 or more moved up by 24 would reach
    // the sign bit of an int.
    seen.push_back(static_cast<uint32_t>(key[0]) | key[1] << 8 | key[2] << 16 | static_cast<uint32_t>(key[3]) << 24);
  }
  std::sort(seen.begin(), seen.end());
  // Random 32-bit keys may repeat by chance, so up to nine repeats among the 600 are tolerated.
  // unique() drops only neighbours, hence the sort.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 590);
}

}  // namespace
}  // namespace cv::wsframe
