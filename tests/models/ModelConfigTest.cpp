#include "models/ModelConfig.h"

#include "ModuleTypes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace nn = torch::nn;
using namespace vision::models;
using vandel::testing::child_types;

struct SizeCase {
  const char* token;
  int64_t width;
  int64_t expected;
};

TEST(LayerSizeRule, TokensGiveWidths) {
  const SizeCase cases[] = {
      {"16", 1, 16},
      {"16", 1000, 16},
      {"0.5", 3, 1},  // 1.5 truncated
      {"0.5", 100, 50},
      {".5", 10, 5},
      {"2.", 10, 20},
      {"2.0", 3, 6},
      {"0.25", 7, 1},  // 1.75 truncated
      {"1.5", 4, 6},
      {"0", 5, 1},
      {"-3", 5, 1},
      {"-0.5", 8, 1},
      {"0.001", 10, 1},  // 0.01 raised to 1
      {"12abc", 3, 12},  // the leading integer counts
      {"3.x", 2, 6},     // the leading float counts
      // The product is formed in single precision: 0.53f * 100 rounds to 52.9999962, whereas a
      // double product gives 53.0000000000000071.
      {"0.53", 100, 52},
      {"0.59", 100, 58},
      // ...and the float product rounds up to the whole number: 0.7f widened to double and then
      // multiplied would give 6.9999998808.
      {"0.7", 10, 7},
      {"0.9", 10, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_from_token(c.token, c.width), c.expected) << "token " << c.token << " at width " << c.width;
  }
}

TEST(LayerSizeRule, TokensWithoutANumberOrOutOfRangeThrow) {
  EXPECT_THROW(size_from_token("abc", 4), std::invalid_argument);
  EXPECT_THROW(size_from_token("x.5", 4), std::invalid_argument);
  EXPECT_THROW(size_from_token("", 4), std::invalid_argument);
  EXPECT_THROW(size_from_token("99999999999", 4), std::out_of_range);
  EXPECT_THROW(size_from_token("1e39.", 4), std::out_of_range);
  // A finite fraction whose product overflows the float range.
  EXPECT_THROW(size_from_token("1e30.", 10000000000LL), std::out_of_range);
}

TEST(LayerSizeRule, LastLayerTakesTheOutputCountAtLeastOne) {
  const std::vector<std::string> tokens = {"0.5", "7"};
  EXPECT_EQ(layer_width(tokens, 0, 3, 10, 4), 5);
  EXPECT_EQ(layer_width(tokens, 1, 3, 5, 4), 7);
  EXPECT_EQ(layer_width(tokens, 2, 3, 7, 4), 4);
  EXPECT_EQ(layer_width(tokens, 2, 3, 7, 0), 1);
  EXPECT_EQ(layer_width(tokens, 2, 3, 7, -5), 1);
  EXPECT_EQ(layer_width({}, 0, 1, 10, 3), 3);
}

TEST(PerLayerListRule, LastTokenRepeats) {
  const std::vector<std::string> tokens = {"a", "b"};
  EXPECT_EQ(layer_token(tokens, 0), "a");
  EXPECT_EQ(layer_token(tokens, 1), "b");
  EXPECT_EQ(layer_token(tokens, 2), "b");
  EXPECT_EQ(layer_token(tokens, 40), "b");
}

TEST(PerLayerListRule, PositiveIntegersKeepTheCurrentValueForAnEmptyList) {
  EXPECT_EQ(positive_layer_int({}, 3, 7, "bad"), 7);
  EXPECT_EQ(positive_layer_int({"5", "2"}, 0, 7, "bad"), 5);
  EXPECT_EQ(positive_layer_int({"5", "2"}, 4, 7, "bad"), 2);
  EXPECT_EQ(positive_layer_int({"4px"}, 0, 7, "bad"), 4);
  for (const char* token : {"0", "-1"}) {
    try {
      positive_layer_int({token}, 0, 7, "kernel message");
      ADD_FAILURE() << token << " accepted";
    } catch (const OptionError& e) {
      EXPECT_STREQ(e.what(), "kernel message");
    }
  }
  EXPECT_THROW(positive_layer_int({"k3"}, 0, 7, "bad"), std::invalid_argument);
}

TEST(DropoutRule, ProbabilitiesPerLayer) {
  const std::vector<std::string> tokens = {"0.1", "0.2"};
  const float expected[] = {0.1f, 0.2f, 0.2f, 0.2f};
  for (std::size_t layer = 0; layer < 4; ++layer) {
    EXPECT_FLOAT_EQ(dropout_probability(tokens, layer, "m"), expected[layer]) << layer;
  }
  EXPECT_FLOAT_EQ(dropout_probability({}, 2, "m"), 0.0f);
}

TEST(DropoutRule, AppendsOnlyForPositiveProbabilities) {
  for (const char* token : {"0", "0.0"}) {
    nn::Sequential seq;
    append_dropout(seq, {token}, 0, "MLP");
    EXPECT_EQ(seq->size(), 0u) << token;
  }
  nn::Sequential empty_list;
  append_dropout(empty_list, {}, 0, "MLP");
  EXPECT_EQ(empty_list->size(), 0u);

  nn::Sequential seq;
  append_dropout(seq, {"0.99"}, 0, "MLP");
  ASSERT_EQ(child_types(*seq), std::vector<std::string>{"Dropout"});
  EXPECT_DOUBLE_EQ(seq[0]->as<nn::Dropout>()->options.p(), 0.99f);
}

TEST(DropoutRule, RefusesProbabilitiesOutsideTheUnitInterval) {
  for (const char* owner : {"MLP", "CustomConv2d", "CustomConv1d"}) {
    for (const char* token : {"1", "1.0", "-0.1", "1.5", "inf"}) {
      nn::Sequential seq;
      try {
        append_dropout(seq, {token}, 0, owner);
        ADD_FAILURE() << token << " accepted";
      } catch (const OptionError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(owner) + " dropout probabilities must be >= 0.0 and < 1.0");
      }
      EXPECT_EQ(seq->size(), 0u);
    }
  }
  nn::Sequential seq;
  EXPECT_THROW(append_dropout(seq, {"p=0.1"}, 0, "MLP"), std::invalid_argument);
}

TEST(NormRule, NamesSelectNormsExactly) {
  struct Case {
    const char* name;
    NormDims dims;
    const char* type;  // nullptr: nothing appended
  };
  const Case cases[] = {
      {"Batch", NormDims::One, "BatchNorm1d"},
      {"Batch", NormDims::Two, "BatchNorm2d"},
      {"Group", NormDims::One, "GroupNorm"},
      {"Group", NormDims::Two, "GroupNorm"},
      {"Instance", NormDims::One, "InstanceNorm1d"},
      {"Instance", NormDims::Two, "InstanceNorm2d"},
      {"batch", NormDims::One, nullptr},
      {"None", NormDims::Two, nullptr},
      {"", NormDims::One, nullptr},
      {"Batch ", NormDims::One, nullptr},
  };
  for (const auto& c : cases) {
    nn::Sequential seq;
    append_norm(seq, c.name, 6, c.dims);
    if (c.type == nullptr) {
      EXPECT_EQ(seq->size(), 0u) << c.name;
    } else {
      EXPECT_EQ(child_types(*seq), std::vector<std::string>{c.type}) << c.name;
    }
  }
}

TEST(NormRule, NormsCoverTheLayerWidthWithDefaultOptions) {
  nn::Sequential seq;
  append_norm(seq, "Batch", 6, NormDims::One);
  append_norm(seq, "Batch", 6, NormDims::Two);
  append_norm(seq, "Group", 6, NormDims::One);
  append_norm(seq, "Instance", 6, NormDims::One);
  append_norm(seq, "Instance", 6, NormDims::Two);
  const auto& bn1 = seq[0]->as<nn::BatchNorm1d>()->options;
  EXPECT_EQ(bn1.num_features(), 6);
  EXPECT_TRUE(bn1.affine());
  EXPECT_TRUE(bn1.track_running_stats());
  EXPECT_EQ(seq[1]->as<nn::BatchNorm2d>()->options.num_features(), 6);
  const auto& group = seq[2]->as<nn::GroupNorm>()->options;
  EXPECT_EQ(group.num_groups(), 2);
  EXPECT_EQ(group.num_channels(), 6);
  const auto& in1 = seq[3]->as<nn::InstanceNorm1d>()->options;
  EXPECT_EQ(in1.num_features(), 6);
  EXPECT_FALSE(in1.affine());
  EXPECT_EQ(seq[4]->as<nn::InstanceNorm2d>()->options.num_features(), 6);
}

TEST(LayerActivationChoice, AppendsTheModuleAndTracksGluHalving) {
  nn::Sequential seq;
  EXPECT_EQ(append_layer_activation(seq, "ReLU", 8), 8);
  EXPECT_EQ(append_layer_activation(seq, "None", 8), 8);
  EXPECT_EQ(append_layer_activation(seq, "GLU", 8, 1), 4);
  EXPECT_EQ(append_layer_activation(seq, "GLU", 6), 3);
  EXPECT_EQ(append_layer_activation(seq, "LeakyReLU", 5), 5);
  EXPECT_EQ(child_types(*seq), (std::vector<std::string>{"ReLU", "GLU", "GLU", "LeakyReLU"}));
  EXPECT_EQ(seq[1]->as<nn::GLU>()->options.dim(), 1);
  EXPECT_EQ(seq[2]->as<nn::GLU>()->options.dim(), -1);
}

// A GLU after an odd width would fail in the first forward pass ("Halving dimension must be even").
TEST(LayerActivationChoice, RefusesAGluAfterAnOddWidth) {
  nn::Sequential seq;
  try {
    append_layer_activation(seq, "GLU", 7);
    ADD_FAILURE() << "GLU after 7 accepted";
  } catch (const OptionError& e) {
    EXPECT_EQ(std::string(e.what()), "GLU halves the width of the layer before it, so it needs an even width; got 7.");
  }
  EXPECT_EQ(seq->size(), 0u);
}

TEST(LayerActivationChoice, RefusesNamesOutsideTheTable) {
  for (const char* name : {"relu", "ReLU ", "Swish", ""}) {
    nn::Sequential seq;
    try {
      append_layer_activation(seq, name, 4);
      ADD_FAILURE() << '"' << name << "\" accepted";
    } catch (const OptionError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("MLP unknown activation function ") + name);
    }
    EXPECT_EQ(seq->size(), 0u);
  }
}

}  // namespace
