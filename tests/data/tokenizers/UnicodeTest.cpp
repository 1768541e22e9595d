// Code-point services of the tokenizer engine: repairing ill-formed UTF-8 and the character
// classes the published tokenizers test. Expected classes follow the Unicode character database.

#include <gtest/gtest.h>

#include "TokenizerDefinitions.h"
#include "data/tokenizers/Unicode.h"

namespace tokenizers::unicode {
namespace {

TEST(UnicodeTest, IllFormedUtf8BecomesOneReplacementPerMaximalIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string repaired;
  } cases[] = {
      {"a\x80z", "a" + r + "z"},                  // stray continuation byte
      {"a\xE6\x9Dz", "a" + r + "z"},              // three-byte sequence cut short
      {"\xE6\x9D", r},                            // ... at the very end
      {"a\xC0\xAFz", "a" + r + r + "z"},          // overlong lead byte: never valid, alone
      {"a\xED\xA0\x80z", "a" + r + r + r + "z"},  // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {"\xF0\x9F\x98", r},                        // four-byte sequence cut short
      {"ok \xE6\x9D\xB1 \xF0\x9F\x98\x80", "ok \xE6\x9D\xB1 \xF0\x9F\x98\x80"},  // well-formed stays
  };
  for (const auto& c : cases) EXPECT_EQ(well_formed(c.text), c.repaired) << ::testing::PrintToString(c.text);
}

TEST(UnicodeTest, EncodeReadsIllFormedBytesAsReplacementCharacters) {
  using vandel::testing::as_bytes;
  const auto tokenizer =
      Tokenizer::FromBlobJSON(vandel::testing::tokenizer_definition(vandel::testing::byte_model()).dump());
  EXPECT_EQ(as_bytes(tokenizer->Encode("a\xFF"
                                       "b")),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(UnicodeTest, CharacterClasses) {
  const struct {
    char32_t cp;
    bool whitespace, punctuation, numeric, control, mark, ideograph, word;
  } cases[] = {
      //            blank  punct  number control mark   ideo   word
      {U' ', true, false, false, false, false, false, false},
      {U'\t', true, false, false, false, false, false, false},  // a blank, not a control
      {0x85, true, false, false, true, false, false, false},    // NEL: both
      {0xA0, true, false, false, false, false, false, false},
      {0x3000, true, false, false, false, false, false, false},
      {0x200B, false, false, false, true, false, false, false},  // zero-width space is a format character
      {U'$', false, true, false, false, false, false, false},    // ASCII symbols count as punctuation
      {U'^', false, true, false, false, false, false, false},
      {U'_', false, true, false, false, false, false, true},
      {0xBF, false, true, false, false, false, false, false},     // inverted question mark
      {0x3001, false, true, false, false, false, false, false},   // ideographic comma
      {0x20AC, false, false, false, false, false, false, false},  // euro sign: a symbol, no punctuation
      {U'7', false, false, true, false, false, false, true},
      {0xB2, false, false, true, false, false, false, false},    // superscript two: a number, no word character
      {0x2163, false, false, true, false, false, false, true},   // Roman numeral four
      {0x301, false, false, false, false, true, false, true},    // combining acute accent
      {0xE000, false, false, false, true, false, false, false},  // private use
      {0x4E2D, false, false, false, false, false, true, true},
      {0x3042, false, false, false, false, false, false, true},  // hiragana: no CJK ideograph
      {0x20000, false, false, false, false, false, true, true},
      {0x1F600, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.cp));
    EXPECT_EQ(is_whitespace(c.cp), c.whitespace);
    EXPECT_EQ(is_punctuation(c.cp), c.punctuation);
    EXPECT_EQ(is_numeric(c.cp), c.numeric);
    EXPECT_EQ(is_control(c.cp), c.control);
    EXPECT_EQ(is_nonspacing_mark(c.cp), c.mark);
    EXPECT_EQ(is_cjk_ideograph(c.cp), c.ideograph);
    EXPECT_EQ(is_word_character(c.cp), c.word);
  }
}

}  // namespace
}  // namespace tokenizers::unicode
