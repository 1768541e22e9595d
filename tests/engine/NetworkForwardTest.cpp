#include "engine/NetworkForward.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <functional>
#include <string>

#include "Expect.h"

namespace vandel {
namespace {

// A text body whose hidden state of token t is {id of t, t}: the embedding says which position
// was taken. With the mask it adds the mask as a third feature.
std::shared_ptr<torch::jit::Module> position_body() {
  auto module = std::make_shared<torch::jit::Module>("PositionBody");
  module->define(
      "def forward(self, ids, mask: Optional[Tensor] = None):\n"
      "  positions = torch.arange(ids.size(1)).unsqueeze(0).expand(ids.size(0), -1)\n"
      "  features = [ids.float(), positions.float()]\n"
      "  if mask is not None:\n"
      "    features.append(mask.float())\n"
      "  return (torch.stack(features, 2), 0)\n");
  return module;
}

// B x L x 2 token planes from rows of ids; the mask marks the non-zero ids.
at::Tensor token_batch(const std::vector<std::vector<int64_t>>& rows) {
  std::vector<at::Tensor> made;
  for (const auto& row : rows) {
    const auto ids = torch::tensor(row, torch::kLong);
    made.push_back(torch::stack({ids, (ids != 0).to(torch::kLong)}, 1));
  }
  return torch::stack(made);
}

at::Tensor floats(std::vector<std::vector<float>> rows) {
  std::vector<at::Tensor> made;
  for (const auto& row : rows) made.push_back(torch::tensor(row, torch::kFloat));
  return torch::stack(made);
}

class TextForward : public ::testing::Test {
 protected:
  void SetUp() override { trainer.script_net = position_body(); }
  VdTrainer trainer;
  ForwardSettings settings;
  const at::Tensor batch = token_batch({{5, 6, 7, 0}, {9, 0, 0, 0}, {0, 0, 0, 0}});
};

TEST_F(TextForward, TheTokenOfTheEmbeddingFollowsTheTokenizerType) {
  // "HF": the last token before the padding (3, 1 and 0 ids: positions 2, 0 and -1, the last).
  settings.hf_tokenizer = true;
  auto e = forward_network(trainer, settings, batch, at::Tensor(), true).embedding;
  EXPECT_TRUE(torch::equal(e, floats({{7, 2}, {9, 0}, {0, 3}}))) << e;
  // Word-piece tokens: the first position, the class token, whatever the padding.
  settings.hf_tokenizer = false;
  e = forward_network(trainer, settings, batch, at::Tensor(), true).embedding;
  EXPECT_TRUE(torch::equal(e, floats({{5, 0}, {9, 0}, {0, 0}}))) << e;
}

TEST_F(TextForward, TheMaskIsAnInputOnlyWhenAsked) {
  settings.text_mask = true;
  const auto e = forward_network(trainer, settings, batch, at::Tensor(), true).embedding;
  EXPECT_TRUE(torch::equal(e, floats({{7, 2, 1}, {9, 0, 1}, {0, 3, 0}}))) << e;
  settings.text_mask = false;
  EXPECT_EQ(forward_network(trainer, settings, batch, at::Tensor(), true).embedding.size(1), 2);
}

TEST_F(TextForward, WithATabularModelTheEmbeddingIsJoinedWithTheTabularPart) {
  trainer.tabular_net = torch::nn::AnyModule(torch::nn::Identity());
  trainer.out_linear = std::make_shared<torch::nn::Linear>(torch::nn::LinearOptions(4, 1).bias(false));
  {
    torch::NoGradGuard no_grad;
    (*trainer.out_linear)->weight.copy_(torch::tensor({{1.0f, 10.0f, 100.0f, 1000.0f}}));
  }
  const auto tab = floats({{1, 2}, {3, 4}, {5, 6}});
  const auto net = forward_network(trainer, settings, batch, tab, true);
  EXPECT_TRUE(torch::equal(net.embedding, floats({{7, 2, 1, 2}, {9, 0, 3, 4}, {0, 3, 5, 6}}))) << net.embedding;
  EXPECT_TRUE(torch::allclose(net.output, floats({{2127}, {4309}, {6530}}))) << net.output;
}

TEST_F(TextForward, RefusesResultsThatAreNotHiddenStates) {
  struct Case {
    const char* what;
    const char* body;
    std::string message_end;
  };
  const std::string start =
      "Expected the text body to return a tuple whose first element is a batch x tokens x features tensor, got ";
  const Case cases[] = {
      {"a tensor", "def forward(self, ids):\n  return ids.float()\n", "Tensor."},
      {"an empty tuple", "def forward(self, ids):\n  return ()\n", "an empty tuple."},
      {"a tuple of a list", "def forward(self, ids):\n  return ([ids],)\n", "a tuple of GenericList."},
      {"two dimensions", "def forward(self, ids):\n  return (ids.float(),)\n", "one of 2 dimensions."},
      {"four dimensions", "def forward(self, ids):\n  return (ids.float().unsqueeze(2).unsqueeze(3),)\n",
       "one of 4 dimensions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto module = std::make_shared<torch::jit::Module>("Wrong");
    module->define(c.body);
    trainer.script_net = module;
    EXPECT_THROWS_WITH(forward_network(trainer, settings, batch, at::Tensor(), true), std::runtime_error,
                       start + c.message_end);
  }
}

TEST_F(TextForward, ALastTokenBeyondTheBodysTokensFailsRatherThanWrapsAround) {
  auto module = std::make_shared<torch::jit::Module>("Short");
  module->define("def forward(self, ids):\n  return (ids[:, :2].float().unsqueeze(2),)\n");
  trainer.script_net = module;
  settings.hf_tokenizer = true;
  // Row 0 has three ids: its last token, position 2, is beyond the body's two positions.
  EXPECT_THROW(forward_network(trainer, settings, batch, at::Tensor(), true), c10::Error);
}

// A built-in image body with one weight of the given shape and memory format; it keeps the batch
// it was handed and returns it flattened.
struct LayoutProbeImpl : torch::nn::Module {
  LayoutProbeImpl(at::IntArrayRef shape, torch::MemoryFormat format) {
    weight = register_parameter("weight", torch::randn(shape).contiguous(format));
  }
  at::Tensor forward(at::Tensor x) {
    seen = x;
    return x.flatten(1);
  }
  at::Tensor weight;
  at::Tensor seen;
};

class ImageForward : public ::testing::Test {
 protected:
  std::shared_ptr<LayoutProbeImpl> install(at::IntArrayRef shape, torch::MemoryFormat format) {
    auto probe = std::make_shared<LayoutProbeImpl>(shape, format);
    trainer.image_net = torch::nn::AnyModule(probe);
    return probe;
  }
  VdTrainer trainer;
  ForwardSettings settings;
  const at::Tensor images = torch::randn({2, 3, 5, 5});
};

TEST_F(ImageForward, ABodyStoredChannelsLastGetsItsBatchChannelsLast) {
  const auto probe = install({4, 3, 3, 3}, torch::MemoryFormat::ChannelsLast);
  const auto e = forward_network(trainer, settings, images, at::Tensor(), false).embedding;
  EXPECT_TRUE(probe->seen.is_contiguous(torch::MemoryFormat::ChannelsLast));
  EXPECT_FALSE(probe->seen.is_contiguous());
  EXPECT_TRUE(torch::equal(probe->seen, images));
  EXPECT_TRUE(torch::equal(e, images.flatten(1)));
}

TEST_F(ImageForward, OtherBodiesAndOtherBatchesGetTheBatchAsItIs) {
  struct Case {
    const char* what;
    std::vector<int64_t> weight;
    torch::MemoryFormat format;
    at::Tensor data;
  };
  const Case cases[] = {
      {"contiguous weights", {4, 3, 3, 3}, torch::MemoryFormat::Contiguous, images},
      // 1 x 1 and depthwise kernels are laid out alike in both formats.
      {"1 x 1 weights", {4, 3, 1, 1}, torch::MemoryFormat::ChannelsLast, images},
      {"depthwise weights", {3, 1, 3, 3}, torch::MemoryFormat::ChannelsLast, images},
      {"rows of values", {4, 3, 3, 3}, torch::MemoryFormat::ChannelsLast, torch::randn({2, 6})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto probe = install(c.weight, c.format);
    forward_network(trainer, settings, c.data, at::Tensor(), false);
    EXPECT_TRUE(probe->seen.is_same(c.data));
  }
}

// The body returns the strides of its batch, one row per sample.
TEST_F(ImageForward, AScriptBodyGetsTheBatchAsItIs) {
  auto module = std::make_shared<torch::jit::Module>("Strides");
  module->define(
      "def forward(self, x):\n  return torch.tensor(x.stride()).float().unsqueeze(0).expand(x.size(0), -1)\n");
  trainer.script_net = module;
  const auto e = forward_network(trainer, settings, images, at::Tensor(), false).embedding;
  EXPECT_TRUE(torch::equal(e, torch::tensor({{75.0f, 25.0f, 5.0f, 1.0f}, {75.0f, 25.0f, 5.0f, 1.0f}})));
}

// A built-in image body that returns the first row of its batch alone.
struct FirstRowImpl : torch::nn::Module {
  at::Tensor forward(at::Tensor x) { return x.slice(0, 0, 1).flatten(1); }
};

std::shared_ptr<torch::jit::Module> script_body(const std::string& forward) {
  auto module = std::make_shared<torch::jit::Module>("Body");
  module->define(forward);
  return module;
}

// Every later stage reads row r of the body's result as sample r: a result of other rows is
// refused in every branch that runs a body, naming the setting that chose the body (with its
// value, here the defaults) and both counts. A text body's hidden states of one row would
// otherwise be read for every text with the "HF" position rule.
TEST(BodyRows, AResultOfOtherRowsThanTheBatchIsRefusedNamingTheBodysSetting) {
  const std::string one_text_row = "def forward(self, ids):\n  return (ids.float().unsqueeze(2)[0:1],)\n";
  struct Case {
    const char* what;
    std::function<void(VdTrainer&, ForwardSettings&)> make;
    at::Tensor data;
    bool text;
    std::string error;
  };
  const auto end = [](const std::string& got, const std::string& batch) {
    return " returned " + got + " for a batch of " + batch + ", expected one row per sample.";
  };
  const std::string image_path = "The body of Pretrained Path D:/BERT/GPT2_body.pt";
  const std::string tabular_path = "The body of Pretrained Tabular Path D:/Tabular/tabular_body.pt";
  const Case cases[] = {
      {"a built-in image body",
       [](VdTrainer& t, ForwardSettings&) {
         t.image_model = 1;
         t.image_net = torch::nn::AnyModule(std::make_shared<FirstRowImpl>());
       },
       torch::randn({3, 3, 4, 4}), false, "The body of Image Model 1" + end("1 row", "3 samples")},
      {"a TorchScript image body of twice the rows",
       [](VdTrainer& t, ForwardSettings&) {
         t.script_net = script_body("def forward(self, x):\n  return torch.cat([x, x], 0)\n");
       },
       torch::randn({3, 3, 4, 4}), false, image_path + end("6 rows", "3 samples")},
      {"a tabular body",
       [](VdTrainer& t, ForwardSettings&) {
         t.params["Pretrained Tabular"] = "Yes";
         t.script_net = script_body("def forward(self, x):\n  return x[0:1]\n");
       },
       torch::randn({3, 6}), false, tabular_path + end("1 row", "3 samples")},
      {"a PointNet body of one value",
       [](VdTrainer& t, ForwardSettings& s) {
         t.params["Pretrained Tabular"] = "PointNet";
         s.pointnet = true;
         t.script_net = script_body("def forward(self, x):\n  return x.sum()\n");
       },
       torch::randn({2, 6}), false, tabular_path + end("a single value", "2 samples")},
      {"two rows for one sample",
       [](VdTrainer& t, ForwardSettings&) {
         t.params["Pretrained Tabular"] = "Yes";
         t.script_net = script_body("def forward(self, x):\n  return torch.cat([x, x], 0)\n");
       },
       torch::randn({1, 6}), false, tabular_path + end("2 rows", "1 sample")},
      {"a text body, HF", [&](VdTrainer& t, ForwardSettings&) { t.script_net = script_body(one_text_row); },
       token_batch({{5, 6, 7, 0}, {9, 0, 0, 0}, {0, 0, 0, 0}}), true, image_path + end("1 row", "3 samples")},
      {"a text body, word pieces",
       [&](VdTrainer& t, ForwardSettings& s) {
         s.hf_tokenizer = false;
         t.script_net = script_body(one_text_row);
       },
       token_batch({{5, 6, 7, 0}, {9, 0, 0, 0}}), true, image_path + end("1 row", "2 samples")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VdTrainer trainer;
    ForwardSettings settings;
    c.make(trainer, settings);
    EXPECT_THROWS_WITH(forward_network(trainer, settings, c.data, at::Tensor(), c.text), std::runtime_error, c.error);
    // With a tabular model after the body the refusal is the same: the body is checked first.
    trainer.tabular_net = torch::nn::AnyModule(torch::nn::Identity());
    EXPECT_THROWS_WITH(forward_network(trainer, settings, c.data, at::Tensor(), c.text), std::runtime_error, c.error);
  }
}

}  // namespace
}  // namespace vandel
