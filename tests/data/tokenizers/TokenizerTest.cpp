// The tokenizer engine as the data pipeline reaches it: the published definitions, the two stored
// forms of BPE merges, truncation and padding, and definitions it refuses.
//
// The ids of the published definitions were produced once by the published tokenizers library
// (encoding without special tokens) and are kept here as data.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Expect.h"
#include "TempDir.h"
#include "TokenizerDefinitions.h"
#include "VdHelpers.h"
#include "data/tokenizers/Definition.h"

namespace vandel::testing {
namespace {

// One text and the ids a tokenizer must give for it, with no special tokens put around the text. A
// table of these belongs to a definition's behaviour rather than to one stored form: kGpt2Cases is
// run against two serialisations of the same tokenizer.
struct PublishedCase {
  std::string text;
  std::vector<int> ids;
};

// VANDEL_FIXTURES_DIR must be defined when this is compiled. Wrapping it in std::string makes each
// + a string concatenation, which two plain literals would not allow.
std::string fixture(const std::string& name) { return std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/" + name; }

// Runs the whole table through one tokenizer, so a case also fails if an earlier Encode left
// something behind that changes a later one. EXPECT_EQ lets the loop go on after a mismatch, and
// the text is printed to tell the cases apart.
void expect_published_ids(tokenizers::Tokenizer& tokenizer, const std::vector<PublishedCase>& cases) {
  for (const PublishedCase& c : cases) EXPECT_EQ(tokenizer.Encode(c.text), c.ids) << c.text;
}

// Accents, CJK text, emoji, numbers, contractions, repeated blanks and punctuation, then the
// definition's own special tokens.
const std::vector<PublishedCase> kBertCases = {
    {"Hello, world!", {7592, 1010, 2088, 999}},
    {"The café's crème brûlée was naïve — résumé ÀÉÎÕÜ Straße",
     {1996, 7668, 1005, 1055, 13675, 21382, 7987, 9307, 2063, 2001, 15743, 1517, 13746, 29347, 3695, 2226, 2358,
      27807}},
    {"東京は日本の首都です。中文分词，한국어",
     {1879, 1755, 1672, 1864, 1876, 1671,  100,   1961,  1665,  30184, 1636,  1746,
      1861, 1775, 100,  1989, 1469, 30006, 30021, 29991, 30014, 30020, 29999, 30008}},
    {"I love 🤗 and 😀👍🏽 ❤\ufe0f!", {1045, 2293, 100, 1998, 100, 100, 999}},
    {"In 2024, 3.14159 ≈ π and 1,000,000 people; ½ of 42nd.",
     {1999, 16798, 2549, 1010, 1017, 1012, 15471, 28154, 1606, 1170,  1998,
      1015, 1010,  2199, 1010, 2199, 2111, 1025,  1092,  1997, 21373, 1012}},
    {"I'm sure you'll see they've done it, didn't they? We'd",
     {1045, 1005, 1049, 2469, 2017, 1005, 2222, 2156, 2027, 1005, 2310,
      2589, 2009, 1010, 2134, 1005, 1056, 2027, 1029, 2057, 1005, 1040}},
    {"Spaces:   three,\t\ttabs and\nnew line   ", {7258, 1024, 2093, 1010, 21628, 2015, 1998, 2047, 2240}},
    {"Punctuation!!! ... ??? (yes) [no] {maybe} <tag> \"quoted\" 'single' @#$%^&*",
     {26136, 6593, 14505, 999,  999,  999,  1012, 1012, 1012, 1029, 1029, 1029, 1006,
      2748,  1007, 1031,  2053, 1033, 1063, 2672, 1065, 1026, 6415, 1028, 1000, 9339,
      1000,  1005, 2309,  1005, 1030, 1001, 1002, 1003, 1034, 1004, 1008}},
    {"Привет, мир! Γειά σου مرحبا", {1194, 16856, 10325, 25529, 15290, 22919, 1010,  1191,  10325, 16856, 999,
                                     1157, 29723, 27432, 1173,  26789, 1295,  17149, 29820, 29816, 25573}},
    {"supercalifragilisticexpialidocious antidisestablishmentarianism",
     {3565, 9289, 10128, 29181, 24411, 4588, 10288, 19312, 21273, 10085, 6313, 3424, 10521, 4355, 7875, 13602, 3672,
      12199, 2964}},
    {"", {}},
    {"Hello [MASK] world [SEP]", {7592, 103, 2088, 102}},
    {"[mask] stays text", {1031, 7308, 1033, 12237, 3793}},
    {std::string(101, 'x'), {100}},
    {"soft\u00adhyphen zero\u200bwidth", {3730, 10536, 8458, 2368, 5717, 9148, 11927, 2232}},
};

// The last blank of a run goes with the word after it: the three blanks before "three" give 220,
// 220 and then 1115 for " three", while the three at the end of that text give 220 three times.
// "<|endoftext|>" is cut out even between letters, as 50256, but its upper-case spelling is
// ordinary text of eight ids.
const std::vector<PublishedCase> kGpt2Cases = {
    {"Hello, world!", {15496, 11, 995, 0}},
    {"The café's crème brûlée was naïve — résumé ÀÉÎÕÜ Straße",
     {464,   40304, 338,  1067, 14064, 1326, 865, 42324, 75,  22161, 373, 41492, 851,   40560,
      16345, 2634,  6184, 222,  38351, 127,  236, 127,   243, 127,   250, 15195, 39683, 68}},
    {"東京は日本の首都です。中文分词，한국어",
     {30266, 109, 12859, 105, 31676, 33768, 98,  17312, 105, 33426, 99,  244, 32849, 121, 30640, 33623, 16764, 40792,
      23877, 229, 26344, 228, 46237, 235,   171, 120,   234, 47991, 250, 166, 113,   255, 168,   244,   112}},
    {"I love 🤗 and 😀👍🏽 ❤\ufe0f!",
     {40, 1842, 12520, 97, 245, 290, 30325, 222, 41840, 235, 8582, 237, 121, 43074, 97, 37929, 0}},
    {"In 2024, 3.14159 ≈ π and 1,000,000 people; ½ of 42nd.",
     {818, 48609, 11,  513, 13,  1415, 19707, 15139, 230, 18074, 222, 290,
      352, 11,    830, 11,  830, 661,  26,    25208, 286, 5433,  358, 13}},
    {"I'm sure you'll see they've done it, didn't they? We'd",
     {40, 1101, 1654, 345, 1183, 766, 484, 1053, 1760, 340, 11, 1422, 470, 484, 30, 775, 1549}},
    {"Spaces:   three,\t\ttabs and\nnew line   ",
     {4561, 2114, 25, 220, 220, 1115, 11, 197, 197, 8658, 82, 290, 198, 3605, 1627, 220, 220, 220}},
    {"Punctuation!!! ... ??? (yes) [no] {maybe} <tag> \"quoted\" 'single' @#$%^&*",
     {47,    16260, 2288, 10185, 2644, 34913, 357, 8505,  8, 685,  3919,  60, 1391, 25991, 92, 1279,
      12985, 29,    366,  421,   5191, 1,     705, 29762, 6, 2488, 29953, 4,  61,   5,     9}},
    {"Привет, мир! Γειά σου مرحبا",
     {140,   253,   21169, 18849, 38857, 16843, 20375, 11,  12466, 120,   18849, 21169, 0,   7377,  241,
      30950, 29945, 138,   105,   18074, 225,   26517, 139, 227,   47048, 26897, 148,   255, 39848, 12919}},
    {"supercalifragilisticexpialidocious antidisestablishmentarianism",
     {16668, 9948, 361, 22562, 346, 396, 501, 42372, 498, 312, 32346, 1885, 29207, 44390, 3699, 1042}},
    {"", {}},
    {"end<|endoftext|>start", {437, 50256, 9688}},
    {" leading and trailing  ", {3756, 290, 25462, 220, 220}},
    {"<|ENDOFTEXT|>", {27, 91, 10619, 46, 9792, 13918, 91, 29}},
};

const std::vector<PublishedCase> kRobertaCases = {
    {"Hello, world!", {31414, 6, 232, 328}},
    {"The café's crème brûlée was naïve — résumé ÀÉÎÕÜ Straße",
     {133,   26059, 18,  3977, 8025,  1794, 5378,  27564, 462,   9703, 21, 39300, 93,   15367,
      18581, 1140,  952, 7471, 23791, 3849, 12736, 3849,  15722, 3849, 48, 13893, 7804, 242}},
    {"東京は日本の首都です。中文分词，한국어",
     {48414, 15389, 46499, 11582, 48549, 47954, 8210,  44636, 11582, 49624, 18164, 25448,
      48854, 10809, 48190, 48735, 45682, 47643, 47240, 6382,  47166, 27819, 48128, 8384,
      43251, 4394,  14285, 48589, 48,    46873, 8906,  12410, 43998, 25448, 20024}},
    {"I love 🤗 and 😀👍🏽 ❤\ufe0f!",
     {100, 657, 8103, 10470, 6800, 8, 17841, 7471, 31193, 8384, 6569, 9357, 10809, 28775, 10470, 12605, 328}},
    {"In 2024, 3.14159 ≈ π and 1,000,000 people; ½ of 42nd.",
     {1121, 15294, 6,   155, 4,   1570, 27129, 48981, 23133, 46927, 7471, 8,
      112,  6,     151, 6,   151, 82,   131,   18430, 9,     3330,  1187, 4}},
    {"I'm sure you'll see they've done it, didn't they? We'd",
     {100, 437, 686, 47, 581, 192, 51, 348, 626, 24, 6, 399, 75, 51, 116, 166, 1017}},
    {"Spaces:   three,\t\ttabs and\nnew line   ",
     {12582, 11667, 35, 1437, 1437, 130, 6, 50117, 50117, 34108, 29, 8, 50118, 4651, 516, 1437, 1437, 1437}},
    {"Punctuation!!! ... ??? (yes) [no] {maybe} <tag> \"quoted\" 'single' @#$%^&*",
     {510,   27688, 9762, 16506, 1666,  44942, 36,  10932, 43,  646, 2362,  742, 25522, 31501, 24303, 28696,
      10058, 15698, 22,   2253,  11367, 113,   128, 25382, 108, 787, 49255, 207, 35227, 947,   3226}},
    {"Привет, мир! Γειά σου مرحبا",
     {25417, 4333,  24269, 35328, 42907, 25482, 35555, 6,     18697, 4394,  35328, 24269, 328,   43662, 9085,
      47016, 46399, 41335, 11582, 46927, 862,   46122, 45704, 5782,  42620, 29434, 21593, 12410, 41117, 29438}},
    {"supercalifragilisticexpialidocious antidisestablishmentarianism",
     {16101, 11762, 1594, 18937, 718, 661, 2463, 44813, 2617, 808, 42148, 9876, 22831, 30439, 9063, 1809}},
    {"", {}},
    {"The <mask> sat.", {133, 50264, 4005, 4}},
    {"Hi  <mask>!", {30086, 50264, 328}},
    {"<s>a</s>", {0, 102, 2}},
};

// The matching of special tokens shows in two rows: "[MASK]" gives the single id 103, while
// "[mask]" is split into bracket, word and bracket, 1031, 7308, 1033. The row of 101 times "x" is
// one character over the word limit and gives the one unknown id 100.
TEST(PublishedTokenizerTest, BertWordPieceGivesThePublishedIds) {
  // Special tokens match the raw text only; accents go with lower-casing; a word of more than 100
  // characters is unknown; soft hyphens and zero-width spaces vanish.
  expect_published_ids(*load_json_tokenizer(fixture("bert-base-uncased-tokenizer.json")), kBertCases);
}

// Reads the definition just as it is stored. The newer-serialisation test below starts from the
// same file, so when both fail the cause is likely in the shared encoding, and when that one fails
// alone it is in reading the newer form.
TEST(PublishedTokenizerTest, Gpt2ByteLevelBpeGivesThePublishedIds) {
  expect_published_ids(*load_json_tokenizer(fixture("gpt2-tokenizer.json")), kGpt2Cases);
}

TEST(PublishedTokenizerTest, RobertaByteLevelBpeGivesThePublishedIds) {
  // "<mask>" takes the blanks before it along.
  expect_published_ids(*load_json_tokenizer(fixture("roberta-base-tokenizer.json")), kRobertaCases);
}

// Rewrites the stored definition in memory and expects the ids of kGpt2Cases unchanged. Each edit
// must therefore be neutral: it may change how the definition is written down, but not what it
// means.
TEST(PublishedTokenizerTest, TheNewerSerialisationOfTheSameTokenizerGivesTheSameIds) {
  // Newer files name the model type, store merges as pairs and carry the newer switches.
  Json definition = Json::parse(LoadBytesFromFile(fixture("gpt2-tokenizer.json")));
  // This must be a reference: the edits below have to land in `definition`, which is what gets
  // dumped. A copy would leave the old form in place and the test would pass without testing
  // anything new.
  Json& model = definition["model"];
  model["type"] = "BPE";
  model["byte_fallback"] = false;
  model["ignore_merges"] = false;
  for (Json& merge : model["merges"]) {
    // get makes a copy of the text, which is needed because `merge` itself is overwritten two
    // steps further on.
    const std::string text = merge.get<std::string>();
    // The blank is the separator between the two tokens, so "a b" becomes ["a", "b"]. Splitting at
    // the first one is enough because byte-level BPE writes a space inside a token as another,
    // visible character. Each merge has to hold a blank for the two substr calls to give its
    // halves.
    const size_t blank = text.find(' ');
    merge = Json::array({text.substr(0, blank), text.substr(blank + 1)});
  }
  // With use_regex on, the byte-level pre-tokenizer splits the text by its built-in pattern, which
  // is also what a definition without this switch must get.
  definition["pre_tokenizer"]["use_regex"] = true;
  expect_published_ids(*tokenizers::Tokenizer::FromBlobJSON(definition.dump()), kGpt2Cases);
}

// The byte model turns each letter into its ASCII value ("a" is 97), so the ids show directly
// which end was cut or filled. Direction names the side that changes: cutting "abcdef" to 3 on the
// right keeps 97, 98, 99, on the left 100, 101, 102.
TEST(TokenizerTest, TruncationAndPaddingOfTheDefinitionShapeTheIds) {
  // Fixed padding is a minimum and never cuts: seven letters stay seven under Fixed 5.
  // pad_to_multiple_of 4 rounds five ids up to eight and leaves four alone. The last row sets both
  // parts and fixes their order: "abc" is first cut to two ids and then filled to four, giving 97,
  // 98, 0, 0.
  const struct {
    const char* truncation;
    const char* padding;
    std::string text;
    std::vector<int> ids;
  } cases[] = {
      {R"({"direction": "Right", "max_length": 3, "strategy": "LongestFirst", "stride": 0})",
       "null",
       "abcdef",
       {97, 98, 99}},
      {R"({"direction": "Right", "max_length": 3, "strategy": "LongestFirst", "stride": 0})", "null", "ab", {97, 98}},
      {R"({"direction": "Left", "max_length": 3, "strategy": "LongestFirst", "stride": 0})",
       "null",
       "abcdef",
       {100, 101, 102}},
      {"null",
       R"({"strategy": {"Fixed": 5}, "direction": "Right", "pad_id": 0, "pad_token": "<0x00>"})",
       "ab",
       {97, 98, 0, 0, 0}},
      {"null",
       R"({"strategy": {"Fixed": 5}, "direction": "Right", "pad_id": 0, "pad_token": "<0x00>"})",
       "abcdefg",
       {97, 98, 99, 100, 101, 102, 103}},
      {"null",
       R"({"strategy": {"Fixed": 4}, "direction": "Left", "pad_id": 7, "pad_token": "<0x07>"})",
       "ab",
       {7, 7, 97, 98}},
      {"null",
       R"({"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 4, "pad_id": 1})",
       "abcde",
       {97, 98, 99, 100, 101, 1, 1, 1}},
      {"null",
       R"({"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 4, "pad_id": 1})",
       "abcd",
       {97, 98, 99, 100}},
      {R"({"direction": "Right", "max_length": 2, "strategy": "LongestFirst", "stride": 0})",
       R"({"strategy": {"Fixed": 4}, "direction": "Right", "pad_id": 0})",
       "abc",
       {97, 98, 0, 0}},
  };
  for (const auto& c : cases) {
    Json definition = tokenizer_definition(byte_model());
    // Parsing turns the text "null" into a JSON null, which means no truncation. Assigning the
    // text itself would store a JSON string where an object or null belongs.
    definition["truncation"] = Json::parse(c.truncation);
    definition["padding"] = Json::parse(c.padding);
    EXPECT_EQ(encode(definition, c.text), c.ids) << c.truncation << " " << c.padding << " " << c.text;
  }
}

// A row for EncodeMasked. Its rule is that the first max_length ids are those of the full padding,
// while text ids are kept whole and padding that could not show within that length is left out.
// "ab" filled on the right to 5 with max_length 3 gives 97, 98, 0. Filled on the left to 4 with
// max_length 1, it gives one 7 and then both letters.
struct MaskedCase {
  const char* truncation;
  const char* padding;
  std::string text;
  // Limits the padding, not the text: "abc" with max_length 2 and no padding still gives three
  // ids. On the left side up to this many padding ids come before the text, so the result can be
  // longer than max_length.
  size_t max_length;
  // `mask` has one entry per id, 1 for an id of the text and 0 for padding. It is needed because a
  // padding id may also be a valid id of the text, so the ids alone do not tell them apart.
  std::vector<int> ids, mask;
  bool small_padding;  // Encode itself can make the full padding
};

// The byte model gives the bytes' values: "a" 97, "b" 98, "c" 99.
TEST(TokenizerTest, EncodeMaskedMarksPaddingAndMakesNoneBeyondTheLength) {
  // The JSON text null, not a null pointer: it is parsed and also put into the trace message like
  // the other parts.
  const char* const none = "null";
  const MaskedCase cases[] = {
      {none, none, "abc", 2, {97, 98, 99}, {1, 1, 1}, true},
      {none,
       R"({"strategy": {"Fixed": 5}, "direction": "Right", "pad_id": 0})",
       "ab",
       10,
       {97, 98, 0, 0, 0},
       {1, 1, 0, 0, 0},
       true},
      {none, R"({"strategy": {"Fixed": 5}, "direction": "Right", "pad_id": 0})", "ab", 3, {97, 98, 0}, {1, 1, 0}, true},
      {none,
       R"({"strategy": {"Fixed": 4}, "direction": "Left", "pad_id": 7})",
       "ab",
       10,
       {7, 7, 97, 98},
       {0, 0, 1, 1},
       true},
      {none, R"({"strategy": {"Fixed": 4}, "direction": "Left", "pad_id": 7})", "ab", 1, {7, 97, 98}, {0, 1, 1}, true},
      {none,
       R"({"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 4, "pad_id": 1})",
       "abcde",
       6,
       {97, 98, 99, 100, 101, 1},
       {1, 1, 1, 1, 1, 0},
       true},
      {R"({"direction": "Right", "max_length": 2})",
       R"({"strategy": {"Fixed": 4}, "direction": "Right", "pad_id": 0})",
       "abc",
       3,
       {97, 98, 0},
       {1, 1, 0},
       true},
      {none,
       R"({"strategy": {"Fixed": 1000000000000000000}, "direction": "Right", "pad_id": 1})",
       "ab",
       4,
       {97, 98, 1, 1},
       {1, 1, 0, 0},
       false},
      {none,
       R"({"strategy": {"Fixed": 1000000000000000000}, "direction": "Left", "pad_id": 1})",
       "ab",
       3,
       {1, 1, 1, 97, 98},
       {0, 0, 0, 1, 1},
       false},
      {none,
       R"({"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 1000000000000000000, "pad_id": 2})",
       "abc",
       5,
       {97, 98, 99, 2, 2},
       {1, 1, 1, 0, 0},
       false},
  };
  for (const MaskedCase& c : cases) {
    SCOPED_TRACE(std::string(c.truncation) + " " + c.padding + " " + c.text + " " + std::to_string(c.max_length));
    Json definition = tokenizer_definition(byte_model());
    definition["truncation"] = Json::parse(c.truncation);
    definition["padding"] = Json::parse(c.padding);
    const auto tokenizer = tokenizers::Tokenizer::FromBlobJSON(definition.dump());
    // The same tokenizer serves EncodeMasked here and Encode below, so the two results differ by
    // the method alone.
    const tokenizers::Encoding encoding = tokenizer->EncodeMasked(c.text, c.max_length);
    EXPECT_EQ(encoding.ids, c.ids);
    EXPECT_EQ(encoding.attention_mask, c.mask);
    // Rows with a padding of 10^18 must skip this check, since Encode would have to build a vector
    // of that many ids.
    if (c.small_padding) {
      const std::vector<int> all = tokenizer->Encode(c.text);
      // The full result can be shorter than max_length, and stepping past its end would be
      // undefined. With Fixed 5 and max_length 10 there are five ids to compare; with max_length 3
      // the comparison covers 97, 98, 0.
      const size_t first = std::min(c.max_length, all.size());
      EXPECT_EQ(std::vector<int>(all.begin(), all.begin() + first),
                std::vector<int>(encoding.ids.begin(), encoding.ids.begin() + first));
    }
  }
}

// `levels` Sequences of the list `list_key`, one inside the other, around `inner`: written as text,
// since a JSON library would walk so deep a value by recursion.
std::string nested_sequences(const std::string& list_key, const std::string& inner, size_t levels) {
  // With the key "normalizers" and two levels around X this gives
  // {"type":"Sequence","normalizers":[{"type":"Sequence","normalizers":[X]}]}. Zero levels give
  // `inner` unchanged. `inner` must be JSON text already, as nothing here quotes or checks it.
  std::string text;
  for (size_t level = 0; level < levels; ++level) text += R"({"type":"Sequence",")" + list_key + R"(":[)";
  text += inner;
  for (size_t level = 0; level < levels; ++level) text += "]}";
  return text;
}

// The byte model's definition with `part` (serialised as null) replaced by `text`.
std::string with_part(const std::string& part, const std::string& text) {
  // dump() without an indent writes no blanks, which the search for "part":null below depends on.
  // `part` must name an entry that tokenizer_definition leaves null; otherwise find gives npos and
  // replace throws std::out_of_range. The quote before the name keeps a longer key with the same
  // ending from matching.
  std::string definition = tokenizer_definition(byte_model()).dump();
  const std::string null_part = "\"" + part + "\":null";
  definition.replace(definition.find(null_part), null_part.size(), "\"" + part + "\":" + text);
  return definition;
}

// `part` is the key in the definition and `list_key` the key of the list inside a Sequence. They
// are separate fields because one cannot be derived from the other: "pre_tokenizer" goes with
// "pretokenizers", without the underscore.
struct NestingCase {
  std::string part, list_key, inner;
  std::string text;
  std::vector<int> ids;  // of `text` with the innermost part alone
};

// Each text is chosen so that the innermost part leaves a trace in the ids. Without Lowercase
// "AbC" would give 65, 98, 67, and without WhitespaceSplit the blanks of "a  b" would appear as
// 32.
const NestingCase kNestingCases[] = {
    {"normalizer", "normalizers", R"({"type":"Lowercase"})", "AbC", {97, 98, 99}},
    {"pre_tokenizer", "pretokenizers", R"({"type":"WhitespaceSplit"})", "a  b", {97, 98}},
};

// A definition this deep could exhaust the stack of a recursive parser, so the refusal has to come
// before the text is parsed into a tree.
TEST(TokenizerTest, SequencesNestedDeeperThanTheLimitAreRefusedNamingTheDepth) {
  for (const NestingCase& c : kNestingCases) {
    SCOPED_TRACE(c.part);
    // The definition object, two levels per Sequence and the innermost part.
    const std::string definition = with_part(c.part, nested_sequences(c.list_key, c.inner, 50000));
    // The message gives the full depth, 1 + 2 * 50000 + 1, so the count has to run through the
    // whole text and may not stop at the first level over 64.
    EXPECT_THROWS_WITH(tokenizers::Tokenizer::FromBlobJSON(definition), std::runtime_error,
                       "the definition is nested 100002 levels deep; expected at most 64");
  }
}

// Sits exactly on the limit: one more Sequence would make 66 levels, and a check that refused 64
// itself would fail here. The ids must equal those of the innermost part alone, because a Sequence
// of one element adds nothing.
TEST(TokenizerTest, SequencesNestedWithinTheLimitWorkLikeTheirInnermostPart) {
  for (const NestingCase& c : kNestingCases) {
    SCOPED_TRACE(c.part);
    // 1 + 2 * 31 + 1 = 64 levels.
    const std::string definition = with_part(c.part, nested_sequences(c.list_key, c.inner, 31));
    EXPECT_EQ(tokenizers::Tokenizer::FromBlobJSON(definition)->Encode(c.text), c.ids);
  }
}

// nesting_depth works on the JSON text. Brackets inside strings do not count, which requires
// following escapes: in "\"[" the escaped quote does not end the string, while in "\\" the second
// backslash is the escaped one and the next quote does end it. That row reaches 3 through the
// outer list, the inner list and its empty object.
TEST(TokenizerTest, NestingDepthCountsArraysAndObjectsOutsideTexts) {
  const struct {
    std::string json;
    // The most levels open at one time, not the number opened. The third row opens six, but at its
    // deepest point, the empty object under "b", four are open. A bare number has depth 0.
    size_t depth;
  } cases[] = {
      {"5", 0},
      {"[]", 1},
      {R"({"a": [1, {"b": {}}], "c": [[2]]})", 4},
      {R"(["[[{{", "\"[", "\\", [{}]])", 3},
      {R"({"k": "}}]]"})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizers::definition::nesting_depth(c.json), c.depth) << c.json;
}

// The parts of a definition that use components the engine does not have, or that are malformed,
// and a part of the reason the error must give.
struct RefusedCase {
  // Text rather than a Json value, so that rows can hold input that does not parse, such as the
  // empty text.
  std::string definition;
  std::string reason;
};

std::vector<RefusedCase> refused_cases() {
  // A small usable model, so that in the rows built by `with` the replaced part is the one reason
  // for refusal. The nested braces around "a" and 0 make a JSON object, because each element is a
  // pair that starts with a string.
  const Json word_level{{"type", "WordLevel"}, {"vocab", {{"a", 0}}}, {"unk_token", "a"}};
  // Builds a fresh definition for each call, so no row inherits the change of another, and
  // replaces one top-level entry. With the key "model" the word-level model itself is replaced.
  const auto with = [&](const char* key, const char* value) {
    Json definition = tokenizer_definition(word_level);
    definition[key] = Json::parse(value);
    return definition.dump();
  };
  // Both halves of the merge are in the vocabulary and just their result "ab" is missing, so the
  // row reaches the check of the merged token.
  Json bad_merge = tokenizer_definition({{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", {"a b"}}});
  // Some rows come in pairs or go a step deeper. The Unigram model is refused with its "type" and
  // also without it, where its fields must give it away. "Nmt" sits inside a Sequence, so the
  // elements of a Sequence have to be checked too. Merges are counted from 1 in the message, so
  // the single entry "a" is merge 1.
  return {
      {"", "not valid JSON"},
      {"{\"model\": ", "not valid JSON"},
      {"[1, 2]", "must be a JSON object"},
      {tokenizer_definition(nullptr).dump(), "no object \"model\""},
      {with("model", R"({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0]]})"),
       "unsupported model \"Unigram\""},
      {with("model", R"({"unk_id": 0, "vocab": [["<unk>", 0.0]]})"), "unsupported model \"Unigram\""},
      {with("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": ""})"),
       "unsupported normalizer \"Precompiled\""},
      {with("normalizer", R"({"type": "Sequence", "normalizers": [{"type": "Nmt"}]})"),
       "unsupported normalizer \"Nmt\""},
      {with("pre_tokenizer", R"({"type": "UnicodeScripts"})"), "unsupported pre-tokenizer \"UnicodeScripts\""},
      {with("pre_tokenizer", R"({"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Isolated"})"),
       "invalid regular expression \"(a\""},
      {with("pre_tokenizer", R"({"type": "Split", "pattern": {"Regex": "a"}, "behavior": "Sideways"})"),
       "unsupported \"behavior\" \"Sideways\""},
      {with("normalizer", R"({"type": "BertNormalizer", "lowercase": "yes"})"),
       "\"lowercase\" of the BertNormalizer normalizer must be true or false"},
      {with("normalizer", R"({"lowercase": true})"), "the normalizer has no \"type\""},
      {with("added_tokens", R"([{"id": 5, "special": true}])"), "an added token has no \"content\""},
      {with("truncation", R"({"max_length": -1})"), "must not be negative"},
      {with("padding", R"({"strategy": "Longest"})"), "\"strategy\" of the padding"},
      {bad_merge.dump(), "merge \"a b\" of the BPE model needs \"ab\", which is not in the vocabulary"},
      {tokenizer_definition({{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", {"a"}}}).dump(),
       "merge 1 of the BPE model must be two tokens"},
      {tokenizer_definition({{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", Json::array()}, {"dropout", 0.1}})
           .dump(),
       "unsupported BPE dropout"},
      {tokenizer_definition({{"type", "WordPiece"}, {"vocab", {{"a", -3}}}}).dump(), "the id of \"a\""},
  };
}

// The JSON library's own exceptions do not derive from std::runtime_error, so for text that does
// not parse the engine must raise its own error instead of letting the library's through. The
// definition is added to the failure message because many rows share this loop.
TEST(TokenizerTest, ARefusedDefinitionIsAnErrorSayingWhyNeverANullTokenizer) {
  for (const RefusedCase& c : refused_cases()) {
    EXPECT_THROWS_WITH(tokenizers::Tokenizer::FromBlobJSON(c.definition), std::runtime_error,
                       ::testing::HasSubstr(c.reason))
        << c.definition;
  }
}

// Without a token in its vocabulary a model gives no id for any word: a BPE model without an
// unknown token drops every character, the others lack the unknown token they would give. Only an
// added token can still be encoded.
TEST(TokenizerTest, AModelOfAnEmptyVocabularyIsRefusedUnlessATokenIsAdded) {
  // Spelled as Json::object() because empty braces inside an initialiser list would not make an
  // object.
  const Json empty = Json::object();
  const std::vector<Json> models = {
      {{"type", "BPE"}, {"vocab", empty}, {"merges", Json::array()}, {"unk_token", nullptr}},
      {{"type", "BPE"}, {"vocab", empty}, {"merges", Json::array()}, {"unk_token", "<unk>"}, {"byte_fallback", true}},
      {{"type", "WordPiece"}, {"vocab", empty}, {"unk_token", "[UNK]"}},
      {{"type", "WordLevel"}, {"vocab", empty}, {"unk_token", "<unk>"}},
      // No "type": the fields tell a WordLevel model.
      {{"vocab", empty}},
  };
  for (const Json& model : models) {
    SCOPED_TRACE(model.dump());
    // The null normalizer is passed to reach the third parameter. The same definition is then
    // changed in three steps: no added token, an empty one, and a usable one.
    Json definition = tokenizer_definition(model, nullptr, {{"type", "Whitespace"}});
    EXPECT_THROWS_WITH(tokenizers::Tokenizer::FromBlobJSON(definition.dump()), std::runtime_error,
                       "the model's vocabulary is empty and no token is added, so no text can be encoded; expected at "
                       "least one token");
    // An added token that is empty is never cut out of a text.
    definition["added_tokens"] = Json::array({added_token("", true, false)});
    // An entry in "added_tokens" is not enough by itself: the check must ask for a token that can
    // be found in a text.
    EXPECT_THROW(tokenizers::Tokenizer::FromBlobJSON(definition.dump()), std::runtime_error);
    // The first added token of an empty vocabulary gets the id 0.
    definition["added_tokens"].push_back(added_token("[MASK]", true, false));
    // The empty token is still listed ahead of "[MASK]", and "[MASK]" must get 0 all the same. The
    // text consists of nothing but added tokens, so no word is left for the model, which could not
    // encode it.
    EXPECT_EQ(encode(definition, "[MASK][MASK]"), (std::vector<int>{0, 0}));
  }
}

// GoogleTest makes a new object of this class for each TEST_F, so the tests below do not share
// state through it.
class JsonTokenizerFileTest : public TempDirTest {};

// The directory is a case of its own: on some platforms opening one as a file succeeds and just
// the reading fails, so checking the opened stream alone would not catch it. Both cases must give
// the same message.
TEST_F(JsonTokenizerFileTest, AFileThatCannotBeReadIsAnErrorNamingIt) {
  for (const std::string& path : {file("missing.json"), dir().string()}) {
    EXPECT_THROWS_WITH(load_json_tokenizer(path), std::runtime_error, "Cannot open " + path);
  }
}

// The message joins the path with the reason that FromBlobJSON gives for the same model in
// refused_cases, so the loader must pass that reason on rather than replace it.
TEST_F(JsonTokenizerFileTest, AFileWithoutAUsableDefinitionIsAnErrorNamingTheFileAndTheReason) {
  const std::string path = file("unigram.json");
  write_file(path, R"({"model": {"type": "Unigram", "vocab": [["<unk>", 0.0]]}})");
  EXPECT_THROWS_WITH(load_json_tokenizer(path), std::runtime_error,
                     "Cannot make a tokenizer from " + path + ": unsupported model \"Unigram\"");
}

// Whitespace splits the text into "hi", "there" and "hi". "there" is not in the vocabulary and
// becomes 0, the id of "<unk>", although this model names no "unk_token": the test therefore also
// pins that default.
TEST_F(JsonTokenizerFileTest, AUsableFileGivesATokenizer) {
  const std::string path = file("words.json");
  write_file(path, tokenizer_definition({{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"hi", 1}}}}, nullptr,
                                        {{"type", "Whitespace"}})
                       .dump());
  EXPECT_EQ(load_json_tokenizer(path)->Encode("hi there hi"), (std::vector<int>{1, 0, 1}));
}

}  // namespace
}  // namespace vandel::testing
