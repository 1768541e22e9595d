#include <gtest/gtest.h>
#include <sys/stat.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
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
    auto data = testing::text_classes(8, 1);
    data->set("Tokenizer Type", "WordPiece");
    data->set("Tokenizer Path", vocabulary);
    data->set("Max Seq Length", "12");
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
  auto data = testing::tabular_classes(20, 5, 2, 3);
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
  testing::save_script_module(flat, "FlatBody", {}, "def forward(self, x):\n  return x.sum(1).sum(1)\n");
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

}  // namespace
}  // namespace vandel
