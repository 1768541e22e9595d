#include "data/JsonTokenizer.h"

#include <gtest/gtest.h>

#include "TempDir.h"
#include "data/DataAugDataset.h"
#include "engine/VdData.h"

namespace {

using vandel::testing::TempDirTest;
using vandel::testing::write_file;

class JsonTokenizer : public TempDirTest {
 protected:
  // A data set over `texts` made with the JSON tokenizer of `definition`.
  DataAugDataset build(std::vector<std::string>& texts, const std::string& definition) {
    VdDataStruct record;
    record.texts = &texts;
    params["Tokenizer Type"] = "HF";
    params["Tokenizer Path"] = definition;
    return DataAugDataset(&record, params, rng, [](std::vector<std::string>) { return 0; });
  }
  VdParamMap params = VdData().params;
  SharedRng rng;
};

at::Tensor row_of(std::vector<int64_t> ids, std::vector<int64_t> mask) {
  return torch::stack({torch::tensor(ids, torch::kLong), torch::tensor(mask, torch::kLong)}, 1);
}

std::string definition(const std::string& name) { return std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/" + name; }

// Expected ids are entries of the definitions' own vocabularies, looked up by hand: GPT-2 "Hello"
// 15496, "Ġworld" 995, "hello" 31373, "!" 0, "Ġagain" 757; BERT "hello" 7592, "world" 2088.
TEST_F(JsonTokenizer, EncodesWithTheDefinitionsVocabulary) {
  const auto gpt2 = vandel::open_json_tokenizer(definition("gpt2-tokenizer.json"));
  EXPECT_EQ(gpt2("Hello world"), (std::vector<int>{15496, 995}));
  const auto bert = vandel::open_json_tokenizer(definition("bert-base-uncased-tokenizer.json"));
  EXPECT_EQ(bert("Hello World"), (std::vector<int>{7592, 2088}));  // no [CLS] or [SEP]
}

TEST_F(JsonTokenizer, RowsCarryTheAppendedTextAreCutAndPadded) {
  params["Max Seq Length"] = "3";
  params["Tokenizer Append"] = "!";
  params["Tokenizer CLS"] = "true";  // not read for JSON definitions
  std::vector<std::string> texts = {"Hello world", "hello", "Hello world again"};
  const auto set = build(texts, definition("gpt2-tokenizer.json"));
  ASSERT_EQ(set.tokens.size(), 3u);
  // "!" has the id 0, like the padding: only the mask tells them apart.
  EXPECT_TRUE(torch::equal(set.tokens[0], row_of({15496, 995, 0}, {1, 1, 1}))) << set.tokens[0];
  EXPECT_TRUE(torch::equal(set.tokens[1], row_of({31373, 0, 0}, {1, 1, 0}))) << set.tokens[1];  // not lower-cased
  EXPECT_TRUE(torch::equal(set.tokens[2], row_of({15496, 995, 757}, {1, 1, 1}))) << set.tokens[2];
}

TEST_F(JsonTokenizer, ADefinitionThatCannotBeUsedFailsNamingTheFileAndTheReason) {
  write_file(dir() / "not-json.json", "{ this is not json");
  const auto missing = file("missing.json");
  const auto broken = file("not-json.json");
  struct Case {
    std::string path;
    std::string message_start;
  };
  for (const auto& c : {Case{missing, "Cannot open " + missing}, Case{dir().string(), "Cannot open " + dir().string()},
                        Case{broken, "Cannot make a tokenizer from " + broken + ": "}}) {
    SCOPED_TRACE(c.path);
    try {
      vandel::open_json_tokenizer(c.path);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
    std::vector<std::string> texts = {"hello"};
    try {
      build(texts, c.path);
      ADD_FAILURE() << "the data set build must fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

}  // namespace
