#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// What becomes of text that fails (refused, emptied, bytes dropped) is each
// caller's own choice. Pure; any thread.
#include <cstddef>
#include <string_view>

namespace bridge {

// The length (1 to 4) of the well-formed character that starts at text[at], or
// 0 when none does: a stray or overlong byte, a surrogate, a code point past
// U+10FFFF, or a character cut short by the end. `at` < text.size().
size_t utf8CharacterAt(std::string_view text, size_t at);

bool isValidUtf8(std::string_view text);

}  // namespace bridge
