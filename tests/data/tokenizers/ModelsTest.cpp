// Models of JSON tokenizer definitions, on small vocabularies whose ids can be followed by hand.
// The expected ids were checked once against the published tokenizers library.

#include <gtest/gtest.h>

#include "Expect.h"
#include "TokenizerDefinitions.h"

namespace vandel::testing {
namespace {

struct ModelCase {
  std::string text;
  std::vector<int> ids;
};

void expect_ids(const Json& model, const std::vector<ModelCase>& cases) {
  const auto tokenizer =
      tokenizers::Tokenizer::FromBlobJSON(tokenizer_definition(model, nullptr, {{"type", "WhitespaceSplit"}}).dump());
  for (const ModelCase& c : cases) EXPECT_EQ(tokenizer->Encode(c.text), c.ids) << c.text;
}

// Merges in the newer stored form, as two-element lists (a braced list of pairs alone would read
// as a JSON object).
Json pairs(const std::vector<std::pair<std::string, std::string>>& merges) {
  Json list = Json::array();
  for (const auto& [left, right] : merges) list.push_back(Json::array({left, right}));
  return list;
}

// a b c ab bc abc <unk> aa x, and merges ranked "b c" < "a b" < "ab c" < "a a".
Json small_bpe() {
  return {
      {"type", "BPE"},
      {"dropout", nullptr},
      {"unk_token", "<unk>"},
      {"fuse_unk", false},
      {"byte_fallback", false},
      {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}, {"<unk>", 6}, {"aa", 7}, {"x", 8}}},
      {"merges", {"b c", "a b", "ab c", "a a"}}};
}

TEST(BpeModelTest, MergesTheLowestRankedPairFirstAndTheLeftmostAmongEquals) {
  // "abc": "b c" outranks "a b", and "a bc" is no merge, so "abc" is never reached.
  expect_ids(small_bpe(), {{"abc", {0, 4}}, {"aaa", {7, 0}}, {"aaaa", {7, 7}}, {"abab", {3, 3}}, {"cab", {2, 3}}});
}

TEST(BpeModelTest, ReadsMergesStoredAsPairsLikeMergesStoredAsText) {
  Json model = small_bpe();
  model["merges"] = pairs({{"b", "c"}, {"a", "b"}, {"ab", "c"}, {"a", "a"}});
  expect_ids(model, {{"abc", {0, 4}}, {"aaa", {7, 0}}});
}

TEST(BpeModelTest, UnknownCharactersBecomeTheUnknownTokenFusedOrNotOrVanish) {
  expect_ids(small_bpe(), {{"axyb", {0, 8, 6, 1}}, {"ayzb", {0, 6, 6, 1}}, {"y", {6}}});
  Json fused = small_bpe();
  fused["fuse_unk"] = true;
  expect_ids(fused, {{"ayzb", {0, 6, 1}}, {"yz", {6}}});
  Json without = small_bpe();
  without["unk_token"] = nullptr;
  expect_ids(without, {{"axyb", {0, 8, 1}}, {"y", {}}});
}

TEST(BpeModelTest, IgnoringMergesTakesAWholeWordFromTheVocabulary) {
  Json model = small_bpe();
  model["ignore_merges"] = true;
  expect_ids(model, {{"abc", {5}}, {"abca", {0, 4, 0}}});
}

TEST(BpeModelTest, FallsBackToByteTokensOnlyWhenAllBytesOfTheCharacterHaveOne) {
  Json model = small_bpe();
  model["vocab"]["<0xC3>"] = 9;
  model["vocab"]["<0xA9>"] = 10;
  model["byte_fallback"] = true;
  // "é" is C3 A9; "è" is C3 A8, whose second byte has no token. The unknown token keeps its place
  // in the text before the bytes of the next character.
  expect_ids(model, {{"a\u00e9b", {0, 9, 10, 1}}, {"a\u00e8b", {0, 6, 1}}, {"a\u00e8\u00e9b", {0, 6, 9, 10, 1}}});
}

TEST(BpeModelTest, MarksInnerCharactersWithThePrefixAndTheLastWithTheSuffix) {
  const Json model{
      {"type", "BPE"},
      {"unk_token", "<unk>"},
      {"continuing_subword_prefix", "##"},
      {"end_of_word_suffix", "</w>"},
      {"vocab",
       {{"h", 0},
        {"##e", 1},
        {"##l", 2},
        {"##o</w>", 3},
        {"he", 4},
        {"##ll", 5},
        {"hell", 6},
        {"hello</w>", 7},
        {"##lo</w>", 8},
        {"<unk>", 9},
        {"o</w>", 10},
        {"o", 11}}},
      {"merges", pairs({{"h", "##e"}, {"##l", "##l"}, {"he", "##ll"}, {"##l", "##o</w>"}, {"hell", "##o</w>"}})}};
  // A one-letter word is first and last at once; "##o" without the suffix is unknown.
  expect_ids(model, {{"hello", {7}}, {"helo", {4, 8}}, {"o", {10}}, {"hellox", {6, 9, 9}}});
}

Json greedy_model(int max_chars) {
  return {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", max_chars},
          {"vocab",
           {{"[UNK]", 0},
            {"un", 1},
            {"##aff", 2},
            {"##able", 3},
            {"aff", 4},
            {"##a", 5},
            {"able", 6},
            {"u", 7},
            {"##n", 8},
            {"##ff", 9}}}};
}

TEST(WordPieceModelTest, TakesTheLongestKnownPieceAndGivesUpOnTheWholeWord) {
  // Longest first: "un" before "u"; one part that fits nothing makes the whole word unknown.
  expect_ids(greedy_model(100), {{"unaffable", {1, 2, 3}}, {"unaffablex", {0}}, {"una", {1, 5}}, {"able un", {6, 1}}});
}

TEST(WordPieceModelTest, AWordLongerThanTheLimitIsUnknown) {
  expect_ids(greedy_model(5), {{"unaffable", {0}}, {"able", {6}}});
}

TEST(WordLevelModelTest, LooksUpWholeWords) {
  const Json model{
      {"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"hello", 1}, {"world", 2}}}, {"unk_token", "<unk>"}};
  expect_ids(model, {{"hello world", {1, 2}}, {"hello there", {1, 0}}});
}

TEST(ModelTest, AnUnknownWordWithoutAnUnknownTokenIsAnErrorNamingTheToken) {
  struct Case {
    Json model;
    std::string known;
  };
  const Case cases[] = {
      {{{"type", "WordLevel"}, {"vocab", {{"hello", 0}}}, {"unk_token", "<unk>"}}, "hello"},
      {{{"type", "WordPiece"}, {"vocab", {{"hello", 0}}}, {"unk_token", "[UNK]"}}, "hello"},
      {{{"type", "BPE"}, {"vocab", {{"h", 0}}}, {"merges", Json::array()}, {"unk_token", "<unk>"}}, "h"},
  };
  for (const Case& c : cases) {
    const auto tokenizer = tokenizers::Tokenizer::FromBlobJSON(tokenizer_definition(c.model).dump());
    EXPECT_EQ(tokenizer->Encode(c.known), std::vector<int>{0}) << c.model["type"];
    EXPECT_THROWS_WITH(
        tokenizer->Encode("x"), std::runtime_error,
        ::testing::HasSubstr("\"" + c.model["unk_token"].get<std::string>() + "\" is not in the vocabulary"))
        << c.model["type"];
  }
}

}  // namespace
}  // namespace vandel::testing
