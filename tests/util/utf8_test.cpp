#include "util/utf8.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(Utf8, WellFormedCharactersOnly) {
  struct Case {
    const char* text;
    size_t first;  // utf8CharacterAt(text, 0)
    bool valid;    // isValidUtf8(text)
  } cases[] = {
      {"A", 1, true},
      {"\xC3\xA9", 2, true},              // U+00E9
      {"\xE2\x82\xAC", 3, true},          // U+20AC
      {"\xF0\x9F\x8E\xB9", 4, true},      // U+1F3B9
      {"\xED\x9F\xBF", 3, true},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", 3, true},          // U+E000, just above them
      {"\xF4\x8F\xBF\xBF", 4, true},      // U+10FFFF, the last code point
      {"\xC0\xAF", 0, false},             // overlong '/'
      {"\xC1\xBF", 0, false},
      {"\xE0\x9F\xBF", 0, false},         // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0, false},     // overlong U+FFFF
      {"\xED\xA0\x80", 0, false},         // U+D800
      {"\xED\xBF\xBF", 0, false},         // U+DFFF
      {"\xF4\x90\x80\x80", 0, false},     // U+110000
      {"\xF5\x80\x80\x80", 0, false},
      {"\xFF", 0, false},
      {"\x80", 0, false},                 // a continuation byte alone
      {"\xC3", 0, false},                 // cut short by the end
      {"\xE2\x82", 0, false},
      {"\xF0\x9F\x8E", 0, false},
      {"\xE2\x28\xA1", 0, false},         // a continuation byte missing inside
      {"\xC3\xA9\xE2\x82", 2, false},     // whole, then cut short
      {"a\xFF" "b", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8CharacterAt(c.text, 0), c.first) << testing::PrintToString(c.text);
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace bridge
