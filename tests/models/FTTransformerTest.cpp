/*
 * These tests build a transformer over table columns from string tokens and check both its
 * structure and its output. Options come from `with`, which edits a fresh set of defaults, and go
 * through `ft`, which constructs the module. A refused option leaves a partly built module with a
 * message in `error_text`, so tests that go on to use a model look at that text first, where the
 * word "None" means no error. Structure is compared through child names, shapes and parameter
 * counts. Output is compared with a second calculation: `by_hand`, or another model whose weights
 * or inputs have been arranged to give the same result.
 */
#include "models/FTTransformer.h"

#include "ModuleTypes.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>

namespace {

namespace nn = torch::nn;
using vandel::testing::child_names;
using vandel::testing::same_state;
using vision::models::FTTransformer;
using vision::models::FTTransformerImpl;
using vision::models::FTTransformerOptions;
using Shape = std::vector<int64_t>;
using Tokens = std::vector<std::string>;
using Names = std::vector<std::string>;

// The refusal of a head token: the heads must divide the embedding width, 16 by default.
std::string heads_message(const std::string& token, int64_t width = 16) {
  return "FTTransformer Attention Heads must be >= 1 and divisors of the embedding width " + std::to_string(width) +
         " (the last of the Layer Sizes), got " + token;
}
// Both ends of the range share this text: the cases 1.0 and -0.1 expect it alike, and unlike the
// heads message it does not quote the token.
const std::string kDropoutMessage = "FTTransformer Dropout probabilities must be >= 0.0 and < 1.0";

// The trainer's defaults over 10 columns ("Layer Sizes" 16 leaves no hidden tokens), changed per
// case.
template <typename F>
FTTransformerOptions with(F change) {
  // A new object per call keeps one case's changes out of the next, and a case states just the
  // options it depends on.
  FTTransformerOptions o(10);
  change(o);
  return o;
}

FTTransformerOptions defaults() { return FTTransformerOptions(10); }

std::shared_ptr<FTTransformerImpl> ft(const FTTransformerOptions& o) { return std::make_shared<FTTransformerImpl>(o); }

// Keys are dotted paths such as "mha0.out_proj.weight". The map sorts them, so comparing two maps
// ignores registration order; order is checked through `child_names` instead.
std::map<std::string, Shape> parameter_shapes(const nn::Module& model) {
  std::map<std::string, Shape> shapes;
  for (const auto& p : model.named_parameters()) shapes[p.key()] = p.value().sizes().vec();
  return shapes;
}

// A module registered under two names is visited twice, so its tensors count twice here.
// `counted_by_hand` adds the extra PReLU slope for that reason.
int64_t parameter_count(const nn::Module& model) {
  int64_t count = 0;
  for (const auto& p : model.parameters()) count += p.numel();
  return count;
}

TEST(FTTransformer, OneBlockOfWidth16WhenThereAreNoSizeTokens) {
  auto model = ft(defaults());
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(model->num_blocks, 1);
  EXPECT_TRUE(model->layer_sizes.empty());
  // In the lin and norm names the last digit is the block and the digit before it tells the first
  // from the second layer in that block, so "lin10" is the second linear of block 0. The list is
  // in registration order.
  EXPECT_EQ(child_names(*model), (Names{"bn0", "mha0", "norm00", "lin00", "act0", "act1", "lin10", "norm10"}));
  // The 11 is ten columns plus the constant input, and 48 is 3 x 16: query, key and value
  // projections stacked in one matrix. Map equality also fails on an unexpected entry, such as an
  // attention bias.
  const std::map<std::string, Shape> expected = {
      {"TW", {1, 11, 16}},
      {"bn0.weight", {10}},
      {"bn0.bias", {10}},
      {"mha0.in_proj_weight", {48, 16}},
      {"mha0.out_proj.weight", {16, 16}},
      {"norm00.weight", {16}},
      {"norm00.bias", {16}},
      {"lin00.weight", {16, 16}},
      {"lin00.bias", {16}},
      {"lin10.weight", {16, 16}},
      {"lin10.bias", {16}},
      {"norm10.weight", {16}},
      {"norm10.bias", {16}},
  };
  EXPECT_EQ(parameter_shapes(*model), expected);
  EXPECT_EQ(model->named_buffers().keys(), (Names{"bn0.running_mean", "bn0.running_var", "bn0.num_batches_tracked"}));
  const auto& attention = model->mha[0]->options;
  EXPECT_EQ(attention.num_heads(), 1);
  EXPECT_FALSE(attention.bias());
  EXPECT_EQ(attention.dropout(), 0.0);
  const auto& bn = model->bn0->options;
  EXPECT_TRUE(bn.affine());
  EXPECT_TRUE(bn.track_running_stats());
  EXPECT_EQ(model->norm0[0]->options.normalized_shape(), Shape{16});
  EXPECT_EQ(model->norm0[0]->options.eps(), 1e-5);
}

TEST(FTTransformer, BlockWidthsHeadsAndDropoutsFollowTheTokens) {
  struct Case {
    const char* label;
    FTTransformerOptions options;
    std::vector<int64_t> widths;  // hidden width of each block
    std::vector<int64_t> heads;
    std::vector<double> dropouts;
  };
  const Case cases[] = {
      {"size tokens are fractions of the column count, at least 1",
       with([](FTTransformerOptions& o) {
         // With 10 columns, "0.5" gives 5 units, "0.05" gives 0.5 and is raised to 1, "3" is a
         // plain count, and "0.01" gives 0.1, again raised to 1. The single default head token
         // serves all four blocks.
         o.layer_sizes({"0.5", "0.05", "3", "0.01"});
       }),
       {5, 1, 3, 1},
       {1, 1, 1, 1},
       {0, 0, 0, 0}},
      {"a head token is truncated", with([](FTTransformerOptions& o) { o.attn_heads({"2.9"}); }), {16}, {2}, {0}},
      {"the last head and dropout tokens serve the further blocks",
       with([](FTTransformerOptions& o) {
         o.layer_sizes({"4", "4", "4"});
         // Four heads are valid here because they must divide the embedding width of 16; the
         // hidden width plays no part in that check.
         o.attn_heads({"1", "4"});
         o.dropouts({"0.1", "0.2"});
       }),
       {4, 4, 4},
       {1, 4, 4},
       {0.1, 0.2, 0.2}},
      {"an empty dropout list",
       with([](FTTransformerOptions& o) {
         // The expected 20 reads "2." as 2 x 10 columns, whereas the "3" of the first case stays 3
         // units.
         o.layer_sizes({"8", "2."});
         o.dropouts({});
       }),
       {8, 20},
       {1, 1},
       {0, 0}},
  };
  for (const auto& c : cases) {
    auto model = ft(c.options);
    ASSERT_EQ(model->error_text, "None") << c.label;
    // This has to stop the test on a mismatch, because the loop below indexes the module lists by
    // the expected number of blocks.
    ASSERT_EQ(model->mha.size(), c.widths.size()) << c.label;
    for (size_t i = 0; i < c.widths.size(); ++i) {
      EXPECT_EQ(model->lin0[i]->options.out_features(), c.widths[i]) << c.label << " block " << i;
      EXPECT_EQ(model->lin1[i]->options.in_features(), c.widths[i]) << c.label << " block " << i;
      EXPECT_EQ(model->mha[i]->options.num_heads(), c.heads[i]) << c.label << " block " << i;
      // The tolerance leaves room for a token held in single precision: 0.1 as a float is off by
      // about 1.5e-9.
      EXPECT_NEAR(model->mha[i]->options.dropout(), c.dropouts[i], 1e-7) << c.label << " block " << i;
    }
  }
}

TEST(FTTransformer, GLUDoublesTheFirstLinearOfEachBlock) {
  auto model = ft(with([](FTTransformerOptions& o) {
    o.layer_sizes({"6", "0.3"});
    o.activation("GLU");
    o.norm_first(false);
    o.d(8);
  }));
  ASSERT_EQ(model->error_text, "None");
  const auto shapes = parameter_shapes(*model);
  // GLU halves the last dimension, so the first linear must emit twice the hidden width: 2 x 6 =
  // 12 here and 2 x 3 = 6 in the second block. The second linear then takes the plain width, 6 or
  // 3.
  EXPECT_EQ(shapes.at("lin00.weight"), (Shape{12, 8}));
  EXPECT_EQ(shapes.at("lin10.weight"), (Shape{8, 6}));
  EXPECT_EQ(shapes.at("lin01.weight"), (Shape{6, 8}));  // 0.3 of 10 columns is 3 units
  EXPECT_EQ(shapes.at("lin11.weight"), (Shape{8, 3}));
  EXPECT_EQ(shapes.count("bn0.weight"), 0u);
  // The output has the embedding width of 8, whatever the hidden widths are.
  EXPECT_EQ(model->forward(torch::randn({3, 10})).sizes().vec(), (Shape{3, 8}));
}

TEST(FTTransformer, LastActivationIsRegisteredTwiceAsOneModule) {
  auto model = ft(with([](FTTransformerOptions& o) {
    o.layer_sizes({"8", "8"});
    o.activation("PReLU");
    o.norm_first(false);
  }));
  ASSERT_EQ(model->error_text, "None");
  EXPECT_EQ(child_names(*model), (Names{"mha0", "norm00", "lin00", "act0", "lin10", "norm10", "mha1", "norm01", "lin01",
                                        "act1", "act2", "lin11", "norm11"}));
  ASSERT_EQ(model->act.size(), 3u);
  // Comparing pointers tests identity, not equal settings. Two blocks thus own two activations
  // under three names, with act1 and act2 being the same module.
  EXPECT_EQ(model->act[1].ptr(), model->act[2].ptr());
  EXPECT_NE(model->act[0].ptr(), model->act[1].ptr());
  // The activation sits inside a container as child "0", which is where the middle part of the key
  // "act1.0.weight" comes from.
  EXPECT_EQ(model->act[1]->named_children().keys(), Names{"0"});
  const auto params = model->named_parameters();
  ASSERT_TRUE(params.contains("act1.0.weight"));
  ASSERT_TRUE(params.contains("act2.0.weight"));
  EXPECT_TRUE(params["act1.0.weight"].is_same(params["act2.0.weight"]));

  // As an activation, "None" means that no activation module is registered at all; in `error_text`
  // the same word means success.
  auto plain = ft(with([](FTTransformerOptions& o) { o.activation("None"); }));
  EXPECT_EQ(plain->error_text, "None");
  EXPECT_TRUE(plain->act.empty());
  EXPECT_EQ(child_names(*plain), (Names{"bn0", "mha0", "norm00", "lin00", "lin10", "norm10"}));
  EXPECT_EQ(plain->forward(torch::randn({2, 10})).sizes().vec(), (Shape{2, 16}));
}

// Parameters counted from the layer shapes: TW holds (F + 1) x d; the input norm 2F; each block
// has the attention projections in (3d x d) and out (d x d) without biases, two layer norms of
// 2d, the first linear d -> u (u = 2w for GLU, else w) with bias and the second w -> d with bias.
// A PReLU adds one slope per block, and the last block's once more for its second registration.
int64_t counted_by_hand(const FTTransformerOptions& o, const std::vector<int64_t>& widths) {
  const int64_t d = o.d();
  int64_t count = (o.in_features() + 1) * d + (o.norm_first() ? 2 * o.in_features() : 0);
  for (const int64_t w : widths) {
    const int64_t u = o.activation() == "GLU" ? 2 * w : w;
    count += 4 * d * d + 2 * d + (d * u + u) + (w * d + d) + 2 * d;
    if (o.activation() == "PReLU") count += 1;
  }
  if (o.activation() == "PReLU") count += 1;
  return count;
}

TEST(FTTransformer, ParameterCountMatchesTheLayerShapes) {
  struct Case {
    FTTransformerOptions options;
    std::vector<int64_t> widths;
  };
  const Case cases[] = {
      {with([](FTTransformerOptions& o) {
         o.layer_sizes({"8", "0.5"});
       }),
       {8, 5}},
      {with([](FTTransformerOptions& o) {
         // No input norm here: 8 x 8 = 64 for TW, then with u = 2 x 4 = 8 the block has 256 + 16 +
         // 72 + 40 + 16 = 400, which makes 464.
         o.in_features(7);
         o.d(8);
         o.layer_sizes({"4"});
         o.attn_heads({"2"});
         o.activation("GLU");
         o.norm_first(false);
       }),
       {4}},
      {with([](FTTransformerOptions& o) {
         // TW and the input norm give 24 + 10 = 34, the blocks 111 and 102, and the PReLU slopes 2
         // + 1 for the repeated registration: 250.
         o.in_features(5);
         o.d(4);
         o.layer_sizes({"3", "2"});
         o.attn_heads({"4"});
         o.activation("PReLU");
       }),
       {3, 2}},
  };
  for (const auto& c : cases) {
    auto model = ft(c.options);
    ASSERT_EQ(model->error_text, "None");
    EXPECT_EQ(parameter_count(*model), counted_by_hand(c.options, c.widths)) << c.options.activation();
  }
  // The first case worked through: 11 x 16 + 20 + (1024 + 32 + 136 + 144 + 32) +
  // (1024 + 32 + 85 + 96 + 32) = 2833.
  EXPECT_EQ(counted_by_hand(cases[0].options, cases[0].widths), 2833);
}

TEST(FTTransformer, RefusedOptionsStopConstructionAtTheirBlock) {
  struct Case {
    const char* label;
    FTTransformerOptions options;
    std::string message;
    Names children;
  };
  // The input norm is built before any block's tokens are read, so it is present even when block 0
  // is refused at its heads or dropout. The cases with `norm_first(false)` have no such child. The
  // children expected below show where each check falls within a block: heads and dropout before
  // the attention, the size after it, the activation after the first linear.
  const Names none_built{"bn0"};
  const Case cases[] = {
      {"zero heads", with([](FTTransformerOptions& o) { o.attn_heads({"0"}); }), heads_message("0"), none_built},
      {"half a head", with([](FTTransformerOptions& o) { o.attn_heads({"0.5"}); }), heads_message("0.5"), none_built},
      {"negative heads", with([](FTTransformerOptions& o) { o.attn_heads({"-1"}); }), heads_message("-1"), none_built},
      {"no head tokens", with([](FTTransformerOptions& o) { o.attn_heads({}); }), heads_message("none"), none_built},
      {"heads that do not divide the width", with([](FTTransformerOptions& o) { o.attn_heads({"3"}); }),
       heads_message("3"), none_built},
      {"more heads than the width", with([](FTTransformerOptions& o) { o.attn_heads({"32"}); }), heads_message("32"),
       none_built},
      {"heads not a finite number", with([](FTTransformerOptions& o) { o.attn_heads({"nan"}); }), heads_message("nan"),
       none_built},
      {"the second block's heads", with([](FTTransformerOptions& o) {
         // Five does not divide 16, so building stops after a complete first block. There is no
         // second activation name, as block 0 is not the last block.
         o.layer_sizes({"4", "4"});
         o.attn_heads({"2", "5"});
         o.norm_first(false);
       }),
       heads_message("5"), Names{"mha0", "norm00", "lin00", "act0", "lin10", "norm10"}},
      {"heads that do not divide an embedding width of 12", with([](FTTransformerOptions& o) {
         // Eight would divide the default width of 16 but not 12, so this case shows that the
         // check follows the configured width.
         o.d(12);
         o.attn_heads({"8"});
       }),
       heads_message("8", 12), none_built},
      {"a size of no units in the second block", with([](FTTransformerOptions& o) {
         // The first block is complete and mha1 already exists when the "0" is refused, hence the
         // trailing name.
         o.layer_sizes({"4", "0"});
         o.norm_first(false);
       }),
       "FTTransformer Layer Sizes must be integers >= 1 or fractions above 0, got 0",
       Names{"mha0", "norm00", "lin00", "act0", "lin10", "norm10", "mha1"}},
      {"a negative size", with([](FTTransformerOptions& o) { o.layer_sizes({"-5"}); }),
       "FTTransformer Layer Sizes must be integers >= 1 or fractions above 0, got -5", Names{"bn0", "mha0"}},
      {"dropout 1.0", with([](FTTransformerOptions& o) { o.dropouts({"1.0"}); }), kDropoutMessage, none_built},
      {"dropout -0.1", with([](FTTransformerOptions& o) { o.dropouts({"-0.1"}); }), kDropoutMessage, none_built},
      {"unknown activation over two blocks", with([](FTTransformerOptions& o) {
         o.layer_sizes({"4", "4"});
         o.activation("relu");
       }),
       "MLP unknown activation function relu", Names{"bn0", "mha0", "norm00", "lin00"}},
  };
  for (const auto& c : cases) {
    auto model = ft(c.options);
    EXPECT_EQ(model->error_text, c.message) << c.label;
    EXPECT_EQ(child_names(*model), c.children) << c.label;
    // TW is a parameter and not a child module, so the list of children cannot show it. It is
    // registered even when the very first block is refused.
    EXPECT_TRUE(model->named_parameters().contains("TW")) << c.label;
  }
}

TEST(FTTransformer, TheFirstBadOptionInBlockOrderDecides) {
  // The heads of the second block are refused before its size token, which has no number, is read.
  auto model = ft(with([](FTTransformerOptions& o) {
    // Reading "wide" would throw `std::invalid_argument`, so merely getting a model back shows
    // that the heads were refused first.
    o.layer_sizes({"4", "wide"});
    o.attn_heads({"2", "3"});
    o.norm_first(false);
  }));
  EXPECT_EQ(model->error_text, heads_message("3"));
  EXPECT_EQ(child_names(*model), (Names{"mha0", "norm00", "lin00", "act0", "lin10", "norm10"}));
  // Tokens past the last block are never read.
  auto unread = ft(with([](FTTransformerOptions& o) {
    // The default options make a single block. Were the second tokens read, "x" would throw and
    // "-1" would set the dropout message.
    o.attn_heads({"2", "x"});
    o.dropouts({"0.1", "-1"});
  }));
  EXPECT_EQ(unread->error_text, "None");
  EXPECT_EQ(unread->mha[0]->options.num_heads(), 2);
}

TEST(FTTransformer, PositionalArgumentsBuildWhatTheirOptionsBuild) {
  const auto options = FTTransformerOptions(5)
                           .d(8)
                           .layer_sizes({"6", "0.5"})
                           .attn_heads({"2", "4"})
                           .dropouts({"0.1", "0.2"})
                           .activation("GLU")
                           .norm("Group")
                           .device("cpu")
                           .feature_weights(true)
                           .norm_first(false);
  // Initial weights are random, so the seed is reset before each construction; `same_state` can
  // then match only if both routes draw the same numbers in the same order.
  torch::manual_seed(8);
  const auto expected = ft(options);
  torch::manual_seed(8);
  // The two flags at the end are adjacent and of the same type; giving them different values makes
  // a swap visible.
  const auto model = std::make_shared<FTTransformerImpl>(5, 8, Tokens{"6", "0.5"}, Tokens{"2", "4"},
                                                         Tokens{"0.1", "0.2"}, "GLU", "Group", "cpu", true, false);
  ASSERT_EQ(model->error_text, "None");
  EXPECT_EQ(model->in_features, 5);
  EXPECT_EQ(model->d, 8);
  EXPECT_EQ(model->layer_sizes, options.layer_sizes());
  EXPECT_EQ(model->attn_heads, options.attn_heads());
  EXPECT_EQ(model->dropouts, options.dropouts());
  EXPECT_EQ(model->activation, "GLU");
  EXPECT_EQ(model->norm, "Group");
  EXPECT_EQ(model->device, "cpu");
  EXPECT_TRUE(model->feature_weights);
  EXPECT_FALSE(model->norm_first);
  EXPECT_EQ(child_names(*model), child_names(*expected));
  EXPECT_TRUE(same_state(*model, *expected));
  EXPECT_EQ(model->mha[1]->options.num_heads(), 4);
  EXPECT_NEAR(model->mha[1]->options.dropout(), 0.2, 1e-7);
}

TEST(FTTransformer, TokensWithoutANumberAndBadDevicesThrow) {
  // A token that is no number throws out of the constructor, unlike an out-of-range number, which
  // is reported through `error_text`.
  EXPECT_THROW(ft(with([](FTTransformerOptions& o) { o.attn_heads({"two"}); })), std::invalid_argument);
  EXPECT_THROW(ft(with([](FTTransformerOptions& o) { o.dropouts({"p"}); })), std::invalid_argument);
  EXPECT_THROW(ft(with([](FTTransformerOptions& o) { o.layer_sizes({"wide"}); })), std::invalid_argument);
  // The device string is not refused during construction; a bad one surfaces in `forward`.
  auto model = ft(with([](FTTransformerOptions& o) { o.device("gpu:x"); }));
  EXPECT_EQ(model->error_text, "None");
  EXPECT_THROW(model->forward(torch::randn({2, 10})), c10::Error);
  auto right = ft(defaults());
  EXPECT_THROW(right->forward(torch::randn({2, 9})), c10::Error);  // one column short of TW
}

// Layer norm over the last dimension, written out.
at::Tensor layer_norm(const at::Tensor& x, const nn::LayerNorm& norm) {
  const auto mean = x.mean(-1, true);
  // Layer norm uses the population variance, dividing by n and not n - 1, so this takes the mean
  // of the squares. The 1e-5 is added inside the root and equals the eps asserted for the module.
  const auto var = (x - mean).pow(2).mean(-1, true);
  return (x - mean) / torch::sqrt(var + 1e-5) * norm->weight + norm->bias;
}

// The output computed from the module's weights with plain tensor algebra: tokens, scaled
// dot-product attention per head within each row, residuals and norms, the constant token.
at::Tensor by_hand(FTTransformerImpl& m, const at::Tensor& x, int64_t heads) {
  // This calculation has no input norm, feature weights or dropout, applies ReLU, and uses one
  // head count for all blocks, so the model passed in must be configured likewise. With d = 4 and
  // 2 heads, dh is 2.
  const int64_t rows = x.size(0), d = m.d, dh = d / heads;
  const auto inputs = torch::cat({x, torch::ones({rows, 1})}, 1);
  std::vector<at::Tensor> outputs;
  for (int64_t b = 0; b < rows; ++b) {
    // Each input value scales its own row of TW by broadcasting. The appended 1 leaves the last
    // row unscaled, which makes it the constant token.
    auto t = m.TW[0] * inputs[b].unsqueeze(1);  // [F + 1, d]
    for (size_t i = 0; i < m.norm1.size(); ++i) {
      const auto w = m.mha[i]->in_proj_weight;
      // Rows 0 to d of the stacked matrix project queries, the next d keys, the last d values.
      // Tokens are rows here, so the weights are applied transposed.
      const auto q = t.matmul(w.slice(0, 0, d).t());
      const auto k = t.matmul(w.slice(0, d, 2 * d).t());
      const auto v = t.matmul(w.slice(0, 2 * d, 3 * d).t());
      std::vector<at::Tensor> per_head;
      for (int64_t h = 0; h < heads; ++h) {
        const auto qh = q.slice(1, h * dh, (h + 1) * dh);
        const auto kh = k.slice(1, h * dh, (h + 1) * dh);
        const auto vh = v.slice(1, h * dh, (h + 1) * dh);
        // The scores are [F + 1, F + 1] and the softmax runs along dimension 1, so the weights
        // with which a token attends to the others sum to one.
        per_head.push_back(torch::softmax(qh.matmul(kh.t()) / std::sqrt(double(dh)), 1).matmul(vh));
      }
      const auto attended = torch::cat(per_head, 1).matmul(m.mha[i]->out_proj->weight.t());
      // The norm is taken of the sum of the tokens and the attention result, not of the attention
      // input.
      t = layer_norm(t + attended, m.norm0[i]);
      const auto hidden = torch::relu(t.matmul(m.lin0[i]->weight.t()) + m.lin0[i]->bias);
      t = layer_norm(t + hidden.matmul(m.lin1[i]->weight.t()) + m.lin1[i]->bias, m.norm1[i]);
    }
    outputs.push_back(t[-1]);
  }
  return torch::stack(outputs);
}

TEST(FTTransformer, OutputIsTheConstantTokenAfterTheLastBlock) {
  torch::manual_seed(3);
  auto model = ft(with([](FTTransformerOptions& o) {
    o.in_features(3);
    o.d(4);
    o.layer_sizes({"5", "3"});
    o.attn_heads({"2"});
    o.norm_first(false);
  }));
  ASSERT_EQ(model->error_text, "None");
  {
    // Layer norms away from their initial identity, so that a swapped norm shows.
    torch::NoGradGuard no_grad;
    // The listed tensors share storage with the module, so copying in place changes the model. The
    // test on the key means "starts with norm".
    for (auto& p : model->named_parameters())
      if (p.key().rfind("norm", 0) == 0) p.value().copy_(torch::randn(p.value().sizes()));
  }
  model->eval();
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({4, 3});
  const auto y = model->forward(x);
  ASSERT_EQ(y.sizes().vec(), (Shape{4, 4}));
  EXPECT_TRUE(torch::allclose(y, by_hand(*model, x, 2), 1e-4, 1e-5)) << y << by_hand(*model, x, 2);
}

TEST(FTTransformer, PermutingColumnsWithTheirTokenRowsKeepsTheOutput) {
  torch::manual_seed(5);
  auto model = ft(with([](FTTransformerOptions& o) {
    o.in_features(5);
    o.d(8);
    o.layer_sizes({"6", "4"});
    o.attn_heads({"2"});
    o.activation("GELU");
  }));
  ASSERT_EQ(model->error_text, "None");
  torch::NoGradGuard no_grad;
  // An input norm whose columns differ, so that it has to be permuted too.
  auto& bn = *model->bn0;
  // Adding 0.5 keeps the scales, and the variances below, between 0.5 and 1.5, away from zero.
  bn.weight.copy_(torch::rand({5}) + 0.5);
  bn.bias.copy_(torch::randn({5}));
  bn.running_mean.copy_(torch::randn({5}));
  bn.running_var.copy_(torch::rand({5}) + 0.5);
  // Evaluation mode makes the input norm use the running statistics set above and keeps the
  // forward passes from updating them.
  model->eval();

  const auto x = torch::randn({6, 5});
  const auto before = model->forward(x);
  // Column j of the permuted input is column perm[j] of the original: column 0 is the old column
  // 3, so row 0 of TW must become the old row 3.
  const auto perm = torch::tensor({3, 0, 4, 1, 2}, torch::kLong);
  const auto xp = x.index_select(1, perm);
  // This must run before the weights are permuted. Without it, a model that ignores column order
  // would pass the final check too.
  EXPECT_FALSE(torch::allclose(model->forward(xp), before, 1e-3, 1e-4));  // columns do matter

  // The slice leaves out row 5, the constant token, which belongs to no column. `index_select`
  // returns a new tensor, so writing back into TW does not overwrite rows still to be read.
  model->TW.slice(1, 0, 5).copy_(model->TW.slice(1, 0, 5).index_select(1, perm));
  for (auto* t : {&bn.weight, &bn.bias, &bn.running_mean, &bn.running_var}) t->copy_(t->index_select(0, perm));
  EXPECT_TRUE(torch::allclose(model->forward(xp), before, 1e-4, 1e-5));
}

TEST(FTTransformer, FeatureWeightsScaleTheColumnsBeforeTheInputNorm) {
  torch::manual_seed(7);
  auto weighted = ft(with([](FTTransformerOptions& o) {
    o.in_features(4);
    o.d(8);
    o.feature_weights(true);
  }));
  auto plain = ft(with([](FTTransformerOptions& o) {
    o.in_features(4);
    o.d(8);
  }));
  ASSERT_EQ(weighted->error_text, "None");
  EXPECT_EQ(child_names(*weighted).front(), "xweight");
  {
    torch::NoGradGuard no_grad;
    for (auto& p : plain->named_parameters()) p.value().copy_(weighted->named_parameters()[p.key()]);
    // Running statistics are buffers, so the parameter loop misses them. A nonzero mean makes the
    // order matter: with value 1, weight 2 and mean 1, weighting first gives 1, while subtracting
    // the mean first gives 0.
    weighted->bn0->running_mean.copy_(torch::randn({4}));
    plain->bn0->running_mean.copy_(weighted->bn0->running_mean);
  }
  weighted->eval();
  plain->eval();
  torch::NoGradGuard no_grad;
  const auto row = torch::tensor({{2.0f, 0.5f, -1.0f, 3.0f}});
  weighted->forward(row);  // the first input becomes the weight row
  const auto x = torch::randn({5, 4});
  EXPECT_TRUE(torch::allclose(weighted->forward(x), plain->forward(x * row), 1e-5, 1e-6));

  // The row travels with the saved model, so a reloaded model does not take a batch for it.
  std::stringstream saved;
  // The holder wraps the existing pointer, so this saves the very module that has seen the weight
  // row, not a copy.
  torch::save(FTTransformer(weighted), saved);
  // The arguments must describe the same architecture as `weighted`, since loading fills an
  // already built module. An empty size list again means one block of width 16.
  FTTransformer reloaded(4, 8, Tokens{}, Tokens{"1"}, Tokens{"0.0"}, "ReLU", "Batch", "cpu", true, true);
  torch::load(reloaded, saved);
  reloaded->eval();
  EXPECT_TRUE(torch::equal(reloaded->xweight->weight, row));
  EXPECT_TRUE(torch::allclose(reloaded->forward(x), plain->forward(x * row), 1e-5, 1e-6));
}

}  // namespace
