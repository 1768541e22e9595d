/*
 * Checks how TextRowEncoder turns one text into a row of ids and a mask, and which settings it
 * refuses. Each test builds a parameter map, passes it through data_params to the encoder's
 * constructor and then calls encode. The tokenizer is loaded in the constructor, so refusals are
 * expected there, before a text is given. The last test covers first_entries, which takes the
 * front of a list as a tensor.
 */
#include "data/TextRowEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Expect.h"
#include "TempDir.h"

namespace {

using Ids = std::vector<long long>;
using vandel::TextRow;
using vandel::TextRowEncoder;
using vandel::testing::TempDirTest;
using vandel::testing::write_file;

std::string definition(const std::string& name) { return std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/" + name; }

// Offers a small word-piece vocabulary on disk and a complete parameter map, which the tests vary
// one setting at a time.
class TextRowEncoding : public TempDirTest {
 protected:
  void SetUp() override {
    vocabulary = file("vocab.txt");
    write_file(vocabulary, "[CLS] 101\n[SEP] 102\nhello 7\nworld 8\n");
  }
  VdParamMap params(const std::string& type, const std::string& path, const std::string& length,
                    const std::string& cls = "true") const {
    // The appended text is set for each of these rows, yet encode does not add it: "Hello world"
    // gives 15496 and 995 but no 757. The encoder only hands it out through appended(), leading
    // blank included.
    return {{"Tokenizer Type", type},
            {"Tokenizer Path", path},
            {"Tokenizer CLS", cls},
            {"Tokenizer Append", " again"},
            {"Max Seq Length", length}};
  }
  std::string vocabulary;
};

// cls is the text of the "Tokenizer CLS" setting. "true" brings the special tokens, while "True"
// does not.
struct RowCase {
  std::string what;
  std::string type, cls, length, text;
  bool json_definition;
  Ids ids, mask;
};

// Word-piece ids are the vocabulary's lines; JSON ids are entries of the GPT-2 definition's own
// vocabulary, looked up by hand: "Hello" 15496, "Ġworld" 995, "Ġagain" 757. Rows are padded with 0
// to the length and keep every token of a longer text.
TEST_F(TextRowEncoding, RowsArePaddedToTheLengthAndKeepEveryTokenBeyondIt) {
  // The length is a minimum for the row, not a limit: "hello world" with its special tokens has
  // four ids and keeps them at length 3, while at 8 it gets four zeros. The type is compared by
  // case, so "HF" selects the JSON definition and "hf" does not. The mask is 1 for an unknown word
  // even though its id is 0.
  const RowCase cases[] = {
      {"word pieces with their special tokens", "WordPiece", "true", "8", "hello world", false,
       Ids{101, 7, 8, 102, 0, 0, 0, 0}, Ids{1, 1, 1, 1, 0, 0, 0, 0}},
      {"word pieces beyond the length", "WordPiece", "true", "3", "hello world", false, Ids{101, 7, 8, 102},
       Ids{1, 1, 1, 1}},
      {"word pieces without special tokens", "WordPiece", "True", "4", "hello world", false, Ids{7, 8, 0, 0},
       Ids{1, 1, 0, 0}},
      // Taken as given: "Hello" is no entry, and the vocabulary has no "[UNK]", whose id is 0 then.
      {"word pieces of a capital", "WordPiece", "true", "5", "Hello world", false, Ids{101, 0, 8, 102, 0},
       Ids{1, 1, 1, 1, 0}},
      {"hf in lower case is the word-piece tokenizer", "hf", "true", "4", "world", false, Ids{101, 8, 102, 0},
       Ids{1, 1, 1, 0}},
      {"a JSON definition", "HF", "true", "4", "Hello world", true, Ids{15496, 995, 0, 0}, Ids{1, 1, 0, 0}},
      {"a JSON definition beyond the length", "HF", "true", "2", "Hello world again", true, Ids{15496, 995, 757},
       Ids{1, 1, 1}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.json_definition ? definition("gpt2-tokenizer.json") : vocabulary;
    // A new encoder for each case, since type, path and length are taken when it is made.
    TextRowEncoder encoder(vandel::data_params(params(c.type, path, c.length, c.cls)));
    EXPECT_EQ(encoder.json(), c.json_definition);
    EXPECT_EQ(encoder.length(), std::stoi(c.length));
    EXPECT_EQ(encoder.appended(), " again");
    const TextRow row = encoder.encode(c.text);
    EXPECT_EQ(row.ids, c.ids);
    EXPECT_EQ(row.mask, c.mask);
  }
}

// A store without the tokenizer's own keys reads them as empty texts: the word-piece tokenizer,
// no special tokens, nothing appended.
TEST_F(TextRowEncoding, AbsentKeysReadAsEmptyTexts) {
  // The vocabulary does hold [CLS] and [SEP], so their absence from the ids shows that the missing
  // key switched them off.
  const VdParamMap store{{"Tokenizer Path", vocabulary}, {"Max Seq Length", "3"}};
  TextRowEncoder encoder(vandel::data_params(store));
  EXPECT_FALSE(encoder.json());
  EXPECT_EQ(encoder.appended(), "");
  EXPECT_EQ(encoder.encode("world hello").ids, (Ids{8, 7, 0}));
}

// change edits a copy of settings that work, so the refusal comes from that edit alone. message is
// the start of the expected text.
struct RefusalCase {
  std::string what;
  std::function<void(VdParamMap&)> change;
  std::string message;
};

// The tokenizer is loaded before the length is read: a missing file is named first.
TEST_F(TextRowEncoding, RefusesATokenizerThatCannotBeLoadedAndALengthBelowOne) {
  const std::string missing = file("missing.json");
  const RefusalCase cases[] = {
      {"a missing vocabulary", [&](VdParamMap& p) { p["Tokenizer Path"] = missing; }, "Could not load " + missing},
      {"a missing definition",
       [&](VdParamMap& p) {
         p["Tokenizer Type"] = "HF";
         p["Tokenizer Path"] = missing;
       },
       "Cannot open " + missing},
      {"a definition that is no JSON",
       [&](VdParamMap& p) {
         p["Tokenizer Type"] = "HF";
         // The file exists and can be read, but its first line, "[CLS] 101", is not JSON.
         p["Tokenizer Path"] = vocabulary;
       },
       "Cannot make a tokenizer from " + vocabulary + ": "},
      {"Max Seq Length 0", [](VdParamMap& p) { p["Max Seq Length"] = "0"; },
       "Max Seq Length: 0 given, expected 1 or more"},
      {"a missing vocabulary and Max Seq Length 0",
       [&](VdParamMap& p) {
         // Both settings are bad here, which pins the order: the message has to name the file, not
         // the length.
         p["Tokenizer Path"] = missing;
         p["Max Seq Length"] = "0";
       },
       "Could not load " + missing},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    VdParamMap p = params("WordPiece", vocabulary, "4");
    c.change(p);
    EXPECT_THROWS_WITH(TextRowEncoder{vandel::data_params(p)}, std::exception, ::testing::StartsWith(c.message));
  }
}

// Changing the vector afterwards must leave the tensor at 5. A tensor that merely viewed the
// vector's memory would show 9, and would dangle once the vector is gone.
TEST(FirstEntries, TakesTheFirstEntriesIntoATensorOfItsOwn) {
  std::vector<long long> values = {5, 6, 7};
  const auto tensor = vandel::first_entries(values, 2);
  EXPECT_EQ(tensor.scalar_type(), torch::kInt64);
  EXPECT_TRUE(torch::equal(tensor, torch::tensor({int64_t{5}, int64_t{6}})));
  values[0] = 9;
  EXPECT_EQ(tensor[0].item<int64_t>(), 5);
}

}  // namespace
