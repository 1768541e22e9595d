/*
 * Pins down the exact byte-level results of the tokenizer helpers: trimming, splitting, byte
 * classes, UTF-8 decoding and encoding, CJK spacing, punctuation splitting, NFKD decomposition and
 * text cleaning. Most checks are tables, in which a case struct feeds a parameterized fixture and
 * one test body compares the helper's result with the row's expected value. Plain tests add sweeps
 * over whole ranges, very long inputs and errors that must be thrown. Where an independent answer
 * is available, utf8proc serves as the reference. Texts are mostly spelled as escaped bytes, so a
 * case shows the very bytes a helper receives.
 */
#include "data/tokenizer_utils.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <set>
#include <stdexcept>

#include "Expect.h"

namespace {

using Tokens = std::vector<std::string>;

// Byte texts are written as string literals with escapes; `bytes` keeps embedded NUL bytes.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the NUL the compiler appends to the literal, so N - 1 keeps just the written bytes.
  // For "a\0b" N is 4 and the string gets 3 bytes, whereas building it from a plain pointer would
  // stop after the "a".
  return std::string(literal, N - 1);
}

// --- trimming and splitting -------------------------------------------------------------------

struct TrimCase {
  std::string text;
  // The text with only its left end trimmed, so trailing white space is still expected here;
  // `right` is the mirror image.
  std::string left;
  std::string right;
  std::string both;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesTheSixWhiteSpaceBytesAtTheEnds) {
  const auto& c = GetParam();
  EXPECT_EQ(ltrim(c.text), c.left);
  EXPECT_EQ(rtrim(c.text), c.right);
  EXPECT_EQ(trim(c.text), c.both);
}

// White space inside the text must survive: the first row still has the blank between "ab" and "c"
// in all three results. Text made only of white space trims to an empty string from either side.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(TrimCase{" \t\n\v\f\rab c \t\n\v\f\r", "ab c \t\n\v\f\r", " \t\n\v\f\rab c", "ab c"},
                      TrimCase{"abc", "abc", "abc", "abc"}, TrimCase{"", "", "", ""}, TrimCase{" \t ", "", "", ""},
                      // NUL, 0x85 and 0xA0 are no white space of the classic locale.
                      TrimCase{bytes("\0 x \0"), bytes("\0 x \0"), bytes("\0 x \0"), bytes("\0 x \0")},
                      TrimCase{"\xA0x\x85", "\xA0x\x85", "\xA0x\x85", "\xA0x\x85"}));

// A plain TEST may reuse the fixture's name because the table is registered as Cases/TrimTest, a
// different suite name.
TEST(TrimTest, CopesWithAMillionBlanks) {
  // A regular expression over such a run recurses once per byte and exhausts the stack.
  const std::string blanks(1000000, ' ');
  EXPECT_EQ(trim(blanks + "word" + std::string(1000000, '\n')), "word");
  EXPECT_EQ(ltrim(blanks), "");
  EXPECT_EQ(rtrim(blanks), "");
  // Trimming has to come before splitting here. Splitting the raw text first would yield a million
  // empty fields ahead of "a".
  EXPECT_EQ(whitespace_tokenize(blanks + "a" + blanks), Tokens{"a"});
}

struct SplitCase {
  std::string text;
  char delimiter;
  Tokens expected;
};

class SplitAtCharTest : public ::testing::TestWithParam<SplitCase> {};

// A delimiter closes the field before it, even an empty one, and the text after the last delimiter
// counts only if it is not empty. So "," gives one empty field, ",," gives two and the empty text
// gives none, which is what a std::getline loop produces.
TEST_P(SplitAtCharTest, KeepsEmptyFieldsButNoneAfterATrailingDelimiter) {
  const auto& c = GetParam();
  EXPECT_EQ(split(c.text, c.delimiter), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitAtCharTest,
                         ::testing::Values(SplitCase{"a,,b,", ',', {"a", "", "b"}}, SplitCase{",", ',', {""}},
                                           SplitCase{"", ',', {}}, SplitCase{",a", ',', {"", "a"}},
                                           SplitCase{",,", ',', {"", ""}}, SplitCase{"abc", ',', {"abc"}},
                                           SplitCase{"hello 7", ' ', {"hello", "7"}}, SplitCase{" 5", ' ', {"", "5"}},
                                           SplitCase{"a 5 ", ' ', {"a", "5"}}, SplitCase{"a\tb c", ' ', {"a\tb", "c"}},
                                           SplitCase{bytes("a\0b c"), ' ', {bytes("a\0b"), "c"}}));

struct WhitespaceCase {
  std::string text;
  Tokens expected;
};

class WhitespaceTokenizeTest : public ::testing::TestWithParam<WhitespaceCase> {};

TEST_P(WhitespaceTokenizeTest, SplitsTheTrimmedTextAtBlanksOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(whitespace_tokenize(c.text), c.expected);
}

// Only the ends lose tabs and line breaks; inside the text a blank is the sole separator. "  a  b
// " is trimmed to "a  b", whose two blanks enclose an empty field, hence {"a", "", "b"}. Callers
// must therefore expect empty tokens.
INSTANTIATE_TEST_SUITE_P(Cases, WhitespaceTokenizeTest,
                         ::testing::Values(WhitespaceCase{"  a  b ", {"a", "", "b"}}, WhitespaceCase{"   ", {}},
                                           WhitespaceCase{"", {}}, WhitespaceCase{"a\tb", {"a\tb"}},
                                           WhitespaceCase{"\ta b\r\n", {"a", "b"}},
                                           WhitespaceCase{"x\ny z", {"x\ny", "z"}}, WhitespaceCase{"one", {"one"}}));

// --- byte classes -----------------------------------------------------------------------------

TEST(ByteClassTest, WhiteSpaceIsBlankTabLineFeedAndCarriageReturn) {
  // The counter is an int because a char could not reach 256 and the loop would not end. The cast
  // then also covers the bytes that are negative where char is signed.
  for (int b = 0; b < 256; ++b) {
    // This set is narrower than the one trim removes: vertical tab and form feed are trimmed at
    // the ends but are no white space here.
    const bool expected = b == ' ' || b == '\t' || b == '\n' || b == '\r';
    EXPECT_EQ(_is_whitespace(static_cast<char>(b)), expected) << "byte " << b;
  }
}

TEST(ByteClassTest, NoByteIsAControlCharacter) {
  // This holds even for 0x00 to 0x1F and 0x7F, so code that relies on this predicate to drop
  // control bytes drops none.
  for (int b = 0; b < 256; ++b) EXPECT_FALSE(_is_control(static_cast<char>(b))) << "byte " << b;
}

TEST(ByteClassTest, PunctuationIsWhatTheCLocaleCallsPunctuation) {
  // The expected values below come from std::ispunct, which depends on the process locale. A null
  // second argument only queries it, and the fatal assertion stops the test if another locale
  // would make the comparison meaningless.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  for (int b = 0; b < 256; ++b) {
    const bool expected = b < 128 && std::ispunct(b);
    EXPECT_EQ(_is_punctuation(static_cast<char>(b)), expected) << "byte " << b;
  }
  for (const char c : std::string("$`~@%!/:?[]{}")) EXPECT_TRUE(_is_punctuation(c)) << c;
  // The byte is printed as a number since 0x80 and 0xFF are no readable characters on their own.
  for (const char c : std::string(" A0z\x80\xFF")) EXPECT_FALSE(_is_punctuation(c)) << int(c);
}

// --- UTF-8 decoder ----------------------------------------------------------------------------

struct DecodeCase {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  std::string name;
  std::string input;
  unsigned int code_point;
  // The return value: how many bytes the decoder consumed, which is also how far a caller advances
  // after a bad sequence.
  int taken;
};

// The input is copied into a buffer of exactly its size, with `end` at its end, so a read past
// the input is an out-of-bounds read the sanitizer build reports.
class WideCharFromUtf8Test : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WideCharFromUtf8Test, DecodesOneCodePointWithinItsInput) {
  const auto& c = GetParam();
  // A std::string would not do for this, because it keeps a readable NUL right after its last byte
  // and would hide a read that goes one too far.
  const std::vector<char> buffer(c.input.begin(), c.input.end());
  unsigned int code_point = 0;
  EXPECT_EQ(WideCharFromUtf8(&code_point, buffer.data(), buffer.data() + buffer.size()), c.taken);
  EXPECT_EQ(code_point, c.code_point);
}

// The valid rows sit at the limits of each length. For the euro sign, E2 82 AC gives (0x2 << 12) +
// (0x02 << 6) + 0x2C = 0x20AC. Overlong rows lie just below a limit: E0 9F BF would be 0x7FF,
// which fits in two bytes, so it is refused yet still takes 3. A stray continuation byte or a lead
// from F8 up takes 1. The split literal "\xC3" "A" is needed because a hex escape would swallow
// the A as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideCharFromUtf8Test,
    ::testing::Values(
        DecodeCase{"Ascii", "A", 0x41, 1}, DecodeCase{"AsciiTop", "\x7F", 0x7F, 1},
        DecodeCase{"AsciiBeforeMore", "ab", 0x61, 1}, DecodeCase{"TwoBytesLowest", "\xC2\x80", 0x80, 2},
        DecodeCase{"TwoBytesEAcute", "\xC3\xA9", 0xE9, 2}, DecodeCase{"TwoBytesHighest", "\xDF\xBF", 0x7FF, 2},
        DecodeCase{"ThreeBytesLowest", "\xE0\xA0\x80", 0x800, 3},
        DecodeCase{"ThreeBytesEuro", "\xE2\x82\xAC", 0x20AC, 3},
        DecodeCase{"ThreeBytesHighest", "\xEF\xBF\xBF", 0xFFFF, 3},
        DecodeCase{"ThreeBytesBeforeMore", "\xE4\xB8\xAD\xE6", 0x4E2D, 3},
        DecodeCase{"FourBytesLowest", "\xF0\x90\x80\x80", 0x10000, 4},
        DecodeCase{"FourBytesEmoji", "\xF0\x9F\x98\x80", 0x1F600, 4},
        DecodeCase{"FourBytesHighest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        DecodeCase{"OverlongNul", "\xC0\x80", 0xFFFD, 2}, DecodeCase{"OverlongTwoBytes", "\xC1\xBF", 0xFFFD, 2},
        DecodeCase{"OverlongThreeBytes", "\xE0\x9F\xBF", 0xFFFD, 3},
        DecodeCase{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", 0xFFFD, 4},
        DecodeCase{"Surrogate", "\xED\xA0\x80", 0xFFFD, 3}, DecodeCase{"LastSurrogate", "\xED\xBF\xBF", 0xFFFD, 3},
        DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", 0xFFFD, 4}, DecodeCase{"LeadF5", "\xF5\x80\x80\x80", 0xFFFD, 4},
        DecodeCase{"LoneContinuation", "\x80", 0xFFFD, 1},
        DecodeCase{"ContinuationBeforeMore", "\xBF\x80\x80", 0xFFFD, 1},
        DecodeCase{"FiveByteLead", "\xF8\x88\x80\x80", 0xFFFD, 1}, DecodeCase{"ByteFF", "\xFF", 0xFFFD, 1},
        DecodeCase{"CutTwoBytes", "\xC3", 0xFFFD, 1}, DecodeCase{"CutThreeBytesAfterOne", "\xE2", 0xFFFD, 1},
        DecodeCase{"CutThreeBytesAfterTwo", "\xE2\x82", 0xFFFD, 2},
        DecodeCase{"CutFourBytesAfterThree", "\xF0\x9F\x98", 0xFFFD, 3},
        // A bad sequence takes the non-NUL bytes that follow, up to its length.
        DecodeCase{"LeadThenAscii",
                   "\xC3"
                   "A",
                   0xFFFD, 2},
        DecodeCase{"LeadThenThreeAscii", "\xE9xyz", 0xFFFD, 3}, DecodeCase{"LeadThenAsciiAtEnd", "\xE9x", 0xFFFD, 2},
        DecodeCase{"LeadThenNul", bytes("\xE2\0\xAC"), 0xFFFD, 2}, DecodeCase{"TwoLeads", "\xC3\xC3\xA9", 0xFFFD, 2}),
    [](const auto& info) { return info.param.name; });

TEST(WideCharFromUtf8EndTest, NeverReadsAtOrPastTheGivenEnd) {
  const char euro[] = "\xE2\x82\xAC";
  unsigned int code_point = 0;
  // Were the third byte read, this would be U+20AC in 3 bytes.
  EXPECT_EQ(WideCharFromUtf8(&code_point, euro, euro + 2), 2);
  EXPECT_EQ(code_point, 0xFFFDu);
  EXPECT_EQ(WideCharFromUtf8(&code_point, euro, euro + 1), 1);
  EXPECT_EQ(code_point, 0xFFFDu);
  // Nothing left: the lead reads as NUL.
  const char letter[] = "A";
  // Even an empty range returns 1, so a loop has to test for the end itself before it calls the
  // decoder; adding the result would step past the end.
  EXPECT_EQ(WideCharFromUtf8(&code_point, letter, letter), 1);
  EXPECT_EQ(code_point, 0u);
}

struct TerminatedCase {
  std::string name;
  // A vector holds no hidden terminator, so each row has to list its NUL explicitly.
  std::vector<char> buffer;
  unsigned int code_point;
  int taken;
};

// A null end means a NUL-terminated input: the buffers hold exactly the bytes listed, so reading
// past the terminator is an out-of-bounds read in the sanitizer build, and bytes placed after it
// show whether it was read past.
class TerminatedDecodeTest : public ::testing::TestWithParam<TerminatedCase> {};

TEST_P(TerminatedDecodeTest, StopsAtTheTerminator) {
  const auto& c = GetParam();
  unsigned int code_point = 0;
  EXPECT_EQ(WideCharFromUtf8(&code_point, c.buffer.data(), nullptr), c.taken);
  EXPECT_EQ(code_point, c.code_point);
}

// Without an end pointer the count stops at the first NUL. F0 9F 00 98 80 gives 2; counting the
// non-NUL bytes among the first four, as is done with a known end, would give 3. A lone terminator
// decodes as code point 0 and still takes 1.
INSTANTIATE_TEST_SUITE_P(Cases, TerminatedDecodeTest,
                         ::testing::Values(TerminatedCase{"Ascii", {'A', '\0'}, 0x41, 1},
                                           TerminatedCase{"Euro", {'\xE2', '\x82', '\xAC', '\0'}, 0x20AC, 3},
                                           TerminatedCase{"LeadThenNul", {'\xC3', '\0'}, 0xFFFD, 1},
                                           TerminatedCase{"FourByteLeadThenNul", {'\xF0', '\0'}, 0xFFFD, 1},
                                           TerminatedCase{
                                               "BytesAfterTheNul", {'\xF0', '\x9F', '\0', '\x98', '\x80'}, 0xFFFD, 2},
                                           TerminatedCase{"OnlyTheNul", {'\0'}, 0, 1}),
                         [](const auto& info) { return info.param.name; });

// Every one- and two-byte input, every three-byte input and a spread of four-byte inputs,
// against utf8proc's strict decoder: where it accepts the first sequence, the decoder gives the
// same code point and length; where it refuses, the decoder gives U+FFFD.
TEST(WideCharFromUtf8AgreementTest, MatchesAStrictDecoder) {
  // Returns false at the first mismatch so that the sweeps below can stop instead of reporting
  // thousands of failures. ADD_FAILURE is used because the fatal assertions return void and do not
  // compile in a lambda that returns bool.
  const auto check = [](const std::vector<unsigned char>& input) {
    utf8proc_int32_t expected = 0;
    const auto accepted = utf8proc_iterate(input.data(), static_cast<utf8proc_ssize_t>(input.size()), &expected);
    unsigned int code_point = 0;
    const auto* data = reinterpret_cast<const char*>(input.data());
    const int taken = WideCharFromUtf8(&code_point, data, data + input.size());
    if (accepted > 0) {
      if (code_point != static_cast<unsigned int>(expected) || taken != accepted) {
        ADD_FAILURE() << "lead " << int(input[0]) << ": got U+" << std::hex << code_point << " in " << taken
                      << ", expected U+" << expected << " in " << accepted;
        return false;
      }
    } else if (code_point != 0xFFFD) {
      // Only the code point is compared for refused input: utf8proc then returns a negative error
      // code, which says nothing about how many bytes to skip.
      ADD_FAILURE() << "invalid input from lead " << int(input[0]) << " decoded as U+" << std::hex << code_point;
      return false;
    }
    return true;
  };
  // The sweep starts at lead byte 1; the NUL lead has its own row, OnlyTheNul, in the table above.
  for (int b0 = 1; b0 < 256; ++b0) {
    if (!check({static_cast<unsigned char>(b0)})) return;
    for (int b1 = 0; b1 < 256; ++b1) {
      if (!check({static_cast<unsigned char>(b0), static_cast<unsigned char>(b1)})) return;
    }
  }
  // E0 to EF are the leads that announce three bytes, which makes 16 * 256 * 256 = 1,048,576
  // inputs.
  for (int b0 = 0xE0; b0 <= 0xEF; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (int b2 = 0; b2 < 256; ++b2) {
        if (!check({static_cast<unsigned char>(b0), static_cast<unsigned char>(b1), static_cast<unsigned char>(b2)})) {
          return;
        }
      }
    }
  }
  // Trying all values for the last two bytes would take 16 * 256 * 256 * 256, about 268 million
  // inputs; eight values each bring it down to 262,144. They cover both ends and the middle of the
  // continuation range 0x80 to 0xBF and values outside it. The second byte still runs in full,
  // because the limits U+10000 (F0 90) and U+10FFFF (F4 8F) are decided there.
  const unsigned char tails[] = {0x00, 0x41, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xFF};
  for (int b0 = 0xF0; b0 <= 0xFF; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (const unsigned char b2 : tails) {
        for (const unsigned char b3 : tails) {
          if (!check({static_cast<unsigned char>(b0), static_cast<unsigned char>(b1), b2, b3})) return;
        }
      }
    }
  }
}

// --- encoders ---------------------------------------------------------------------------------

TEST(FormatUtf8Test, WritesEachByteAsPercentAndTwoUpperCaseHexDigits) {
  EXPECT_EQ(FormatUtf8("caf\xC3\xA9", 5), "%63%61%66%C3%A9");
  EXPECT_EQ(FormatUtf8("abc", 2), "%61%62");
  // The length argument, not a NUL, ends the input. 0x0F needs its leading zero, and 0xFF must be
  // treated as unsigned to stay at two digits.
  EXPECT_EQ(FormatUtf8("\0\xFF\x0F\xF0", 4), "%00%FF%0F%F0");
  EXPECT_EQ(FormatUtf8("", 0), "");
}

struct ValidUtf8Case {
  std::string input;
  std::string expected;
};

class ValidUtf8Test : public ::testing::TestWithParam<ValidUtf8Case> {};

TEST_P(ValidUtf8Test, PercentEncodesEveryNonAsciiSequence) {
  const auto& c = GetParam();
  EXPECT_EQ(ValidUtf8(c.input), c.expected);
}

// The groups follow the decoder's lengths for bad input. E9 announces three bytes, so "\xE9xyz"
// drags x and y into the escaped group and only z stays plain: "%E9%78%79z". ASCII bytes outside
// such a group, including NUL and 0x7F, pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidUtf8Test,
    ::testing::Values(ValidUtf8Case{"hello, world", "hello, world"},
                      ValidUtf8Case{bytes("a\0b\x7F"), bytes("a\0b\x7F")}, ValidUtf8Case{"", ""},
                      ValidUtf8Case{"caf\xC3\xA9", "caf%C3%A9"},
                      ValidUtf8Case{"\xE4\xB8\xAD\xE6\x96\x87", "%E4%B8%AD%E6%96%87"},
                      ValidUtf8Case{"\xF0\x9F\x98\x80!", "%F0%9F%98%80!"}, ValidUtf8Case{"\x80", "%80"},
                      ValidUtf8Case{"x\xC3", "x%C3"}, ValidUtf8Case{"\xE9\x78", "%E9%78"},
                      ValidUtf8Case{"\xE9xyz", "%E9%78%79z"}, ValidUtf8Case{"\xC0\x80x", "%C0%80x"},
                      ValidUtf8Case{"\xED\xA0\x80", "%ED%A0%80"}, ValidUtf8Case{"\xF8\x88", "%F8%88"},
                      ValidUtf8Case{"\xC3\xC3\xA9", "%C3%C3%A9"},
                      // A bad sequence is as long as its non-NUL bytes (here 2): it takes the NUL, not the x.
                      ValidUtf8Case{bytes("\xE2\0x"), "%E2%00x"}));

struct Utf8chrCase {
  int code_point;
  std::string expected;
};

class Utf8chrTest : public ::testing::TestWithParam<Utf8chrCase> {};

TEST_P(Utf8chrTest, EncodesUnicodeScalarsOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(BasicTokenizer::utf8chr(c.code_point), c.expected);
}

// Values that cannot be encoded give an empty string rather than an exception: negatives,
// surrogates, anything above 0x10FFFF, and also 0. A caller cannot tell these apart from the
// result. 0xD7FF and 0xE000 are the scalars on either side of the surrogate range.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8chrTest,
    ::testing::Values(Utf8chrCase{0x41, "A"}, Utf8chrCase{0x7F, "\x7F"}, Utf8chrCase{0x80, "\xC2\x80"},
                      Utf8chrCase{0x7FF, "\xDF\xBF"}, Utf8chrCase{0x800, "\xE0\xA0\x80"},
                      Utf8chrCase{0x20AC, "\xE2\x82\xAC"}, Utf8chrCase{0xD7FF, "\xED\x9F\xBF"},
                      Utf8chrCase{0xE000, "\xEE\x80\x80"}, Utf8chrCase{0xFFFF, "\xEF\xBF\xBF"},
                      Utf8chrCase{0x10000, "\xF0\x90\x80\x80"}, Utf8chrCase{0x10FFFF, "\xF4\x8F\xBF\xBF"},
                      Utf8chrCase{0, ""}, Utf8chrCase{-1, ""}, Utf8chrCase{INT_MIN, ""}, Utf8chrCase{0xD800, ""},
                      Utf8chrCase{0xDFFF, ""}, Utf8chrCase{0x110000, ""}, Utf8chrCase{INT_MAX, ""}));

TEST(Utf8chrTest, AgreesWithUtf8procAndTheDecoderOnEveryScalar) {
  // Starts at 1 because utf8chr gives an empty string for 0, where utf8proc writes one NUL byte.
  for (int cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    utf8proc_uint8_t expected[4];
    const auto size = utf8proc_encode_char(cp, expected);
    const std::string encoded = BasicTokenizer::utf8chr(cp);
    // The buffer is not NUL-terminated, so the string needs the returned size. The assertions are
    // fatal so that one systematic error does not report over a million failures.
    ASSERT_EQ(encoded, std::string(reinterpret_cast<const char*>(expected), size)) << "U+" << std::hex << cp;
    unsigned int decoded = 0;
    ASSERT_EQ(WideCharFromUtf8(&decoded, encoded.data(), encoded.data() + encoded.size()), static_cast<int>(size));
    ASSERT_EQ(decoded, static_cast<unsigned int>(cp));
  }
}

// --- CJK class and spacing --------------------------------------------------------------------

TEST(ChineseCharTest, HoldsTheSixBlocksAndTheTwentyNinePunctuationMarks) {
  // The first 13 values are the ends of the six blocks plus one common character, U+4E2D; the
  // remaining 29 are the punctuation marks, listed in full.
  const std::vector<int> inside = {0x3400,  0x4DBF,  0x4E00,  0x4E2D,  0x9FFF, 0xF900, 0xFAFF, 0x20000, 0x2A6DF,
                                   0x2A700, 0x2CEAF, 0x2F800, 0x2FA1F, 0x3001, 0x3002, 0x3008, 0x3009,  0x300A,
                                   0x300B,  0x300C,  0x300D,  0x300E,  0x300F, 0x3010, 0x3011, 0x3014,  0x3015,
                                   0xFF01,  0xFF08,  0xFF09,  0xFF0C,  0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F,  0x2013,
                                   0x2014,  0x2018,  0x2019,  0x201C,  0x201D, 0x2026};
  // Mostly direct neighbours of the values above, which catch a bound that is off by one: 0x4DC0
  // to 0x4DFF lies between two blocks, and 0x3012 and 0x3013 interrupt a run of marks.
  const std::vector<int> outside = {-1,     0,       'a',     0x33FF,  0x4DC0,  0x4DFF,  0xA000,  0xF8FF,
                                    0xFB00, 0x1FFFF, 0x2A6E0, 0x2A6FF, 0x2CEB0, 0x2F7FF, 0x2FA20, 0x3000,
                                    0x3003, 0x3007,  0x3012,  0x3013,  0x3016,  0xFF00,  0xFF02,  0xFF0D,
                                    0xFF10, 0xFF20,  0x2012,  0x2015,  0x201A,  0x2025,  0x2027,  0x110000};
  for (const int cp : inside) EXPECT_TRUE(BasicTokenizer::_is_chinese_char(cp)) << std::hex << cp;
  for (const int cp : outside) EXPECT_FALSE(BasicTokenizer::_is_chinese_char(cp)) << std::hex << cp;
}

struct SpacingCase {
  std::string input;
  std::string expected;
};

class ChineseSpacingTest : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(ChineseSpacingTest, PutsBlanksAroundEveryCjkCharacter) {
  const auto& c = GetParam();
  EXPECT_EQ(BasicTokenizer::_tokenize_chinese_chars(c.input), c.expected);
}

// Each character gets its own pair of blanks, so two neighbours end up with two blanks between
// them, and whitespace_tokenize would return an empty token there. NUL bytes vanish, in line with
// utf8chr giving nothing for 0. U+20000 is spaced, while the emoji, equally four bytes long, is
// not.
INSTANTIATE_TEST_SUITE_P(Cases, ChineseSpacingTest,
                         ::testing::Values(SpacingCase{"a\xE4\xB8\xAD"
                                                       "b",
                                                       "a \xE4\xB8\xAD b"},
                                           SpacingCase{"\xE4\xB8\xAD\xE6\x96\x87", " \xE4\xB8\xAD  \xE6\x96\x87 "},
                                           SpacingCase{"", ""}, SpacingCase{"plain ascii", "plain ascii"},
                                           SpacingCase{bytes("a\0b\0"), "ab"},
                                           SpacingCase{"caf\xC3\xA9", "caf\xC3\xA9"},
                                           SpacingCase{"x\xEF\xBC\x8Cy", "x \xEF\xBC\x8C y"},
                                           SpacingCase{"\xE2\x80\x9Chi\xE2\x80\x9D", " \xE2\x80\x9C hi \xE2\x80\x9D "},
                                           SpacingCase{"\xF0\xA0\x80\x80", " \xF0\xA0\x80\x80 "},
                                           SpacingCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}));

TEST(ChineseSpacingTest, RefusesInvalidUtf8) {
  for (const std::string input : {"\xC3", "a\xC3",
                                  "\x80"
                                  "abc",
                                  "a\xC3(b", "\xED\xA0\x80", "\xC0\x80", "\xE4\xB8", "\xF4\x90\x80\x80"}) {
    // Unlike WideCharFromUtf8, which substitutes U+FFFD and goes on, this function rejects the
    // whole text, wherever the bad sequence stands. The message is part of the expectation, so
    // rewording it breaks this test.
    EXPECT_THROWS_WITH(BasicTokenizer::_tokenize_chinese_chars(input), std::out_of_range,
                       "Invalid UTF-8 sequence encountered while trying to encode UTF-32 character")
        << ::testing::PrintToString(input);
  }
}

// --- punctuation split, accent stripping, cleaning --------------------------------------------

struct PuncCase {
  std::string token;
  Tokens expected;
};

class SplitOnPuncTest : public ::testing::TestWithParam<PuncCase> {};

TEST_P(SplitOnPuncTest, MakesEachPunctuationByteATokenOfItsOwn) {
  const auto& c = GetParam();
  EXPECT_EQ(BasicTokenizer()._run_split_on_punc(c.token), c.expected);
}

// A default tokenizer keeps the five bracketed markers whole, but only if the entire token
// matches, case included: "[cls]" and "[CLS]x" are cut at their brackets. Bytes above 0x7F are no
// punctuation, so a multi-byte character is not torn apart.
INSTANTIATE_TEST_SUITE_P(Cases, SplitOnPuncTest,
                         ::testing::Values(PuncCase{"", {}}, PuncCase{"...", {".", ".", "."}},
                                           PuncCase{"hello,world!", {"hello", ",", "world", "!"}},
                                           PuncCase{"[CLS]", {"[CLS]"}}, PuncCase{"[MASK]", {"[MASK]"}},
                                           PuncCase{"[UNK]", {"[UNK]"}}, PuncCase{"[PAD]", {"[PAD]"}},
                                           PuncCase{"[SEP]", {"[SEP]"}}, PuncCase{"[cls]", {"[", "cls", "]"}},
                                           PuncCase{"[CLS]x", {"[", "CLS", "]", "x"}},
                                           PuncCase{"$3.50", {"$", "3", ".", "50"}},
                                           PuncCase{"isn't", {"isn", "'", "t"}}, PuncCase{"plain", {"plain"}},
                                           PuncCase{"caf\xC3\xA9", {"caf\xC3\xA9"}}, PuncCase{"a\tb", {"a\tb"}}));

TEST(SplitOnPuncTest, KeepsExactlyTheEntriesOfItsOwnList) {
  BasicTokenizer tokenizer;
  // The assignment replaces the default entries instead of adding to them, which is why "[CLS]" is
  // split below.
  tokenizer.keep_whole = {"a.b"};
  EXPECT_EQ(tokenizer._run_split_on_punc("a.b"), (Tokens{"a.b"}));
  EXPECT_EQ(tokenizer._run_split_on_punc("a.bc"), (Tokens{"a", ".", "bc"}));
  EXPECT_EQ(tokenizer._run_split_on_punc("[CLS]"), (Tokens{"[", "CLS", "]"}));
}

struct AccentCase {
  std::string token;
  std::string expected;
};

// Expected bytes: the low byte of each code point of Python's unicodedata.normalize("NFKD", ...),
// printed by tests/data/strip_accents_reference.py.
class StripAccentsTest : public ::testing::TestWithParam<AccentCase> {};

TEST_P(StripAccentsTest, KeepsTheLowByteOfEachDecomposedCodePoint) {
  const auto& c = GetParam();
  EXPECT_EQ(BasicTokenizer::_run_strip_accents(c.token), c.expected);
}

// The accent is not dropped but leaves a byte behind: U+00E9 decomposes into U+0065 U+0301, whose
// low bytes are "e" and 0x01. U+2044 likewise leaves 0x44, a "D", and the Hangul syllable becomes
// U+1112 U+1161 U+11AB, hence 0x12, "a", 0xAB. The result can therefore differ in length from the
// input and need not be valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, StripAccentsTest,
                         ::testing::Values(AccentCase{"hello", "hello"}, AccentCase{"", ""},
                                           AccentCase{bytes("a\0b"), bytes("a\0b")}, AccentCase{"\xC3\xA9", "e\x01"},
                                           AccentCase{"caf\xC3\xA9", "cafe\x01"}, AccentCase{"\xC3\x85", "A\x0A"},
                                           AccentCase{"\xEF\xAC\x81", "fi"},  // U+FB01 ligature
                                           AccentCase{"\xE2\x91\xA0", "1"},   // U+2460 circled digit
                                           AccentCase{"x\xC2\xB2", "x2"},     // U+00B2 superscript
                                           AccentCase{"\xC2\xBD", "1D2"},     // U+00BD: 1, U+2044, 2
                                           AccentCase{"\xEF\xBC\xA1", "A"},   // U+FF21 full-width A
                                           AccentCase{"\xE3\x80\x80", " "},   // U+3000 ideographic space
                                           AccentCase{"\xED\x95\x9C",
                                                      "\x12"
                                                      "a\xAB"},  // U+D55C Hangul syllable
                                           // U+0301 (class 230) before U+0323 (class 220) is reordered.
                                           AccentCase{"a\xCC\x81\xCC\xA3", "a#\x01"}));

TEST(StripAccentsTest, RefusesInvalidUtf8) {
  for (const std::string token : {"\xC3", "\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"}) {
    // The type differs from the std::out_of_range of _tokenize_chinese_chars. The two share only
    // std::exception as a base, so a handler for one misses the other.
    EXPECT_THROW(BasicTokenizer::_run_strip_accents(token), std::range_error) << ::testing::PrintToString(token);
  }
}

TEST(NfkdTest, RefusesValuesThatAreNoUnicodeScalar) {
  for (const char32_t value : {char32_t(0xD800), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    // The valid letter in front shows that every position is checked, not just the first. nfkd
    // rewrites its argument in place, so it needs a named string.
    std::u32string text = {U'a', value};
    EXPECT_THROW(nfkd(text), std::range_error);
  }
}

TEST(NfkdTest, GrowsPastTwiceTheInputWhenADecompositionIsLong) {
  // U+FDFA decomposes into 18 code points (Python's unicodedata agrees).
  std::u32string text = {U'\uFDFA'};
  nfkd(text);
  // Twice the input would be room for 2 code points, so the buffer has to grow to 18 without
  // losing any of them.
  EXPECT_EQ(text.size(), 18u);
  EXPECT_EQ(text.front(), U'\u0635');
}

struct CleanCase {
  std::string text;
  std::string expected;
};

class CleanTextTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTextTest, BlanksTheWhiteSpaceAndEndsAtTheFirstNul) {
  const auto& c = GetParam();
  EXPECT_EQ(BasicTokenizer::_clean_text(c.text), c.expected);
}

// Only tab, line feed and carriage return turn into blanks; vertical tab, form feed and other
// control bytes stay. The stray 0xFF also stays, so this step does not validate UTF-8. Everything
// from the first NUL on is cut off.
INSTANTIATE_TEST_SUITE_P(Cases, CleanTextTest,
                         ::testing::Values(CleanCase{"a\tb\nc\rd", "a b c d"}, CleanCase{bytes("ab\0cd"), "ab"},
                                           CleanCase{bytes("\0x"), ""}, CleanCase{"", ""},
                                           CleanCase{"\v\f\x01\x7F", "\v\f\x01\x7F"},
                                           CleanCase{"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"}));

// --- categories -------------------------------------------------------------------------------

TEST(CategoriesTest, MapsThirtyNamesToTheBitsOneToThirty) {
  EXPECT_EQ(categories.size(), 30u);
  std::set<unsigned int> bits;
  for (const auto& [name, bit] : categories) bits.insert(bit);
  std::set<unsigned int> expected;
  for (int k = 1; k <= 30; ++k) expected.insert(1u << k);
  // With 30 entries and 30 different expected bits, equality proves that no two names share a bit,
  // so the values can be combined in one mask. Bit 0 stays unused.
  EXPECT_EQ(bits, expected);
  // The set comparison cannot see which name owns which bit, so a few names are checked directly;
  // "Lu" has bit 1, which is the value 2.
  EXPECT_EQ(categories.at("Lu"), 2u);
  EXPECT_EQ(categories.at("Ll"), 4u);
  EXPECT_EQ(categories.at("Zs"), 1u << 23);
  EXPECT_EQ(categories.at("Cn"), 1u << 30);
}

}  // namespace
