#include <gtest/gtest.h>
#include <sys/stat.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <tuple>

#include "Deadline.h"
#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "engine/Assembly.h"
#include "engine/Handles.h"

namespace vandel {
namespace {

using testing::HostSet;
using testing::HostTrainer;

VdTrainer& trainer_of(HostTrainer& host) { return *host.handle->object; }

bool same_tensor(const at::Tensor& a, const at::Tensor& b) {
  return a.unsafeGetTensorImpl() == b.unsafeGetTensorImpl();
}

bool listed(const std::vector<at::Tensor>& list, const at::Tensor& tensor) {
  return std::any_of(list.begin(), list.end(), [&](const at::Tensor& t) { return same_tensor(t, tensor); });
}

// Ids of the probe sentence's words, then "again" for the appended text.
const char* const kProbeVocabulary =
    "[CLS] 101\n[SEP] 102\ntorch 1\ndeep 2\nlearning 3\nis 4\nwonderful 5\nand 6\nfantastic 7\nagain 8\n";

// A body that keeps what reached it: ids and mask stacked in "seen"; its hidden states are the
// ids and the mask as two features per token.
void save_recording_body(const std::string& path) {
  torch::jit::Module module("RecordingBody");
  module.register_attribute("seen", c10::TensorType::get(), torch::zeros({0}));
  module.define(
      "def forward(self, ids, mask):\n"
      "  self.seen = torch.stack([ids, mask])\n"
      "  return (torch.stack([ids, mask], 2).float(),)\n");
  module.save(path);
}

// Hidden states of 5 features when the mask is given, 3 without it.
void save_optional_mask_body(const std::string& path) {
  torch::jit::Module module("MaskProbe");
  module.define(
      "def forward(self, ids, mask: Optional[Tensor] = None):\n"
      "  x = ids.unsqueeze(2).float()\n"
      "  if mask is None:\n"
      "    return (x.expand(-1, -1, 3),)\n"
      "  return (x.expand(-1, -1, 5),)\n");
  module.save(path);
}

class PretrainedBody : public testing::TempDirTest {
 protected:
  void SetUp() override {
    vocabulary = file("vocab.txt");
    testing::write_file(vocabulary, kProbeVocabulary);
    testing::begin_console_capture();
  }
  void TearDown() override { end_capture(); }
  std::string end_capture() {
    if (capturing) console = testing::end_console_capture();
    capturing = false;
    return console;
  }

  // Eight texts with two classes, built once: assembly reads the data set's columns and classes.
  std::unique_ptr<HostSet> text_data() {
    auto data = testing::word_piece_texts(8, 1, vocabulary, 12);
    EXPECT_EQ(data->build(2, true, 4), 0) << data->error();
    return data;
  }
  void text_trainer(HostTrainer& trainer, const std::string& body) {
    trainer.set("Do Image Model", "false");
    trainer.set("Do Text Model", "true");
    trainer.set("Pretrained Path", body);
    trainer.set("Tokenizer Type", "WordPiece");
    trainer.set("Tokenizer Path", vocabulary);
    trainer.set("Max Seq Length", "12");
    trainer.set("Tabular Model", "5");  // none: the body's width is what is measured
  }

  std::string vocabulary;
  std::string console;
  bool capturing = true;
};

TEST(MaskRule, TheLastSixteenCharactersOfTheBodyPathDecide) {
  struct Case {
    const char* path;
    bool no_mask;
  };
  for (const auto& c :
       {Case{"BertTiny_body.pt", true}, Case{"ertSmall_body.pt", true}, Case{"/models/BertTiny_body.pt", true},
        Case{"/models/myBertSmall_body.pt", true}, Case{"ertSmall_body.p", false}, Case{"Tiny_body.pt", false},
        Case{"", false}, Case{"/models/bertsmall_body.pt", false}, Case{"/models/BertTiny_body.pt.bak", false},
        Case{"/models/BertTiny_body.PT", false}})
    EXPECT_EQ(takes_no_mask(c.path), c.no_mask) << c.path;
}

TEST_F(PretrainedBody, TheTextBodyGetsTheProbeAndAddsItsWidth) {
  const auto body = file("recording.pt");
  save_recording_body(body);
  struct Case {
    const char* what;
    const char* append;
    const char* length;
    const char* cls;
    std::vector<int64_t> ids, mask;  // what reaches the body
    std::string printed_ids;         // every id of the encoded probe
  };
  const Case cases[] = {
      {"padded",
       " again",
       "12",
       "true",
       {101, 1, 2, 3, 4, 5, 6, 7, 8, 102, 0, 0},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
       "101 1 2 3 4 5 6 7 8 102 0 0 \n"},
      {"shorter than the probe", "", "4", "true", {101, 1, 2, 3}, {1, 1, 1, 1}, "101 1 2 3 4 5 6 7 102 \n"},
      {"without special tokens",
       "",
       "9",
       "false",
       {1, 2, 3, 4, 5, 6, 7, 0, 0},
       {1, 1, 1, 1, 1, 1, 1, 0, 0},
       "1 2 3 4 5 6 7 0 0 \n"},
  };
  end_capture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::begin_console_capture();
    auto data = text_data();
    HostTrainer trainer;
    text_trainer(trainer, body);
    trainer.set("Tokenizer Mask", "true");
    trainer.set("Tokenizer Append", c.append);
    trainer.set("Tokenizer CLS", c.cls);
    trainer.set("Max Seq Length", c.length);
    trainer.set("Input Size", "3");
    trainer.set("Layer Sizes", "2");  // the final layer takes the two features
    const int result = trainer.prepare(*data);
    const auto printed = testing::end_console_capture();
    ASSERT_EQ(result, 0) << trainer.error();
    auto& t = trainer_of(trainer);
    EXPECT_EQ(t.params.at("Input Size"), "5");  // 3 + the two features of a token
    ASSERT_NE(t.script_net, nullptr);
    const auto seen = t.script_net->attr("seen").toTensor();
    EXPECT_TRUE(torch::equal(seen, torch::stack({torch::tensor(c.ids), torch::tensor(c.mask)}).unsqueeze(1))) << seen;
    EXPECT_NE(printed.find("\nUsing pretrained model: " + body + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nUsing tokenizer: " + vocabulary + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n" + c.printed_ids), std::string::npos) << printed;
    EXPECT_NE(printed.find("out2\n"), std::string::npos) << printed;
    EXPECT_EQ(trainer.rows.at(0).at("name"), "Text Model");
  }
}

// Ids of the definition's own vocabulary, looked up by hand: torch 12723, deep 2784, learning 4083,
// is 2003, wonderful 6919, and 1998, fantastic 10392, "!" 999; no special tokens are added.
TEST_F(PretrainedBody, AJsonTokenizerEncodesTheProbeWithoutPaddingBeyondItsLength) {
  const auto body = file("recording.pt");
  save_recording_body(body);
  struct Case {
    const char* length;
    std::vector<int64_t> ids, mask;
    std::string printed_ids;
  };
  for (const auto& c :
       {Case{"10",
             {12723, 2784, 4083, 2003, 6919, 1998, 10392, 999, 0, 0},
             {1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
             "12723 2784 4083 2003 6919 1998 10392 999 0 0 \n"},
        Case{"5", {12723, 2784, 4083, 2003, 6919}, {1, 1, 1, 1, 1}, "12723 2784 4083 2003 6919 1998 10392 999 \n"}}) {
    SCOPED_TRACE(c.length);
    end_capture();
    testing::begin_console_capture();
    auto data = text_data();
    HostTrainer trainer;
    text_trainer(trainer, body);
    trainer.set("Tokenizer Type", "HF");
    trainer.set("Tokenizer Path", std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-tokenizer.json");
    trainer.set("Tokenizer Append", "!");
    trainer.set("Tokenizer Mask", "true");
    trainer.set("Max Seq Length", c.length);
    trainer.set("Layer Sizes", "2");
    const int result = trainer.prepare(*data);
    const auto printed = testing::end_console_capture();
    ASSERT_EQ(result, 0) << trainer.error();
    const auto seen = trainer_of(trainer).script_net->attr("seen").toTensor();
    EXPECT_TRUE(torch::equal(seen, torch::stack({torch::tensor(c.ids), torch::tensor(c.mask)}).unsqueeze(1))) << seen;
    EXPECT_NE(printed.find("\n" + c.printed_ids), std::string::npos) << printed;
    EXPECT_EQ(trainer_of(trainer).params.at("Input Size"), "2");
  }
}

TEST_F(PretrainedBody, TheMaskRuleDecidesWhetherTheBodyGetsTheMask) {
  struct Case {
    const char* file_name;
    const char* mask;
    const char* input_size;  // 5 with the mask, 3 without
    const char* mask_after;
  };
  for (const auto& c : {Case{"text_body.pt", "true", "5", "true"}, Case{"BertTiny_body.pt", "true", "3", "false"},
                        Case{"myBertSmall_body.pt", "true", "3", "false"},
                        Case{"bertsmall_body.pt", "true", "5", "true"}, Case{"text_body.pt", "True", "3", "True"},
                        Case{"text_body.pt", "1", "3", "1"}, Case{"BertTiny_body.pt", "false", "3", "false"}}) {
    SCOPED_TRACE(std::string(c.file_name) + " " + c.mask);
    const auto body = file(c.file_name);
    save_optional_mask_body(body);
    auto data = text_data();
    HostTrainer trainer;
    text_trainer(trainer, body);
    trainer.set("Tokenizer Mask", c.mask);
    trainer.set("Layer Sizes", c.input_size);  // the final layer takes the body's features
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    auto& t = trainer_of(trainer);
    EXPECT_EQ(t.params.at("Input Size"), c.input_size);
    EXPECT_EQ(t.params.at("Tokenizer Mask"), c.mask_after);
  }
}

TEST_F(PretrainedBody, TheTextBodyIsFrozenListedAndItsWidthFeedsTheTabularModel) {
  const auto body = file("embedding.pt");
  testing::save_script_module(body, "EmbeddingBody", {{"weight", torch::randn({128, 6})}},
                              "def forward(self, ids):\n"
                              "  return (torch.embedding(self.weight, ids),)\n");
  auto data = text_data();
  HostTrainer trainer;
  text_trainer(trainer, body);
  trainer.set("Tabular Model", "0");
  trainer.set("Layer Sizes", "4");
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  EXPECT_EQ(t.params.at("Input Size"), "6");
  ASSERT_NE(t.script_net, nullptr);
  const auto weight = t.script_net->attr("weight").toTensor();
  EXPECT_FALSE(weight.requires_grad());  // until the frozen epochs end
  EXPECT_TRUE(listed(t.train_params, weight));
  ASSERT_FALSE(t.tabular_net.is_empty());
  // The MLP takes the six features of a token: its first weight has six columns.
  const auto first = t.tabular_net.ptr()->parameters().front();
  EXPECT_EQ(first.size(-1), 6);
  EXPECT_EQ(trainer.rows.at(0).at("parms"), std::to_string(128 * 6));
}

TEST_F(PretrainedBody, ATextBodyReplacesATorchScriptImageBodyWithItsParametersAndHead) {
  // One file serves both steps, as both read "Pretrained Path": images give feature maps, ids a
  // tuple of hidden states.
  const auto body = file("both.pt");
  testing::save_script_module(body, "TwoWayBody",
                              {{"image_weight", torch::randn({4, 3})}, {"weight", torch::randn({128, 7})}},
                              "def forward(self, x) -> Union[Tensor, Tuple[Tensor]]:\n"
                              "  if x.dim() == 4:\n"
                              "    return torch.einsum('oc,bchw->bohw', self.image_weight, x)\n"
                              "  return (torch.embedding(self.weight, x),)\n");
  auto data = text_data();
  HostTrainer trainer;
  text_trainer(trainer, body);
  trainer.set("Do Image Model", "true");
  trainer.set("Image Model", "4");
  trainer.set("Input Size", "2");
  trainer.set("Layer Sizes", "7");  // the final layer takes the text body's seven features
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  EXPECT_EQ(t.params.at("Input Size"), "9");  // 2 + 7, not 2 + 4 + 7
  EXPECT_EQ(t.pool_head, nullptr);
  // The trainable list and the optimizer hold the text body and the final layer, nothing else.
  std::vector<at::Tensor> expected;
  for (const auto& p : t.script_net->parameters()) expected.push_back(p);
  for (const auto& p : (*t.out_linear)->parameters()) expected.push_back(p);
  ASSERT_EQ(t.train_params.size(), expected.size());
  for (const auto& p : expected) EXPECT_TRUE(listed(t.train_params, p));
  const auto& optimized = t.optimizer->param_groups().at(0).params();
  ASSERT_EQ(optimized.size(), expected.size());
  for (const auto& p : expected) EXPECT_TRUE(listed(optimized, p));
}

TEST_F(PretrainedBody, RefusalsLeaveTheirTextAndWhatWasStored) {
  testing::write_file(dir() / "empty.txt", "");
  const auto recording = file("recording.pt");
  save_recording_body(recording);
  const auto plain = file("plain.pt");
  testing::save_script_module(plain, "Plain", {}, "def forward(self, ids):\n  return ids.float()\n");
  const auto flat = file("flat.pt");
  testing::save_script_module(flat, "Flat", {}, "def forward(self, ids):\n  return (ids.float(),)\n");
  const auto count = file("count.pt");
  testing::save_script_module(count, "Count", {}, "def forward(self, ids):\n  return (ids.size(1),)\n");
  const std::string tuple_message =
      "Expected the text body to return a tuple whose first element is a batch x tokens x features tensor, got ";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"missing vocabulary", {{"Tokenizer Path", file("absent.txt")}}, "Could not load " + file("absent.txt")},
      {"empty vocabulary", {{"Tokenizer Path", file("empty.txt")}}, "Could not load " + file("empty.txt")},
      {"Max Seq Length 0", {{"Max Seq Length", "0"}}, "Max Seq Length: 0 given, expected 1 or more"},
      {"Max Seq Length without a number",
       {{"Max Seq Length", "long"}},
       "Trainer parameter Max Seq Length: \"long\" is not a whole number (stoi)."},
      {"a tensor instead of a tuple",
       {{"Pretrained Path", plain}, {"Tokenizer Mask", "false"}},
       tuple_message + "Tensor."},
      {"hidden states of two dimensions",
       {{"Pretrained Path", flat}, {"Tokenizer Mask", "false"}},
       tuple_message + "one of 2 dimensions."},
      {"a tuple of a number",
       {{"Pretrained Path", count}, {"Tokenizer Mask", "false"}},
       tuple_message + "a tuple of Int."},
      {"a body that wants the mask, without it",
       {{"Tokenizer Mask", "false"}},
       "forward() is missing value for argument 'mask'",
       true},
      {"the built-in image model in front",
       {{"Do Image Model", "true"}, {"Image Model", "0"}},
       "Do Text Model true needs Do Image Model false or a TorchScript image body (Image Model 4): the built-in image "
       "model would take every batch and leave the pretrained body unused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = text_data();
    HostTrainer trainer;
    text_trainer(trainer, recording);
    trainer.set("Tokenizer Mask", "true");
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    EXPECT_EQ(trainer.prepare(*data), 1);
    if (c.prefix)
      EXPECT_EQ(trainer.error().rfind(c.error, 0), 0u) << trainer.error();
    else
      EXPECT_EQ(trainer.error(), c.error);
  }

  // A body file or tokenizer definition that cannot be read: result 1, its path in the text.
  for (const auto& [key, value, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Pretrained Path", file("absent.pt"), "WordPiece"}, {"Tokenizer Path", file("absent.json"), "HF"}}) {
    SCOPED_TRACE(key);
    auto data = text_data();
    HostTrainer trainer;
    text_trainer(trainer, recording);
    trainer.set("Tokenizer Mask", "true");
    trainer.set("Tokenizer Type", type);
    trainer.set(key, value);
    EXPECT_EQ(trainer.prepare(*data), 1);
    EXPECT_NE(trainer.error().find(value), std::string::npos) << trainer.error();
  }

  // What was stored before the failure stays: the frozen body, its listing, the rewritten mask.
  const auto tiny = file("BertTiny_body.pt");
  testing::save_script_module(tiny, "Tiny", {{"weight", torch::randn({128, 2})}},
                              "def forward(self, ids):\n  return (torch.embedding(self.weight, ids),)\n");
  auto data = text_data();
  HostTrainer trainer;
  text_trainer(trainer, tiny);
  trainer.set("Tokenizer Mask", "true");
  trainer.set("Tokenizer Path", file("absent.txt"));
  EXPECT_EQ(trainer.prepare(*data), 1);
  auto& t = trainer_of(trainer);
  ASSERT_NE(t.script_net, nullptr);
  EXPECT_TRUE(listed(t.train_params, t.script_net->attr("weight").toTensor()));
  EXPECT_EQ(t.params.at("Tokenizer Mask"), "false");
  EXPECT_NE(end_capture().find("Could not load " + file("absent.txt") + "\n"), std::string::npos);
}

// A body file that cannot be read, the default of a path left unset included, is refused naming
// the setting and the file, where libtorch's text named only the file, with its stack; a FIFO is
// refused without being opened, so the call returns.
TEST_F(PretrainedBody, BodyFilesThatCannotBeReadAreRefusedNamingTheirSetting) {
  const std::string default_body = "D:/BERT/GPT2_body.pt";
  const auto fifo = file("body.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto not_a_body = file("notes.pt");
  testing::write_file(not_a_body, "not a TorchScript archive");
  const std::string folder = dir().string();
  const auto tabular_default = HostTrainer().handle->object->params.at("Pretrained Tabular Path");
  const std::string expected = "); expected the file of a TorchScript body.";
  struct Case {
    const char* what;
    const char* body;  // "image", "text" or "tabular"
    std::string path;  // empty: the setting's default
    std::string error;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"Image Model 4 without a Pretrained Path", "image", "",
       "Pretrained Path " + default_body + " cannot be read (No such file or directory" + expected},
      {"a folder", "image", folder,
       "Pretrained Path " + folder + " cannot be read (it is a folder, not a regular file" + expected},
      {"a FIFO", "image", fifo,
       "Pretrained Path " + fifo + " cannot be read (it is a FIFO, not a regular file" + expected},
      {"a file that is no TorchScript body", "image", not_a_body,
       "Pretrained Path " + not_a_body + " holds no TorchScript body: ", true},
      {"a text body without a Pretrained Path", "text", "",
       "Pretrained Path " + default_body + " cannot be read (No such file or directory" + expected},
      {"a tabular body without a Pretrained Tabular Path", "tabular", "",
       "Pretrained Tabular Path " + tabular_default + " cannot be read (No such file or directory" + expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kind = c.body;
    // text_data() builds its set itself.
    auto data = kind == "text" ? text_data() : testing::tabular_classes(10, 4, 2, 5);
    if (kind == "image") data = testing::image_classes(6, 2, 28, 5);
    if (kind != "text") {
      ASSERT_EQ(data->build(2, true), 0) << data->error();
    }
    HostTrainer trainer;
    if (kind == "text") text_trainer(trainer, c.path.empty() ? default_body : c.path);
    if (kind == "image") trainer.set("Image Model", "4");
    if (kind == "tabular") {
      trainer.set("Do Image Model", "false");
      trainer.set("Pretrained Tabular", "PointNet");
    }
    const std::string key = kind == "tabular" ? "Pretrained Tabular Path" : "Pretrained Path";
    if (!c.path.empty()) trainer.set(key, c.path);
    // A FIFO is refused without being opened, as fast as every other FIFO the engine meets; the
    // other cases load and assemble a body, which a sanitizer build makes slow.
    const auto limit = std::chrono::seconds(c.path == fifo ? 1 : 30);
    const int result = testing::within(limit, c.what, [&] { return trainer.prepare(*data); });
    EXPECT_EQ(result, 1);
    if (c.prefix)
      EXPECT_EQ(trainer.error().rfind(c.error, 0), 0u) << trainer.error();
    else
      EXPECT_EQ(trainer.error(), c.error);
    EXPECT_EQ(trainer.error().find("frame #"), std::string::npos) << trainer.error();
    EXPECT_EQ(trainer_of(trainer).script_net, nullptr);
  }
}

TEST_F(PretrainedBody, ATabularBodysOutputWidthIsTheInputSize) {
  const auto body = file("tabular.pt");
  testing::save_script_module(body, "TabularBody", {{"weight", torch::randn({300, 7})}},
                              "def forward(self, x):\n  return x.reshape(x.size(0), -1) @ self.weight\n");
  // Rows of 300 columns: three coordinate planes of 100 points.
  auto data = testing::tabular_classes(20, 300, 2, 3);
  ASSERT_EQ(data->build(2, true), 0);
  HostTrainer trainer;
  trainer.set("Do Image Model", "false");
  trainer.set("Pretrained Tabular", "PointNet");
  trainer.set("Pretrained Tabular Path", body);
  trainer.set("Input Size", "99");
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  EXPECT_EQ(t.params.at("Input Size"), "7");  // the body's width alone
  ASSERT_NE(t.script_net, nullptr);
  const auto weight = t.script_net->attr("weight").toTensor();
  EXPECT_FALSE(weight.requires_grad());
  EXPECT_TRUE(listed(t.train_params, weight));
  EXPECT_EQ(t.tabular_net.ptr()->parameters().front().size(-1), 7);
  EXPECT_EQ(trainer.rows.at(0).at("parms"), std::to_string(300 * 7));
}

TEST_F(PretrainedBody, TabularBodyRefusals) {
  const auto tuple = file("tuple.pt");
  testing::save_script_module(tuple, "TupleBody", {}, "def forward(self, x):\n  return (x, x)\n");
  const auto flat = file("flat.pt");
  testing::save_script_module(flat, "FlatBody", {}, "def forward(self, x):\n  return x.flatten()\n");
  struct Case {
    const char* what;
    std::string path;
    bool image_model;
    std::string error;
  };
  for (
      const auto& c :
      {Case{"a tuple", tuple, false, "Expected the pretrained tabular body to return a tensor, got Tuple."},
       Case{
           "one dimension", flat, false,
           "Expected the pretrained tabular body to return rows of values (two or more dimensions), got 1 dimensions."},
       Case{
           "the built-in image model in front", tuple, true,
           "Pretrained Tabular other than None needs Do Image Model false or a TorchScript image body (Image Model 4): "
           "the built-in image model would take every batch and leave the pretrained body unused."}}) {
    SCOPED_TRACE(c.what);
    auto data = testing::image_classes(6, 2, 28, 4);
    data->tabular.assign(6 * 3, 0.5f);
    data->record.tabular = &data->tabular;
    data->record.columns = 3;
    ASSERT_EQ(data->build(2, true), 0);
    HostTrainer trainer;
    trainer.set("Do Image Model", c.image_model ? "true" : "false");
    trainer.set("Pretrained Tabular", "Yes");
    trainer.set("Pretrained Tabular Path", c.path);
    EXPECT_EQ(trainer.prepare(*data), 1);
    EXPECT_EQ(trainer.error(), c.error);
  }
  // Behind a built-in image model on a set without tabular columns the body is not loaded at all.
  auto data = testing::image_classes(6, 2, 28, 4);
  ASSERT_EQ(data->build(2, true), 0);
  HostTrainer trainer;
  trainer.set("Pretrained Tabular", "Yes");
  trainer.set("Pretrained Tabular Path", file("absent.pt"));
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  EXPECT_EQ(trainer_of(trainer).script_net, nullptr);
}

struct Vectors {
  Vectors(size_t rows, size_t embed, size_t classes)
      : targets(rows, -7), embeddings(rows * embed, -7.0f), predictions(rows * classes, -7.0f) {}
  bool untouched() const {
    return std::all_of(targets.begin(), targets.end(), [](long v) { return v == -7; }) &&
           std::all_of(embeddings.begin(), embeddings.end(), [](float v) { return v == -7.0f; }) &&
           std::all_of(predictions.begin(), predictions.end(), [](float v) { return v == -7.0f; });
  }
  std::vector<long> targets;
  std::vector<float> embeddings;
  std::vector<unsigned char> unused;
  std::vector<float> predictions;
};

int train(HostTrainer& trainer, HostSet& train_set, HostSet* valid, HostSet& test, Vectors& out,
          testing::MessageLog& log) {
  return VdTrain(trainer.handle, train_set.handle, valid ? valid->handle : nullptr, test.handle, &out.targets,
                 &out.embeddings, &out.unused, &out.predictions, log.callback());
}

std::string row_refusal(const std::string& body, const std::string& got, int batch) {
  return "The body of " + body + " returned " + got + " for a batch of " + std::to_string(batch) +
         " samples, expected one row per sample.";
}

// 64 rows of 6 tabular values in batches of 16, 3 classes, through a pretrained tabular body (six
// columns of its input times the weight w of ones) and an MLP. Assembly probes the body with one
// row, which every body here answers with one row. Every pass reads row r of the body's result
// as sample r: a body of other rows is refused at the first batch of the pass, naming its setting
// and both counts, before anything of the batch is written; with the body mended the same
// trainer and sets predict every row.
class TabularBodyRows : public PretrainedBody {
 protected:
  void SetUp() override {
    PretrainedBody::SetUp();
    train_set = testing::tabular_classes(64, 6, 3, 61);
    valid = testing::tabular_classes(64, 6, 3, 62);
    test = testing::tabular_classes(64, 6, 3, 63);
    ASSERT_EQ(train_set->build(3, /*shuffle=*/true, 16), 0) << train_set->error();
    ASSERT_EQ(valid->build(3, false, 16), 0) << valid->error();
    ASSERT_EQ(test->build(3, false, 16), 0) << test->error();
  }

  // The trainer over the body whose forward returns `result` of y, the six columns times w; the
  // body reads the mode it is switched to as self.training.
  void prepare(HostTrainer& trainer, const std::string& result) {
    body = file("body.pt");
    torch::jit::Module module("TabularBody");
    module.register_attribute("training", c10::BoolType::get(), true);
    module.register_parameter("w", torch::ones({6}), /*is_buffer=*/false);
    module.define("def forward(self, x):\n  y = x.flatten(1)[:, 0:6] * self.w\n  return " + result + "\n");
    module.save(body);
    trainer.set("Do Image Model", "false");
    trainer.set("Pretrained Tabular", "Yes");
    trainer.set("Pretrained Tabular Path", body);
    trainer.set("Layer Sizes", "8");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
  }

  // The same trainer with a body of one row per sample predicts every row of the test set.
  void expect_mended(HostTrainer& trainer) {
    prepare(trainer, "y");
    std::vector<float> out(64 * 3, -7.0f);
    testing::MessageLog log;
    EXPECT_EQ(VdPredict(trainer.handle, test->handle, &out, false, log.callback()), 0) << trainer.error();
    EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](float v) { return v == -7.0f || !std::isfinite(v); }));
    EXPECT_EQ(log.messages.size(), 4u);
  }

  std::string body;
  std::unique_ptr<HostSet> train_set, valid, test;
};

TEST_F(TabularBodyRows, EveryPassRefusesABodyOfOtherRowsBeforeWritingItsBatch) {
  struct Case {
    const char* what;
    const char* result;
    const char* rows;  // what the body returns for a batch of 16
  };
  for (const auto& c :
       {Case{"one row per batch", "y[0:1]", "1 row"}, Case{"twice the rows", "torch.cat([y, y], 0)", "32 rows"}}) {
    SCOPED_TRACE(c.what);
    HostTrainer trainer;
    prepare(trainer, c.result);
    const auto error = row_refusal("Pretrained Tabular Path " + body, c.rows, 16);
    for (const bool embed : {false, true}) {
      std::vector<float> out(64 * (embed ? 8 : 3), -7.0f);
      testing::MessageLog log;
      EXPECT_EQ(VdPredict(trainer.handle, test->handle, &out, embed, log.callback()), 1);
      EXPECT_EQ(trainer.error(), error);
      EXPECT_TRUE(log.messages.empty());
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));
    }
    // The final pass without epochs, and the training step, which changes no parameter.
    for (const char* epochs : {"0", "1"}) {
      SCOPED_TRACE(std::string("Epochs ") + epochs);
      trainer.set("Epochs", epochs);
      std::vector<at::Tensor> before;
      for (const auto& p : trainer_of(trainer).train_params) before.push_back(p.detach().clone());
      Vectors out(64, 8, 3);
      testing::MessageLog log;
      EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
      EXPECT_EQ(trainer.error(), error);
      EXPECT_TRUE(log.messages.empty());
      EXPECT_TRUE(out.untouched());
      const auto& after = trainer_of(trainer).train_params;
      ASSERT_EQ(after.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(torch::equal(after[i], before[i])) << i;
    }
    expect_mended(trainer);
  }
}

// One sample is a batch of one: a body of one row per batch answers it rightly, one of twice the
// rows is refused.
TEST_F(TabularBodyRows, OneSampleIsABatchOfOne) {
  std::vector<float> in(test->tabular.begin(), test->tabular.begin() + 6);
  HostTrainer right;
  prepare(right, "y[0:1]");
  std::vector<float> one(3, -7.0f);
  ASSERT_EQ(VdPredict1(right.handle, &in, 6, &one), 0) << right.error();
  std::vector<float> all(64 * 3, -7.0f);
  HostTrainer reference;
  prepare(reference, "y");
  testing::MessageLog log;
  ASSERT_EQ(VdPredict(reference.handle, test->handle, &all, false, log.callback()), 0) << reference.error();
  HostTrainer twice;
  prepare(twice, "torch.cat([y, y], 0)");
  std::vector<float> refused(3, -7.0f);
  EXPECT_EQ(VdPredict1(twice.handle, &in, 6, &refused), 1);
  EXPECT_EQ(twice.error(), "The body of Pretrained Tabular Path " + body +
                               " returned 2 rows for a batch of 1 sample, expected one row per sample.");
  EXPECT_EQ(refused, std::vector<float>(3, -7.0f));
  EXPECT_EQ(VdPredict1(reference.handle, &in, 6, &one), 0) << reference.error();
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(one[k], all[k], 1e-5) << k;
}

// A body that returns one row per batch in evaluation mode only: the training batches go
// through, and the validation pass refuses its first batch; no final pass runs.
TEST_F(TabularBodyRows, TheValidationPassRefusesABodyOfOtherRows) {
  HostTrainer trainer;
  prepare(trainer, "y if self.training else y[0:1]");
  trainer.set("Epochs", "2");
  Vectors out(64, 8, 3);
  testing::MessageLog log;
  EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 1);
  EXPECT_EQ(trainer.error(), row_refusal("Pretrained Tabular Path " + body, "1 row", 16));
  ASSERT_EQ(log.messages.size(), 4u);
  for (const auto& message : log.messages) EXPECT_EQ(message.at(0), "Train");
  EXPECT_TRUE(out.untouched());
  expect_mended(trainer);
}

// A text body and a TorchScript image body whose result has one row per batch, through the
// final pass of a run without epochs: 12 samples in batches of 4. With the "HF" rule the text
// body's one row would be read for every text.
TEST_F(PretrainedBody, TextAndImageBodiesOfOneRowPerBatchAreRefused) {
  const auto text_body = file("one_text_row.pt");
  testing::save_script_module(text_body, "OneTextRow", {{"w", torch::ones({6})}},
                              "def forward(self, ids):\n"
                              "  return ((ids.float().unsqueeze(2) * self.w)[0:1],)\n");
  const auto image_body = file("one_image_row.pt");
  testing::save_script_module(image_body, "OneImageRow", {}, "def forward(self, x):\n  return x[0:1]\n");
  const auto text_set = [&](bool shuffle) {
    auto set = testing::word_piece_texts(12, shuffle ? 3 : 4, vocabulary, 12);
    EXPECT_EQ(set->build(2, shuffle, 4), 0) << set->error();
    return set;
  };
  const auto image_set = [](bool shuffle) {
    auto set = testing::image_classes(12, 2, 28, shuffle ? 5 : 6);
    EXPECT_EQ(set->build(2, shuffle, 4), 0) << set->error();
    return set;
  };
  struct Case {
    const char* what;
    bool text;
    const char* tokenizer;  // of the trainer
  };
  for (const auto& c : {Case{"text body, word pieces", true, "WordPiece"}, Case{"text body, HF", true, "HF"},
                        Case{"image body", false, ""}}) {
    SCOPED_TRACE(c.what);
    auto train_set = c.text ? text_set(true) : image_set(true);
    auto test = c.text ? text_set(false) : image_set(false);
    HostTrainer trainer;
    if (c.text) {
      text_trainer(trainer, text_body);
      trainer.set("Tokenizer Type", c.tokenizer);
      if (std::string(c.tokenizer) == "HF")
        trainer.set("Tokenizer Path",
                    std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-tokenizer.json");
      trainer.set("Tabular Model", "0");
    } else {
      trainer.set("Image Model", "4");
      trainer.set("Pretrained Path", image_body);
    }
    trainer.set("Layer Sizes", "4");
    trainer.set("Epochs", "0");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
    Vectors out(12, 4, 2);
    testing::MessageLog log;
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    EXPECT_EQ(trainer.error(), row_refusal("Pretrained Path " + (c.text ? text_body : image_body), "1 row", 4));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(out.untouched());
  }
}

// Texts of two classes through the word-piece tokenizer of the full vocabulary, rows of `length`
// tokens.
std::unique_ptr<HostSet> vocabulary_texts(const std::string& vocabulary, int length, unsigned seed) {
  auto set = testing::word_piece_texts(16, seed, vocabulary, length);
  EXPECT_EQ(set->build(2, seed % 2 == 1, 8), 0) << set->error();
  return set;
}

// The batches carry rows of the data set's own Max Seq Length, the probe one of the trainer's. A
// body that adds a position table of 8 rows took the probe of 8 and failed on every batch of rows
// of 64 ("The size of tensor a (64) must match the size of tensor b (8)"), and failed in the probe
// of 64 with libtorch's text for rows of 8; one that slices a table of 64 rows takes rows of 8 as
// well, but not rows of 100. What the body cannot take is refused naming both lengths; what it
// takes trains, and so does the refused trainer once both lengths are one its body takes.
TEST_F(PretrainedBody, TextBodiesThatFailOnTheDataSetsOrTheTrainersMaxSeqLengthAreRefused) {
  const auto vocabulary = testing::write_id_vocabulary(
      std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt", file("bert-ids.txt"));
  const auto fixed = file("eight_positions.pt");
  testing::save_script_module(fixed, "EightPositions",
                              {{"weight", 0.1 * torch::randn({30522, 4})}, {"position", torch::randn({1, 8, 4})}},
                              "def forward(self, ids):\n"
                              "  return (torch.embedding(self.weight, ids) + self.position,)\n");
  const auto sliced = file("sixty_four_positions.pt");
  testing::save_script_module(sliced, "SixtyFourPositions",
                              {{"weight", 0.1 * torch::randn({30522, 4})}, {"position", torch::randn({1, 64, 4})}},
                              "def forward(self, ids):\n"
                              "  return (torch.embedding(self.weight, ids) + self.position[:, :ids.size(1)],)\n");
  const std::string expected =
      "; expected the same Max Seq Length on the trainer and the data set, one the body takes.";
  const auto mismatch = [](int a, int b) {
    return "RuntimeError: The size of tensor a (" + std::to_string(a) + ") must match the size of tensor b (" +
           std::to_string(b) + ") at non-singleton dimension 1";
  };
  struct Case {
    const char* label;
    std::string body;
    int rows;                     // the data set's Max Seq Length
    int probed;                   // the trainer's
    std::string error;            // empty: accepted
    int taken_rows, taken_probe;  // lengths the body takes
  };
  const Case cases[] = {
      {"8 positions, rows of 64", fixed, 64, 8,
       "The data set's Max Seq Length 64 does not fit the text body probed with the trainer's Max Seq Length 8: on "
       "rows of 64 tokens it fails: " +
           mismatch(64, 8) + expected,
       8, 8},
      {"8 positions, a probe of 64", fixed, 8, 64,
       "The trainer's Max Seq Length 64 does not fit the text body, which takes the data set's 8: on rows of 64 "
       "tokens it fails: " +
           mismatch(64, 8) + expected,
       8, 8},
      {"a table of 64 positions, rows of 8", sliced, 8, 64, "", 8, 64},
      {"a table of 64 positions, rows of 100", sliced, 100, 64,
       "The data set's Max Seq Length 100 does not fit the text body probed with the trainer's Max Seq Length 64: on "
       "rows of 100 tokens it fails: " +
           mismatch(100, 64) + expected,
       64, 64},
  };
  end_capture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::begin_console_capture();
    auto train = vocabulary_texts(vocabulary, c.rows, 41);
    auto test = vocabulary_texts(vocabulary, c.rows, 42);
    HostTrainer trainer;
    text_trainer(trainer, c.body);
    trainer.set("Tokenizer Path", vocabulary);
    trainer.set("Max Seq Length", std::to_string(c.probed));
    trainer.set("Layer Sizes", "4");
    if (!c.error.empty()) {
      EXPECT_EQ(trainer.prepare(*train), 1);
      EXPECT_EQ(trainer.error(), c.error);
      EXPECT_EQ(trainer_of(trainer).optimizer, nullptr);
      train = vocabulary_texts(vocabulary, c.taken_rows, 41);
      test = vocabulary_texts(vocabulary, c.taken_rows, 42);
      trainer.set("Max Seq Length", std::to_string(c.taken_probe));
    }
    testing::expect_prepares_and_trains(trainer, *train, *test);
    testing::end_console_capture();
  }
}

// A pretrained tabular body is probed with one row as the batches hand it over: the data set's
// own columns, as three coordinate planes for "PointNet". A body made for rows of 300 values took
// the probe of 3 x 100 and failed in the first batch of 6 columns ("running_mean should contain 6
// elements not 300"): it is refused naming the columns. So are columns that make no three planes,
// and a set of texts, whose rows go to a text body as token ids. A body that takes the rows
// trains.
TEST_F(PretrainedBody, ATabularBodyIsProbedWithTheDataSetsOwnRows) {
  const auto normed = file("norm300.pt");
  testing::save_script_module(normed, "Norm300",
                              {{"weight", torch::ones({300})},
                               {"bias", torch::zeros({300})},
                               {"mean", torch::zeros({300})},
                               {"var", torch::ones({300})}},
                              "def forward(self, x):\n"
                              "  return torch.batch_norm(x.flatten(1), self.weight, self.bias, self.mean, self.var, "
                              "False, 0.1, 1e-05, False)\n");
  const auto summary = file("summary.pt");
  testing::save_script_module(summary, "Summary", {{"scale", torch::ones({2})}},
                              "def forward(self, x):\n"
                              "  x = x.flatten(1)\n"
                              "  return torch.stack([x.mean(1), x.std(1)], 1) * self.scale\n");
  const auto columns = [](size_t n) { return [n](unsigned seed) { return testing::tabular_classes(16, n, 2, seed); }; };
  const auto texts = [this](unsigned seed) { return testing::word_piece_texts(16, seed, vocabulary, 12); };
  const auto text_body = file("embedding.pt");
  testing::save_script_module(text_body, "EmbeddingBody", {{"weight", torch::randn({128, 4})}},
                              "def forward(self, ids):\n  return (torch.embedding(self.weight, ids),)\n");
  using Settings = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* label;
    std::function<std::unique_ptr<HostSet>(unsigned)> data;
    std::string kind;
    std::string body;
    std::string error;  // empty: accepted
    Settings fix;
  };
  const Case cases[] = {
      {"a body for 300 values on 6 columns",
       columns(6),
       "Yes",
       normed,
       "The pretrained tabular body of Pretrained Tabular Path " + normed +
           " cannot take a row of the data set's 6 tabular columns: RuntimeError: running_mean should contain 6 "
           "elements not 300",
       {{"Pretrained Tabular Path", summary}}},
      {"PointNet over 300 columns", columns(300), "PointNet", normed, "", {}},
      {"PointNet over 7 columns",
       columns(7),
       "PointNet",
       summary,
       "Pretrained Tabular PointNet reads each row as 3 coordinate planes, but the data set's 7 tabular columns do "
       "not divide into 3.",
       {{"Pretrained Tabular", "Yes"}}},
      {"a set of texts",
       texts,
       "Yes",
       summary,
       "Pretrained Tabular Yes takes the data set's rows of values, but its rows are texts, which the batches hand "
       "to a text body as token ids; expected Pretrained Tabular None.",
       {{"Pretrained Tabular", "None"},
        {"Do Text Model", "true"},
        {"Pretrained Path", text_body},
        {"Tokenizer Type", "WordPiece"},
        {"Tokenizer Path", vocabulary},
        {"Max Seq Length", "12"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto train = c.data(51);
    auto test = c.data(52);
    ASSERT_EQ(train->build(2, true, 8), 0) << train->error();
    ASSERT_EQ(test->build(2, false), 0) << test->error();
    HostTrainer trainer;
    trainer.set("Do Image Model", "false");
    trainer.set("Pretrained Tabular", c.kind);
    trainer.set("Pretrained Tabular Path", c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(trainer.prepare(*train), 1);
      EXPECT_EQ(trainer.error(), c.error);
      EXPECT_EQ(trainer_of(trainer).optimizer, nullptr);
    }
    for (const auto& [key, value] : c.fix) trainer.set(key, value);
    testing::expect_prepares_and_trains(trainer, *train, *test);
  }
}

}  // namespace
}  // namespace vandel
