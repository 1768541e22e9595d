/*
 * Checks how textual model settings become layer widths, per-layer values and appended torch
 * modules. List tokens are parsed into typed values first, and a later read by layer index yields
 * a value, repeats the last one or raises the stored failure. The append helpers then take one
 * such value and add at most one module to a Sequential, so the tests inspect its children and
 * their options instead of running a forward pass. Refusals are checked by exception type and
 * text, since both are part of what callers see.
 */
#include "models/ModelConfig.h"

#include "Expect.h"
#include "ModuleTypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

namespace nn = torch::nn;
using namespace vision::models;
using vandel::testing::child_types;

// One row: a size token, the width of the layer before it, and the unit count expected. Widths are
// 64-bit because units() is also called with values beyond an int.
struct SizeCase {
  const char* token;
  int64_t width;
  int64_t expected;
};

// A dot in the token selects the fraction reading, which scales the incoming width; without one
// the number is an absolute count. So "16" gives 16 at width 1 and at width 1000, while "2.0" at
// width 3 gives 6. The product is truncated, not rounded, and then raised to at least 1.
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
  // The token and width go into the failure text because several rows share a token or an expected
  // value.
  for (const auto& c : cases) {
    EXPECT_EQ(LayerSize(c.token, "MLP").units(c.width), c.expected) << "token " << c.token << " at width " << c.width;
  }
}

// A size that gives no layer at all, whatever the width, is refused with the owner's text naming
// the token; a positive fraction that truncates to 0 at a narrow width still gives 1.
TEST(LayerSizeRule, SizesOfNoUnitsAreRefusedNamingTheToken) {
  // The trailing dot in "nan." and "-1e-3." sends them through the fraction reading. NaN belongs
  // here because it is not above 0, although every ordering comparison with it is false, so a
  // check written as "value <= 0" would let it pass.
  for (const char* token : {"0", "-3", "-5", "0.0", "-0.5", ".0", "nan.", "-1e-3."}) {
    EXPECT_THROWS_WITH(
        LayerSize(token, "CustomConv1d"), OptionError,
        std::string("CustomConv1d Layer Sizes must be integers >= 1 or fractions above 0, got ") + token);
  }
  // These are the smallest accepted cases: the integer 1 itself, and 1e-30 * 3, which truncates to
  // 0 and is raised to 1.
  EXPECT_EQ(LayerSize("1", "MLP").units(1), 1);
  EXPECT_EQ(LayerSize("1e-30.", "MLP").units(3), 1);
}

// The dot decides which conversion fails: "abc" has no leading integer and "x.5" no leading float.
// 99999999999 exceeds the 32-bit int maximum of 2147483647, and 1e39 exceeds the float maximum of
// about 3.4e38. Those depend on the token alone, whereas 1e30 is a valid float and fails only once
// a width of 1e10 makes the product 1e40.
TEST(LayerSizeRule, TokensWithoutANumberOrOutOfRangeThrow) {
  EXPECT_THROW(LayerSize("abc", "MLP").units(4), std::invalid_argument);
  EXPECT_THROW(LayerSize("x.5", "MLP").units(4), std::invalid_argument);
  EXPECT_THROW(LayerSize("", "MLP").units(4), std::invalid_argument);
  EXPECT_THROW(LayerSize("99999999999", "MLP").units(4), std::out_of_range);
  EXPECT_THROW(LayerSize("1e39.", "MLP").units(4), std::out_of_range);
  // A finite fraction whose product overflows the float range.
  EXPECT_THROW(LayerSize("1e30.", "MLP").units(10000000000LL), std::out_of_range);
}

// A token that is no number leaves the constructor as the conversion's exception, its text naming
// the list by its trainer key, what the list takes and the token; the conversion's word comes last.
TEST(ListTokens, TokensWithoutANumberAreRefusedNamingTheKeyAndTheToken) {
  // One refusal: a label, the call that must throw, which of the two exception types it throws,
  // and its text.
  struct Case {
    const char* what;
    std::function<void()> read;
    bool out_of_range;
    std::string refusal;
  };
  const Case cases[] = {
      {"a size", [] { LayerSize("abc", "MLP"); }, false,
       "MLP Layer Sizes must be integers >= 1 or fractions above 0, got abc (stoi)"},
      {"a fraction", [] { LayerSize("x.5", "CustomConv1d"); }, false,
       "CustomConv1d Layer Sizes must be integers >= 1 or fractions above 0, got x.5 (stof)"},
      {"a size beyond an int", [] { LayerSize("99999999999", "RBM"); }, true,
       "RBM Layer Sizes must be integers >= 1 or fractions above 0, got 99999999999, beyond an int (stoi)"},
      {"a fraction beyond a float", [] { LayerSize("1e39.", "MLP"); }, true,
       "MLP Layer Sizes must be integers >= 1 or fractions above 0, got 1e39., beyond a float (stof)"},
      {"a whole number",
       [] {
         // Index 1 is read because "3" at index 0 is valid; reading index 0 would return 3 and
         // throw nothing. The second argument is the text for a number that is too small and the
         // third the text for a token that is no number, so the expected refusal starts with the
         // third.
         parse_positive_ints({"3", "k3"}, "message", "CustomConv2d Kernel Sizes must be integers >= 1", 3).at(1);
       },
       false, "CustomConv2d Kernel Sizes must be integers >= 1, got k3 (stoi)"},
      {"a dropout", [] { parse_dropouts({"p"}, dropout_message("MLP"), dropout_rule("MLP")).at(0); }, false,
       "MLP Dropout Probs must be numbers >= 0.0 and < 1.0, got p (stof)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The exception type is a macro argument fixed at compile time, so the table can only hold a
    // flag and the branch picks the type.
    if (c.out_of_range) {
      EXPECT_THROWS_WITH(c.read(), std::out_of_range, c.refusal);
    } else {
      EXPECT_THROWS_WITH(c.read(), std::invalid_argument, c.refusal);
    }
  }
}

// The arguments after the tokens are the layer index, the number of layers, the width coming in
// and the output count. Layer 0 of 3 gives 0.5 * 10 = 5 and layer 1 gives 7, but layer 2 is the
// last and takes the output count 4 instead of repeating "7". Output counts of 0 and -5 are raised
// to 1.
TEST(LayerSizeRule, LastLayerTakesTheOutputCountAtLeastOne) {
  const auto tokens = parse_layer_sizes({"0.5", "7"}, "MLP");
  EXPECT_EQ(layer_width(tokens, 0, 3, 10, 4), 5);
  EXPECT_EQ(layer_width(tokens, 1, 3, 5, 4), 7);
  EXPECT_EQ(layer_width(tokens, 2, 3, 7, 4), 4);
  EXPECT_EQ(layer_width(tokens, 2, 3, 7, 0), 1);
  EXPECT_EQ(layer_width(tokens, 2, 3, 7, -5), 1);
  // A single layer is also the last one, so no token is needed and an empty list is valid.
  EXPECT_EQ(layer_width({}, 0, 1, 10, 3), 3);
}

// An index past the end is clamped to the last token, so a short list can serve a network of any
// depth.
TEST(PerLayerListRule, LastTokenRepeats) {
  const std::vector<std::string> tokens = {"a", "b"};
  EXPECT_EQ(layer_token(tokens, 0), "a");
  EXPECT_EQ(layer_token(tokens, 1), "b");
  EXPECT_EQ(layer_token(tokens, 2), "b");
  EXPECT_EQ(layer_token(tokens, 40), "b");
}

TEST(PerLayerListRule, TokensAreParsedOnceAndAFailureRaisedWhereALayerReadsIt) {
  int parsed = 0;
  const auto parse = [&parsed](const std::string& token) {
    // Counted before the conversion, so a token whose stoi throws still adds to the total;
    // counting afterwards would give 2 for the list below.
    ++parsed;
    return std::stoi(token);
  };
  const LayerValues<int> values({"1", "x", "3"}, parse);
  // All three tokens have been parsed by the constructor, including "x", whose exception is kept
  // instead of escaping here.
  EXPECT_EQ(parsed, 3);
  EXPECT_FALSE(values.empty());
  EXPECT_EQ(values.at(0), 1);
  EXPECT_THROW(values.at(1), std::invalid_argument);
  EXPECT_EQ(values.at(2), 3);
  EXPECT_EQ(values.at(9), 3);
  // The reads above, the failing one included, used stored results: the count has not moved since
  // construction.
  EXPECT_EQ(parsed, 3);

  // A refused value is raised by the layer that reads it, not by the parse.
  const auto kernels = parse_positive_ints({"2", "0"}, "kernel message", "kernel rule", 3);
  EXPECT_EQ(kernels.at(0), 2);
  EXPECT_THROWS_WITH(kernels.at(1), OptionError, "kernel message");
}

// The optional third argument answers for an empty list at whatever index is read. Without it
// there is no last value to repeat, so a read throws; callers can test empty() first.
TEST(PerLayerListRule, AnEmptyListGivesTheValueItWasParsedWith) {
  const auto parse = [](const std::string& token) { return std::stoi(token); };
  EXPECT_EQ(LayerValues<int>({}, parse, 5).at(4), 5);
  const LayerValues<int> without({}, parse);
  EXPECT_TRUE(without.empty());
  EXPECT_THROW(without.at(0), c10::Error);
}

// The last argument is used only when the list is empty. Otherwise the usual repeat applies, so
// index 4 of {"5", "2"} gives 2, and "4px" reads as 4 because the conversion stops at the first
// character that is no digit.
TEST(PerLayerListRule, PositiveIntegersKeepTheCurrentValueForAnEmptyList) {
  EXPECT_EQ(parse_positive_ints({}, "bad", "rule", 7).at(3), 7);
  EXPECT_EQ(parse_positive_ints({"5", "2"}, "bad", "rule", 7).at(0), 5);
  EXPECT_EQ(parse_positive_ints({"5", "2"}, "bad", "rule", 7).at(4), 2);
  EXPECT_EQ(parse_positive_ints({"4px"}, "bad", "rule", 7).at(0), 4);
  for (const char* token : {"0", "-1"}) {
    EXPECT_THROWS_WITH(parse_positive_ints({token}, "kernel message", "rule", 7).at(0), OptionError, "kernel message")
        << token;
  }
  EXPECT_THROW(parse_positive_ints({"k3"}, "bad", "rule", 7).at(0), std::invalid_argument);
}

TEST(DropoutRule, ProbabilitiesPerLayer) {
  const std::vector<std::string> tokens = {"0.1", "0.2"};
  const float expected[] = {0.1f, 0.2f, 0.2f, 0.2f};
  for (std::size_t layer = 0; layer < 4; ++layer) {
    EXPECT_FLOAT_EQ(parse_dropouts(tokens, "m", "rule").at(layer), expected[layer]) << layer;
  }
  // An empty list means no dropout: each layer reads 0.
  EXPECT_FLOAT_EQ(parse_dropouts({}, "m", "rule").at(2), 0.0f);
}

// Zero is a valid probability but adds no module, so the positions of later children depend on
// whether dropout is on.
TEST(DropoutRule, AppendsOnlyForPositiveProbabilities) {
  for (const char* token : {"0", "0.0"}) {
    nn::Sequential seq;
    append_dropout(seq, parse_dropouts({token}, dropout_message("MLP"), dropout_rule("MLP")).at(0));
    EXPECT_EQ(seq->size(), 0u) << token;
  }
  nn::Sequential empty_list;
  append_dropout(empty_list, parse_dropouts({}, dropout_message("MLP"), dropout_rule("MLP")).at(0));
  EXPECT_EQ(empty_list->size(), 0u);

  nn::Sequential seq;
  append_dropout(seq, parse_dropouts({"0.99"}, dropout_message("MLP"), dropout_rule("MLP")).at(0));
  ASSERT_EQ(child_types(*seq), std::vector<std::string>{"Dropout"});
  // The expected value is the float 0.99f widened to double, about 0.9900000095, because the token
  // is parsed in single precision. The double literal 0.99 would not match.
  EXPECT_DOUBLE_EQ(seq[0]->as<nn::Dropout>()->options.p(), 0.99f);
}

// The conversion itself accepts "inf" and "nan", so the range check has to refuse them. The upper
// bound is exclusive: "1" is refused while 0.99 is accepted above.
TEST(DropoutRule, RefusesProbabilitiesOutsideTheUnitInterval) {
  for (const char* owner : {"MLP", "CustomConv2d", "CustomConv1d"}) {
    for (const char* token : {"1", "1.0", "-0.1", "1.5", "inf", "nan", "-nan"}) {
      nn::Sequential seq;
      EXPECT_THROWS_WITH(
          append_dropout(seq, parse_dropouts({token}, dropout_message(owner), dropout_rule(owner)).at(0)), OptionError,
          std::string(owner) + " dropout probabilities must be >= 0.0 and < 1.0")
          << token;
      // The refusal comes before anything is appended, so the Sequential is left unchanged.
      EXPECT_EQ(seq->size(), 0u);
    }
  }
  nn::Sequential seq;
  // "p=0.1" does not start with a number, so this is the conversion's std::invalid_argument and
  // not the OptionError of a value out of range.
  EXPECT_THROW(append_dropout(seq, parse_dropouts({"p=0.1"}, dropout_message("MLP"), dropout_rule("MLP")).at(0)),
               std::invalid_argument);
}

// Matching is case-sensitive and does not trim, and a name outside the set appends nothing instead
// of throwing. A misspelt norm is therefore silent, unlike a misspelt activation.
TEST(NormRule, NamesSelectNormsExactly) {
  struct Case {
    const char* name;
    NormDims dims;
    // GroupNorm is expected for both NormDims values because that module takes only a channel
    // count, while batch and instance norms have separate 1d and 2d types.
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
    append_norm(seq, parse_norm(c.name), 6, c.dims);
    if (c.type == nullptr) {
      EXPECT_EQ(seq->size(), 0u) << c.name;
    } else {
      EXPECT_EQ(child_types(*seq), std::vector<std::string>{c.type}) << c.name;
    }
  }
}

TEST(NormRule, NormsCoverTheLayerWidthWithDefaultOptions) {
  // The Sequential only collects modules for inspection; this mix of 1d and 2d norms could not run
  // as a chain. The indices below follow the order of these calls.
  nn::Sequential seq;
  append_norm(seq, Norm::Batch, 6, NormDims::One);
  append_norm(seq, Norm::Batch, 6, NormDims::Two);
  append_norm(seq, Norm::Group, 6, NormDims::One);
  append_norm(seq, Norm::Instance, 6, NormDims::One);
  append_norm(seq, Norm::Instance, 6, NormDims::Two);
  const auto& bn1 = seq[0]->as<nn::BatchNorm1d>()->options;
  EXPECT_EQ(bn1.num_features(), 6);
  EXPECT_TRUE(bn1.affine());
  EXPECT_TRUE(bn1.track_running_stats());
  EXPECT_EQ(seq[1]->as<nn::BatchNorm2d>()->options.num_features(), 6);
  const auto& group = seq[2]->as<nn::GroupNorm>()->options;
  // The channel count must be divisible by the number of groups: 6 channels in 2 groups makes 3
  // per group.
  EXPECT_EQ(group.num_groups(), 2);
  EXPECT_EQ(group.num_channels(), 6);
  const auto& in1 = seq[3]->as<nn::InstanceNorm1d>()->options;
  EXPECT_EQ(in1.num_features(), 6);
  // Without affine parameters instance norm has no learned scale or shift, unlike the batch norm
  // above.
  EXPECT_FALSE(in1.affine());
  EXPECT_EQ(seq[4]->as<nn::InstanceNorm2d>()->options.num_features(), 6);
}

// The return value is the width the next layer must accept: GLU gates one half of its input with
// the other, so 8 becomes 4 and 6 becomes 3, while the other names keep the width.
TEST(LayerActivationChoice, AppendsTheModuleAndTracksGluHalving) {
  nn::Sequential seq;
  EXPECT_EQ(append_layer_activation(seq, "ReLU", 8), 8);
  EXPECT_EQ(append_layer_activation(seq, "None", 8), 8);
  EXPECT_EQ(append_layer_activation(seq, "GLU", 8, 1), 4);
  EXPECT_EQ(append_layer_activation(seq, "GLU", 6), 3);
  EXPECT_EQ(append_layer_activation(seq, "LeakyReLU", 5), 5);
  // "None" is accepted but adds no child, which is why the first GLU sits at index 1 although it
  // was the third call.
  EXPECT_EQ(child_types(*seq), (std::vector<std::string>{"ReLU", "GLU", "GLU", "LeakyReLU"}));
  EXPECT_EQ(seq[1]->as<nn::GLU>()->options.dim(), 1);
  // Without the fourth argument GLU splits the last dimension; the earlier call passed 1 to split
  // dimension 1.
  EXPECT_EQ(seq[2]->as<nn::GLU>()->options.dim(), -1);
}

// A GLU after an odd width would fail in the first forward pass ("Halving dimension must be even").
TEST(LayerActivationChoice, RefusesAGluAfterAnOddWidth) {
  nn::Sequential seq;
  EXPECT_THROWS_WITH(append_layer_activation(seq, "GLU", 7), OptionError,
                     "GLU halves the width of the layer before it, so it needs an even width; got 7.");
  EXPECT_EQ(seq->size(), 0u);
}

// Names must match exactly, including case and spaces. An unknown one is refused before a module
// is added, so a typo cannot quietly leave a layer without its activation.
TEST(LayerActivationChoice, RefusesNamesOutsideTheTable) {
  for (const char* name : {"relu", "ReLU ", "Swish", ""}) {
    nn::Sequential seq;
    EXPECT_THROWS_WITH(append_layer_activation(seq, name, 4), OptionError,
                       std::string("MLP unknown activation function ") + name);
    EXPECT_EQ(seq->size(), 0u);
  }
}

}  // namespace
