// Added tokens of JSON tokenizer definitions, over a model that encodes bytes as themselves: the
// ids render as the text with each added token shown as "{id}". The expected renderings were
// checked once against the published tokenizers library.

#include <gtest/gtest.h>

#include "TokenizerDefinitions.h"

namespace vandel::testing {
namespace {

std::string render(const std::vector<int>& ids) {
  std::string text;
  for (const int id : ids) text += id < 256 ? std::string(1, static_cast<char>(id)) : "{" + std::to_string(id) + "}";
  return text;
}

struct AddedCase {
  std::string text;
  std::string rendered;
};

void expect_rendered(const Json& definition, const std::vector<AddedCase>& cases) {
  const auto tokenizer = tokenizers::Tokenizer::FromBlobJSON(definition.dump());
  for (const AddedCase& c : cases) EXPECT_EQ(render(tokenizer->Encode(c.text)), c.rendered) << c.text;
}

Json with_tokens(Json definition, const std::vector<Json>& tokens) {
  definition["added_tokens"] = tokens;
  return definition;
}

TEST(AddedTokensTest, RawTokensMatchTheTextAsGivenNormalisedTokensTheNormalisedText) {
  // "HeLLo" is stored lower-cased, so it matches any spelling that lower-cases to it.
  const Json definition = with_tokens(tokenizer_definition(byte_model(), {{"type", "Lowercase"}}),
                                      {added_token("[X]", true, false), added_token("HeLLo", false, true)});
  expect_rendered(definition,
                  {{"a[X]b", "a{256}b"}, {"a[x]b", "a[x]b"}, {"say HELLO", "say {257}"}, {"[X][X]", "{256}{256}"}});
}

TEST(AddedTokensTest, ASingleWordTokenNeedsNonWordCharactersAroundIt) {
  const Json definition = with_tokens(tokenizer_definition(byte_model()), {added_token("cat", false, true, true)});
  expect_rendered(definition, {{"cat concat cat_ cats (cat) cat", "{256} concat cat_ cats ({256}) {256}"}});
}

TEST(AddedTokensTest, StrippingTokensTakeTheBlanksBesideThemOnlyOnce) {
  const Json definition =
      with_tokens(tokenizer_definition(byte_model()), {added_token("<m>", true, false, false, true, true)});
  expect_rendered(definition, {{"a  <m>  b", "a{256}b"}, {"<m>  <m>", "{256}{256}"}});
}

TEST(AddedTokensTest, TheLeftmostMatchWinsThenTheLongest) {
  const Json definition =
      with_tokens(tokenizer_definition(byte_model()),
                  {added_token("bcd", false, true), added_token("ab", false, true), added_token("abc", false, true)});
  expect_rendered(definition, {{"xabcd", "x{258}d"}, {"bcd", "{256}"}});
}

TEST(AddedTokensTest, ATokenOfTheVocabularyKeepsItsIdAndNewTokensFollowTheVocabularyInOrder) {
  // The ids written in the definition do not count: "zz" comes first after the 256 byte tokens.
  Json definition =
      with_tokens(tokenizer_definition(byte_model()),
                  {added_token("<0x41>", true, false), added_token("zz", false, true), added_token("yy", false, true)});
  definition["added_tokens"][1]["id"] = 900;
  expect_rendered(definition, {{"<0x41>yyzz", "A{257}{256}"}});
}

TEST(AddedTokensTest, TheTextAfterATokenIsAStretchOfItsOwnForThePreTokenizer) {
  // Metaspace's "first" marks only the word at the start of the text; ByteLevel's prefix blank
  // goes before every stretch between tokens. Ids 95, 196 160 are "_" and the UTF-8 bytes of the blank's stand-in.
  const Json token = added_token("<s>", true, false);
  const Json metaspace =
      with_tokens(tokenizer_definition(
                      byte_model(), nullptr,
                      {{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "first"}, {"split", false}}),
                  {token});
  expect_rendered(metaspace, {{"a<s>b", "_a{256}b"}, {"<s>b", "{256}b"}});
  const Json byte_level =
      with_tokens(tokenizer_definition(byte_model(), nullptr,
                                       {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", false}}),
                  {token});
  EXPECT_EQ(encode(byte_level, "a<s>b"), (std::vector<int>{196, 160, 97, 256, 196, 160, 98}));
}

}  // namespace
}  // namespace vandel::testing
