// Pre-tokenizers of JSON tokenizer definitions. Each case gives a whole-word model a vocabulary of
// exactly the expected words, so a word cut anywhere else comes out as "<unk>". The expected
// words were produced once by the published tokenizers library from the same pre-tokenizers.

#include <gtest/gtest.h>

#include <map>

#include "TokenizerDefinitions.h"

namespace vandel::testing {
namespace {

struct PreTokenizerCase {
  const char* pre_tokenizer;
  std::string text;
  std::vector<std::string> words;
};

class PreTokenizerTest : public ::testing::TestWithParam<PreTokenizerCase> {};

TEST_P(PreTokenizerTest, CutsTheTextIntoTheWordsTheModelSees) {
  const PreTokenizerCase& c = GetParam();
  std::map<std::string, int> ids{{"<unk>", 0}};
  std::vector<std::string> names{"<unk>"};
  for (const std::string& word : c.words) {
    if (ids.emplace(word, static_cast<int>(names.size())).second) names.push_back(word);
  }
  const Json model{{"type", "WordLevel"}, {"vocab", ids}, {"unk_token", "<unk>"}};
  std::vector<std::string> seen;
  for (const int id : encode(tokenizer_definition(model, nullptr, Json::parse(c.pre_tokenizer)), c.text)) {
    seen.push_back(names.at(static_cast<size_t>(id)));
  }
  EXPECT_EQ(seen, c.words) << c.pre_tokenizer;
}

INSTANTIATE_TEST_SUITE_P(ByteLevel, PreTokenizerTest,
                         ::testing::Values(
                             // Contractions, letters, digits and other marks apart; a blank joins the word after it
                             // unless more blanks follow; bytes appear as the printable characters that stand for them.
                             PreTokenizerCase{R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": true})",
                                              "Hello world, it's   3.14 caf\u00e9!  ",
                                              {"Hello", "\u0120world", ",", "\u0120it", "'s", "\u0120\u0120", "\u01203",
                                               ".", "14", "\u0120caf\u00c3\u00a9", "!", "\u0120\u0120"}},
                             PreTokenizerCase{R"({"type": "ByteLevel", "add_prefix_space": true, "use_regex": true})",
                                              "Hi  there\n",
                                              {"\u0120Hi", "\u0120", "\u0120there", "\u010a"}},
                             PreTokenizerCase{R"({"type": "ByteLevel", "add_prefix_space": true, "use_regex": false})",
                                              "Hi there",
                                              {"\u0120Hi\u0120there"}}));

INSTANTIATE_TEST_SUITE_P(Blanks, PreTokenizerTest,
                         ::testing::Values(
                             // Every punctuation character alone, ASCII symbols included.
                             PreTokenizerCase{R"({"type": "BertPreTokenizer"})",
                                              "Hello,world! (a) \u3001\u00bfqu\u00e9? $5+3",
                                              {"Hello", ",", "world", "!", "(", "a", ")", "\u3001", "\u00bf",
                                               "qu\u00e9", "?", "$", "5", "+", "3"}},
                             // Word runs (letters, digits, underscore) and runs of the rest; a fraction is not a word.
                             PreTokenizerCase{R"({"type": "Whitespace"})",
                                              "Hello,world! it's  a_b \u00bd x2",
                                              {"Hello", ",", "world", "!", "it", "'", "s", "a_b", "\u00bd", "x2"}},
                             PreTokenizerCase{
                                 R"({"type": "WhitespaceSplit"})", " a\tb\u00a0c \u3000 d ", {"a", "b", "c", "d"}}));

INSTANTIATE_TEST_SUITE_P(
    Behaviors, PreTokenizerTest,
    ::testing::Values(
        PreTokenizerCase{
            R"({"type": "Punctuation", "behavior": "Isolated"})", "a,b..c!", {"a", ",", "b", ".", ".", "c", "!"}},
        PreTokenizerCase{R"({"type": "Punctuation", "behavior": "Removed"})", "a,b..c!", {"a", "b", "c"}},
        PreTokenizerCase{
            R"({"type": "Punctuation", "behavior": "MergedWithPrevious"})", "a,b..c!", {"a,", "b.", ".", "c!"}},
        PreTokenizerCase{
            R"({"type": "Punctuation", "behavior": "MergedWithNext"})", ",a,b..c!", {",a", ",b", ".", ".c", "!"}},
        PreTokenizerCase{
            R"({"type": "Punctuation", "behavior": "Contiguous"})", "a,b..c!", {"a", ",", "b", "..", "c", "!"}},
        // Any numeric character counts, Arabic-Indic digits and superscripts included.
        PreTokenizerCase{R"({"type": "Digits", "individual_digits": false})",
                         "ab123cd45\u0663\u00b2",
                         {"ab", "123", "cd", "45\u0663\u00b2"}},
        PreTokenizerCase{
            R"({"type": "Digits", "individual_digits": true})", "ab123cd4", {"ab", "1", "2", "3", "cd", "4"}}));

INSTANTIATE_TEST_SUITE_P(
    Split, PreTokenizerTest,
    ::testing::Values(
        PreTokenizerCase{R"({"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithNext",
                            "invert": false})",
                         "the  quick fox",
                         {"the", " ", " quick", " fox"}},
        // Literal matches do not overlap: "---" holds one "--" and a dash.
        PreTokenizerCase{R"({"type": "Split", "pattern": {"String": "--"}, "behavior": "Removed", "invert": false})",
                         "a--b---c",
                         {"a", "b", "-c"}},
        PreTokenizerCase{R"({"type": "Split", "pattern": {"Regex": "\\p{L}+"}, "behavior": "Removed",
                            "invert": true})",
                         "ab12 cd!ef",
                         {"ab", "cd", "ef"}},
        PreTokenizerCase{R"({"type": "Split", "pattern": {"Regex": "\\s"}, "behavior": "Contiguous",
                            "invert": false})",
                         "a  b\t\nc",
                         {"a", "  ", "b", "\t\n", "c"}},
        PreTokenizerCase{R"({"type": "Split", "pattern": {"Regex": "\\d{1,3}"}, "behavior": "MergedWithPrevious",
                            "invert": false})",
                         "ab1234567c",
                         {"ab123", "456", "7", "c"}},
        // A current published splitting rule: case-free contractions, digit groups of three,
        // look-ahead for trailing blanks.
        PreTokenizerCase{
            R"({"type": "Split", "behavior": "Isolated", "invert": false, "pattern": {"Regex":
               "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}})",
            "I'M here, 123456 ok?!\n\n  yes",
            {"I", "'M", " here", ",", " ", "123", "456", " ok", "?!\n\n", " ", " yes"}},
        // Empty matches cut nothing.
        PreTokenizerCase{R"({"type": "Split", "pattern": {"Regex": "x*"}, "behavior": "Isolated", "invert": false})",
                         "axxb",
                         {"a", "xx", "b"}}));

INSTANTIATE_TEST_SUITE_P(
    Metaspace, PreTokenizerTest,
    ::testing::Values(
        PreTokenizerCase{R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true})",
                         "Hello  world",
                         {"\u2581Hello", "\u2581", "\u2581world"}},
        PreTokenizerCase{R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never", "split": true})",
                         "Hello  world",
                         {"Hello", "\u2581", "\u2581world"}},
        PreTokenizerCase{
            R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": false})",
            "Hello  world",
            {"\u2581Hello\u2581\u2581world"}},
        // The older form of the same settings.
        PreTokenizerCase{R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})",
                         "Hello world",
                         {"\u2581Hello", "\u2581world"}},
        // A replacement that is already in the text is not doubled.
        PreTokenizerCase{R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": "always", "split": true})",
                         "a b_c",
                         {"_a", "_b", "_c"}}));

INSTANTIATE_TEST_SUITE_P(
    Sequence, PreTokenizerTest,
    ::testing::Values(PreTokenizerCase{R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
                            {"type": "Digits", "individual_digits": true}, {"type": "Punctuation", "behavior": "Isolated"}]})",
                                       "ab12, c3!",
                                       {"ab", "1", "2", ",", "c", "3", "!"}},
                      // "first" marks only a word that begins where the text begins: after a leading blank
                      // was split off, no word does.
                      PreTokenizerCase{R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
                            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true}]})",
                                       "x y",
                                       {"\u2581x", "y"}},
                      PreTokenizerCase{R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
                            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true}]})",
                                       " x y",
                                       {"x", "y"}}));

}  // namespace
}  // namespace vandel::testing
