/*
 * Checks two configurable convolution stacks, one taking square three-channel images and one
 * taking rows of numbers, against module lists, sizes and messages worked out by hand. A case
 * starts from default options, edits a few fields through a lambda and builds the model. Tests
 * then read error_text before trusting sizes or running forward, since a refused option leaves a
 * partly built object instead of throwing. Helpers reduce the built layers to type names,
 * convolution settings and the input width of the first fully connected layer, so tables of cases
 * can be compared in one loop.
 */
#include "models/CustomConv.h"

#include "ModuleTypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

namespace nn = torch::nn;
using vandel::testing::child_names;
using vandel::testing::child_types;
using vandel::testing::same_state;
using vision::models::CustomConv1dImpl;
using vision::models::CustomConv1dOptions;
using vision::models::CustomConv2dImpl;
using vision::models::CustomConv2dOptions;
using vision::models::CustomConvOptions;
using Shape = std::vector<int64_t>;
using Tokens = std::vector<std::string>;
using Types = std::vector<std::string>;

// Construction with a refused option still returns an object, with the reason in error_text, so a
// caller must look there before using the layers. An exception comes out of here when a token that
// is read cannot be parsed as a number.
std::shared_ptr<CustomConv2dImpl> conv2d(const CustomConv2dOptions& o) { return std::make_shared<CustomConv2dImpl>(o); }

std::shared_ptr<CustomConv1dImpl> conv1d(const CustomConv1dOptions& o) { return std::make_shared<CustomConv1dImpl>(o); }

// The trainer's defaults (28-pixel images), changed field by field in the cases below.
template <typename F>
CustomConv2dOptions image(F change) {
  // Taking the change as a template parameter lets the cases pass generic lambdas, and also lets a
  // std::function over the shared base options be applied to this derived type.
  CustomConv2dOptions o;
  change(o);
  return o;
}

// The trainer's defaults over 28 columns, changed field by field in the cases below.
template <typename F>
CustomConv1dOptions row(F change) {
  // This options type has no column count of its own to fall back on, so 28 is given here; a case
  // wanting another length overwrites it with n_in inside its change.
  CustomConv1dOptions o(28);
  change(o);
  return o;
}

CustomConv1dOptions columns(int64_t n) { return CustomConv1dOptions(n); }

// Input width of the first fully connected layer, or -1 without one.
int64_t first_linear_inputs(const nn::Sequential& seq) {
  // Children come in the order they were added, so the first match is the layer right after
  // Flatten. Its in_features is channels times remaining positions, which makes one number a check
  // on the whole size calculation before it: 8 channels of 14 x 14 maps give 1568.
  for (const auto& child : seq->children()) {
    if (auto linear = std::dynamic_pointer_cast<nn::LinearImpl>(child)) {
      return linear->options.in_features();
    }
  }
  return -1;
}

// One expected layout: the options, the module type names in order, and the input width of the
// first fully connected layer. The label is appended to failure messages, because the loop over
// the table would otherwise not tell which row failed.
template <typename Options>
struct StructureCase {
  const char* label;
  Options options;
  Types types;
  int64_t linear_inputs;
};

// Pins the order inside a layer: convolution or linear, activation, dropout, norm, then pooling
// for convolutions. An adaptive pooling head and Flatten sit between the two kinds of layer. The
// number of layers is the size tokens plus one for the output, and num_linear counts the fully
// connected ones from the end.
TEST(CustomConv2d, StructureFollowsTheOptions) {
  const StructureCase<CustomConv2dOptions> cases[] = {
      {"defaults",
       {},
       {"Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       16},
      {"concat pools",
       image([](auto& o) {
         // Concatenating max and average pooling doubles the channels, in the layers and again in
         // the head: 64 from the second convolution become 128 after its pool and 256 after the
         // head. The single "Cat" token is reused for both layers and the head.
         o.layer_sizes({"32", "64"});
         o.pooling_layers({"Cat"});
       }),
       {"Conv2d", "ReLU", "BatchNorm2d", "ConcatPool2d", "Conv2d", "ReLU", "BatchNorm2d", "ConcatPool2d",
        "AdaptiveConcatPool2d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       256},
      {"max then no head",
       image([](auto& o) {
         o.layer_sizes({"8"});
         // Pooling tokens are read one per convolution, and the next one picks the head. Here the
         // first halves 28 to 14 and "None" drops the adaptive pool, so Flatten hands over whole
         // 14 x 14 maps instead of one value per channel.
         o.pooling_layers({"Max", "None"});
         o.norm("None");
       }),
       {"Conv2d", "ReLU", "MaxPool2d", "Flatten", "Linear", "ReLU"},
       14 * 14 * 8},
      {"empty pooling list",
       image([](auto& o) {
         o.layer_sizes({"8", "4"});
         // An empty list falls back to max pooling in the layers and in the head, which is
         // different from asking for "None".
         o.pooling_layers({});
       }),
       {"Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d", "Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d", "AdaptiveMaxPool2d",
        "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       4},
      {"no activation, dropout, group norm",
       image([](auto& o) {
         o.activation("None");
         // One dropout token serves the fully connected layer too, so Dropout appears twice. With
         // no activation it follows the convolution directly, still ahead of the norm.
         o.dropouts({"0.25"});
         o.norm("Group");
       }),
       {"Conv2d", "Dropout", "GroupNorm", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten", "Linear", "Dropout",
        "GroupNorm"},
       16},
      {"fraction, average pools",
       image([](auto& o) {
         // A size with a decimal point is a multiple of the incoming channels. Half of 3 is 1.5,
         // cut down to 1; in the next case "2.0" gives 6, not 2 units.
         o.layer_sizes({"0.5"});
         o.pooling_layers({"Avg"});
       }),
       {"Conv2d", "ReLU", "BatchNorm2d", "AvgPool2d", "AdaptiveAvgPool2d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       1},
      {"fraction above one",
       image([](auto& o) { o.layer_sizes({"2.0"}); }),
       {"Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       6},
      {"two linear layers, instance norm",
       image([](auto& o) {
         // Two size tokens and the output make three layers. With two of them fully connected,
         // only "8" sizes a convolution, and "4" becomes the width of the first linear layer,
         // which itself takes 8 inputs.
         o.layer_sizes({"8", "4"});
         o.num_linear(2);
         o.norm("Instance");
       }),
       {"Conv2d", "ReLU", "InstanceNorm2d", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten", "Linear", "ReLU",
        "InstanceNorm1d", "Linear", "ReLU", "InstanceNorm1d"},
       8},
      {"glu halves the channels",
       image([](auto& o) {
         // GLU uses half of its input channels as a gate for the other half, so 8 become 4. The
         // norm, the pool and the next layer have to be sized by the 4, or forward would fail on a
         // channel mismatch.
         o.layer_sizes({"8"});
         o.activation("GLU");
       }),
       {"Conv2d", "GLU", "BatchNorm2d", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten", "Linear", "GLU", "BatchNorm1d"},
       4},
  };
  for (const auto& c : cases) {
    auto model = conv2d(c.options);
    EXPECT_EQ(model->error_text, "None") << c.label;
    EXPECT_EQ(child_names(*model), Types{"CustomConv2d"}) << c.label;
    EXPECT_EQ(child_types(*model->layers), c.types) << c.label;
    EXPECT_EQ(first_linear_inputs(model->layers), c.linear_inputs) << c.label;
  }
}

// The settings of one convolution, small enough to compare and print. Kernel, stride and dilation
// hold the first dimension alone, so a difference in the second dimension of a 2d convolution
// would not show here.
struct ConvShape {
  int64_t in, out, kernel, stride, dilation;
  bool operator==(const ConvShape& o) const {
    return in == o.in && out == o.out && kernel == o.kernel && stride == o.stride && dilation == o.dilation;
  }
};

// GoogleTest uses this to print a mismatch as text such as "3->4 k5 s2 d1" instead of raw bytes.
// It has to stand in the same namespace as the struct to be found.
std::ostream& operator<<(std::ostream& os, const ConvShape& c) {
  return os << c.in << "->" << c.out << " k" << c.kernel << " s" << c.stride << " d" << c.dilation;
}

// Collects the settings of the convolutions in stack order. The cast skips children of other
// types, so the result has one entry per convolution and its length is checked along with its
// contents.
template <typename ConvImpl>
std::vector<ConvShape> convolutions(const nn::Sequential& seq) {
  std::vector<ConvShape> shapes;
  for (const auto& child : seq->children()) {
    if (auto conv = std::dynamic_pointer_cast<ConvImpl>(child)) {
      const auto& o = conv->options;
      shapes.push_back(
          {o.in_channels(), o.out_channels(), (*o.kernel_size())[0], (*o.stride())[0], (*o.dilation())[0]});
    }
  }
  return shapes;
}

// A list shorter than the stack repeats its last token: kernels 5, 3 become 5, 3, 3 and strides 2,
// 1 become 2, 1, 1. The dilation list covers the three convolutions exactly and shows that the
// third token reaches the third layer.
TEST(CustomConv2d, ConvolutionsReadTheirListsLayerByLayer) {
  auto model = conv2d(image([](auto& o) {
    o.layer_sizes({"4", "8", "8"});
    o.kernel_sizes({"5", "3"});
    o.strides({"2", "1"});
    o.dilations({"1", "1", "2"});
  }));
  ASSERT_EQ(model->error_text, "None");
  // The extra parentheses keep the commas inside the braces from being taken by the preprocessor
  // as separate macro arguments.
  EXPECT_EQ(convolutions<nn::Conv2dImpl>(model->layers),
            (std::vector<ConvShape>{{3, 4, 5, 2, 1}, {4, 8, 3, 1, 1}, {8, 8, 3, 1, 2}}));
  const auto& first = model->layers[0]->as<nn::Conv2d>()->options;
  // The padding option is a variant that can also hold "same" or "valid", so the numeric
  // alternative has to be picked out first. Padding stays 1 although the kernel is 5, which is why
  // this layer shrinks its maps.
  EXPECT_EQ(torch::IntArrayRef(c10::get<torch::ExpandingArray<2>>(first.padding())).vec(), (Shape{1, 1}));
  EXPECT_TRUE(first.bias());
  // Three size tokens plus the output layer.
  EXPECT_EQ(model->num_layers, 4);

  // Without kernel, stride and dilation lists every layer keeps 3, 1 and 1.
  auto plain = conv2d(image([](auto& o) {
    o.layer_sizes({"4", "6"});
    o.kernel_sizes({});
    o.strides({});
    o.dilations({});
  }));
  EXPECT_EQ(convolutions<nn::Conv2dImpl>(plain->layers), (std::vector<ConvShape>{{3, 4, 3, 1, 1}, {4, 6, 3, 1, 1}}));
  // Index 4 is the second convolution, after the first layer's convolution, activation, norm and
  // pool. It must accept 64 channels, twice the 32 of the layer before, because the concatenating
  // pool doubled them.
  EXPECT_EQ(conv2d(image([](auto& o) {
              o.layer_sizes({"32", "64"});
              o.pooling_layers({"Cat"});
            }))
                ->layers[4]
                ->as<nn::Conv2d>()
                ->options.in_channels(),
            64);
}

// The names carry the registered child's name and the module's position in the stack. Positions 1,
// 3, 4, 5 and 7 are missing since activations, pools and Flatten own no tensors. Inserting a
// module or reordering the stack shifts these keys, and state saved under the old names would no
// longer match.
TEST(CustomConv2d, ParameterAndBufferNames) {
  auto model = conv2d({});
  EXPECT_EQ(model->named_parameters().keys(),
            (Types{"CustomConv2d.0.weight", "CustomConv2d.0.bias", "CustomConv2d.2.weight", "CustomConv2d.2.bias",
                   "CustomConv2d.6.weight", "CustomConv2d.6.bias", "CustomConv2d.8.weight", "CustomConv2d.8.bias"}));
  EXPECT_EQ(model->named_buffers().keys(),
            (Types{"CustomConv2d.2.running_mean", "CustomConv2d.2.running_var", "CustomConv2d.2.num_batches_tracked",
                   "CustomConv2d.8.running_mean", "CustomConv2d.8.running_var", "CustomConv2d.8.num_batches_tracked"}));
}

// One refused configuration. The registered flag tells whether the stack had already been attached
// to the model when construction stopped, and types lists the modules added up to that point,
// which fixes where in the build the check takes place.
template <typename Options>
struct ErrorCase {
  const char* label;
  Options options;
  const char* message;
  bool registered;
  Types types;
};

// num_linear is judged before anything is registered, so those cases leave no children. The other
// options are judged while the stack grows, so the child exists and holds what came before the
// refusal.
TEST(CustomConv2d, RefusedOptionsStopConstructionWithTheirMessage) {
  const char* num_linear = "CustomConv2d num_linear must >= 1 and less than number of layers.";
  const char* pooling = "CustomConv2d pooling layers must be Avg, Max, Cat, or None";
  const ErrorCase<CustomConv2dOptions> cases[] = {
      {"num_linear equal to the layer count",
       image([](auto& o) {
         // Three sizes and the output make four layers; four fully connected ones would leave no
         // convolution. In the same way, num_linear 2 is too many for the default options, which
         // have two layers.
         o.layer_sizes({"4", "4", "4"});
         o.num_linear(4);
       }),
       num_linear,
       false,
       {}},
      {"num_linear zero", image([](auto& o) { o.num_linear(0); }), num_linear, false, {}},
      {"num_linear negative", image([](auto& o) { o.num_linear(-1); }), num_linear, false, {}},
      {"num_linear without size tokens", image([](auto& o) { o.num_linear(2); }), num_linear, false, {}},
      {"a size of no units",
       image([](auto& o) { o.layer_sizes({"0"}); }),
       "CustomConv2d Layer Sizes must be integers >= 1 or fractions above 0, got 0",
       true,
       {}},
      {"a negative size in the second layer",
       image([](auto& o) {
         // The first layer is complete, pool included, before the second size is read, so its four
         // modules stay in the stack.
         o.layer_sizes({"8", "-5"});
       }),
       "CustomConv2d Layer Sizes must be integers >= 1 or fractions above 0, got -5",
       true,
       {"Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d"}},
      {"kernel zero",
       image([](auto& o) { o.kernel_sizes({"0"}); }),
       "CustomConv2d kernel_sizes must be integers >= 1",
       true,
       {}},
      {"stride of a fully connected layer",
       image([](auto& o) {
         o.layer_sizes({"8"});
         // The second stride belongs to the fully connected layer, which has no use for one, yet
         // it is still checked. The head and Flatten are already in place by then, so the refusal
         // comes after them and before Linear.
         o.strides({"3", "0"});
       }),
       "CustomConv2d strides must be integers >= 1",
       true,
       {"Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten"}},
      {"dilation negative",
       image([](auto& o) { o.dilations({"-2"}); }),
       "CustomConv2d dilations must be integers >= 1",
       true,
       {}},
      {"pooling word", image([](auto& o) { o.pooling_layers({"Sum"}); }), pooling, true, {}},
      {"pooling in lower case", image([](auto& o) { o.pooling_layers({"max"}); }), pooling, true, {}},
      {"head word",
       image([](auto& o) {
         // With one convolution the second token names the head. The word is rejected once the
         // first layer is finished, while a bad word for the layer itself is caught before its
         // convolution is added.
         o.pooling_layers({"Max", "Bogus"});
       }),
       pooling,
       true,
       {"Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d"}},
      {"activation",
       image([](auto& o) { o.activation("Swish"); }),
       "MLP unknown activation function Swish",
       true,
       {"Conv2d"}},
      {"dropout of the second layer",
       image([](auto& o) {
         // The upper bound is exclusive: 0.5 is accepted for the convolution and 1.0 refused for
         // the next layer. Linear and ReLU are already added, since the probability is read after
         // the activation.
         o.dropouts({"0.5", "1.0"});
       }),
       "CustomConv2d dropout probabilities must be >= 0.0 and < 1.0",
       true,
       {"Conv2d", "ReLU", "Dropout", "BatchNorm2d", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten", "Linear", "ReLU"}},
  };
  for (const auto& c : cases) {
    auto model = conv2d(c.options);
    EXPECT_EQ(model->error_text, c.message) << c.label;
    EXPECT_EQ(child_names(*model), c.registered ? Types{"CustomConv2d"} : Types{}) << c.label;
    // The stack can be dereferenced even when num_linear was refused; it is then empty, not null.
    EXPECT_EQ(child_types(*model->layers), c.types) << c.label;
  }
}

// Layer by layer, the first bad option decides: a refusal in an early layer stops construction
// before any later token is read, so a later token without a number raises nothing, and tokens past
// the last layer are never read at all.
TEST(CustomConv2d, TheFirstBadOptionInLayerOrderDecides) {
  // Both "wide" and "none" would throw if parsed. The zero kernel of the first layer is met
  // earlier, so the result is a message instead of an exception.
  auto refused = conv2d(image([](auto& o) {
    o.layer_sizes({"8", "wide"});
    o.kernel_sizes({"0"});
    o.dropouts({"none"});
  }));
  EXPECT_EQ(refused->error_text, "CustomConv2d kernel_sizes must be integers >= 1");
  EXPECT_EQ(child_types(*refused->layers), Types{});

  // The "x" belongs to the second layer's stride. The first layer's dropout of 1.5 stops the build
  // before that token is reached.
  auto dropout_first = conv2d(image([](auto& o) {
    o.dropouts({"1.5"});
    o.strides({"1", "x"});
  }));
  EXPECT_EQ(dropout_first->error_text, "CustomConv2d dropout probabilities must be >= 0.0 and < 1.0");

  // The defaults have two layers, so the third entries are out of reach. "k" and "p" would throw,
  // and a stride of 0 or a pool called "Sum" would be refused, if they were read.
  auto unread = conv2d(image([](auto& o) {
    o.kernel_sizes({"3", "3", "k"});
    o.strides({"1", "1", "0"});
    o.pooling_layers({"Max", "Max", "Sum"});
    o.dropouts({"0", "0", "p"});
  }));
  EXPECT_EQ(unread->error_text, "None");
  EXPECT_EQ(unread->output_width, 16);
}

// The largest num_linear that passes: four layers, three of them fully connected, with one
// convolution left in front. Together with the refused value of 4 this pins both sides of the
// limit.
TEST(CustomConv2d, AllButOneLayerMayBeFullyConnected) {
  auto model = conv2d(image([](auto& o) {
    o.layer_sizes({"4", "4", "4"});
    o.num_linear(3);
  }));
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(child_types(*model->layers),
            (Types{"Conv2d", "ReLU", "BatchNorm2d", "MaxPool2d", "AdaptiveMaxPool2d", "Flatten", "Linear", "ReLU",
                   "BatchNorm1d", "Linear", "ReLU", "BatchNorm1d", "Linear", "ReLU", "BatchNorm1d"}));
}

// Text that does not start as a number is an exception, unlike a number out of range for the
// option, which goes to error_text. The dilation shows a third outcome: 99999999999 is a valid
// number but too large for a 32-bit integer, so it raises out_of_range.
TEST(CustomConv2d, TokensWithoutANumberThrow) {
  EXPECT_THROW(conv2d(image([](auto& o) { o.layer_sizes({"wide"}); })), std::invalid_argument);
  EXPECT_THROW(conv2d(image([](auto& o) { o.kernel_sizes({"k3"}); })), std::invalid_argument);
  EXPECT_THROW(conv2d(image([](auto& o) { o.strides({"1", "x"}); })), std::invalid_argument);
  EXPECT_THROW(conv2d(image([](auto& o) { o.dilations({"99999999999"}); })), std::out_of_range);
  EXPECT_THROW(conv2d(image([](auto& o) { o.dropouts({"none"}); })), std::invalid_argument);
}

template <typename Options>
struct ForwardCase {
  const char* label;
  Options options;
  int64_t linear_inputs;  // 0: not checked
};

// Runs real batches through the stacks. A wrong count of the flattened inputs would make the first
// linear layer reject its input, so a successful pass confirms the size calculation as well as the
// output width.
TEST(CustomConv2d, ForwardShapes) {
  const ForwardCase<CustomConv2dOptions> cases[] = {
      {"defaults", {}, 16},
      // (28 - 4 + 1) / 2 + 1 = 13
      {"kernel 5, stride 2, no head", image([](auto& o) {
         o.layer_sizes({"8"});
         o.kernel_sizes({"5"});
         o.strides({"2"});
         o.pooling_layers({"None"});
         o.n_out(5);
       }),
       13 * 13 * 8},
      // 32 -> 30 (dilation 2) -> 15 (Avg) -> 13, no pooling, no head
      {"dilation 2, average then none", image([](auto& o) {
         o.image_size(32);
         o.layer_sizes({"8", "6"});
         o.dilations({"2"});
         o.pooling_layers({"Avg", "None"});
         o.n_out(3);
       }),
       13 * 13 * 6},
      {"concat pools, library defaults", image([](auto& o) {
         o.layer_sizes({"4"});
         o.kernel_sizes({});
         o.strides({});
         o.dilations({});
         o.pooling_layers({"Cat"});
         o.n_out(7);
       }),
       16},
      // 29 -> 10 (kernel 4, stride 3) -> 5 (Max); concat head gives 12, then 6 and 4 outputs
      {"stride 3, concat head, two linear", image([](auto& o) {
         o.image_size(29);
         // The fraction belongs to a fully connected layer here and is taken of its flattened
         // inputs: half of the 12 values from the concat head gives 6, not half of the 6
         // convolution channels.
         o.layer_sizes({"6", "0.5"});
         o.num_linear(2);
         o.kernel_sizes({"4"});
         o.strides({"3"});
         o.pooling_layers({"Max", "Cat"});
         o.n_out(4);
       }),
       12},
      // 28 -> 26 -> 13 (Max) -> 13 -> 6 (Avg) -> 6, no pooling, concat head
      {"every pooling kind", image([](auto& o) {
         o.layer_sizes({"8", "8", "8"});
         o.kernel_sizes({"5", "3"});
         // Four tokens for three convolutions: the first three go to the layers in order and the
         // fourth picks the head, which doubles 8 channels to 16.
         o.pooling_layers({"Max", "Avg", "None", "Cat"});
         o.n_out(2);
       }),
       16},
      {"no pooling at all", image([](auto& o) {
         o.layer_sizes({"8", "8"});
         o.pooling_layers({"None"});
         o.norm("Group");
       }),
       28 * 28 * 8},
  };
  for (const auto& c : cases) {
    auto model = conv2d(c.options);
    ASSERT_EQ(model->error_text, "None") << c.label;
    if (c.linear_inputs > 0) {
      EXPECT_EQ(first_linear_inputs(model->layers), c.linear_inputs) << c.label;
    }
    // With a "None" head the linear layer fits only particular map sizes, so the batch has to use
    // the image size the model was built for.
    const auto side = c.options.image_size();
    EXPECT_EQ(model->forward(torch::randn({2, 3, side, side})).sizes().vec(), (Shape{2, c.options.n_out()})) << c.label;
  }
}

// Sides by hand. Adaptive heads take every side that leaves maps: a 3 x 3 convolution with
// padding 1 keeps the side and the 2 x 2 pooling needs 2. With the "None" head the fully connected
// layer takes the maps of image_size alone: 28 -> 14 is also reached from 29; kernel 5, stride 2
// gives floor((s - 3) / 2) + 1, so 28 -> 13 -> 6 is also reached from 25 to 27.
TEST(CustomConv2d, ImageSidesAreTheSidesForwardTakes) {
  // A default-constructed range carries the value that stands for no upper limit. Taking it from
  // the type spares the test from repeating the number.
  const auto open = vision::models::ImageSides().largest;
  struct Case {
    const char* label;
    CustomConv2dOptions options;
    int64_t smallest, largest;
  };
  const Case cases[] = {
      {"defaults", {}, 2, open},
      {"no pooling, adaptive head", image([](auto& o) {
         o.pooling_layers({"None", "Avg"});
       }),
       1, open},
      {"max pool, then the head keeps the maps", image([](auto& o) {
         o.pooling_layers({"Max", "None"});
       }),
       28, 29},
      {"kernel 5, stride 2, max pool, no head", image([](auto& o) {
         o.kernel_sizes({"5"});
         o.strides({"2"});
         o.pooling_layers({"Max", "None"});
       }),
       25, 28},
      {"two layers of kernel 5 without pooling", image([](auto& o) {
         o.layer_sizes({"4", "4"});
         o.kernel_sizes({"5"});
         o.pooling_layers({"None"});
         // Each kernel of 5 with padding 1 takes 2 off the side, 10 -> 8 -> 6. Without strides or
         // pooling there is no rounding for a neighbouring side to disappear into, so exactly one
         // side fits.
         o.image_size(10);
       }),
       10, 10},
  };
  for (const auto& c : cases) {
    auto model = conv2d(c.options);
    ASSERT_EQ(model->error_text, "None") << c.label;
    const auto sides = model->image_sides();
    EXPECT_EQ(sides.smallest, c.smallest) << c.label;
    EXPECT_EQ(sides.largest, c.largest) << c.label;
    // The batches below hold one image. In training mode the batch norm after the linear layer
    // refuses a single row, which would look like a side that does not fit.
    model->eval();
    torch::NoGradGuard no_grad;
    // The cap of 40 stands in for an unlimited upper end and keeps the input small; finite limits
    // in the table lie below it and are tested exactly.
    for (const int64_t side : {c.smallest, std::min<int64_t>(c.largest, 40)}) {
      EXPECT_EQ(model->forward(torch::randn({1, 3, side, side})).size(1), 16) << c.label << " at " << side;
    }
    // A smallest side of 1 has no smaller image to try.
    if (c.smallest > 1) {
      EXPECT_THROW(model->forward(torch::randn({1, 3, c.smallest - 1, c.smallest - 1})), c10::Error) << c.label;
    }
    // One past the upper limit yields larger maps than the linear layer was sized for: side 30
    // gives 15 x 15 where 14 x 14 is expected.
    if (c.largest != open) {
      EXPECT_THROW(model->forward(torch::randn({1, 3, c.largest + 1, c.largest + 1})), c10::Error) << c.label;
    }
  }
  // A kernel that leaves the model's own image no maps: no side fits the fully connected layer.
  EXPECT_TRUE(conv2d(image([](auto& o) {
                o.image_size(2);
                o.kernel_sizes({"7"});
                o.pooling_layers({"None"});
              }))
                  ->image_sides()
                  .empty());
}

TEST(CustomConv2d, GluSplitsTheChannelsSoTheStackRuns) {
  auto model = conv2d(image([](auto& o) {
    o.layer_sizes({"8"});
    o.activation("GLU");
  }));
  // The last layer's GLU halves its 16 outputs as well.
  EXPECT_EQ(model->forward(torch::randn({2, 3, 28, 28})).sizes().vec(), (Shape{2, 8}));
}

// Same layout rules as for images, with two differences that change the numbers: the input counts
// as one channel, and there is no padding, so a kernel of 3 shortens the row by 2. Ten columns
// become 8, then 4 after pooling.
TEST(CustomConv1d, StructureFollowsTheOptions) {
  const StructureCase<CustomConv1dOptions> cases[] = {
      {"defaults",
       columns(10),
       {"Conv1d", "ReLU", "BatchNorm1d", "MaxPool1d", "AdaptiveMaxPool1d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       16},
      // 10 -> 8 -> 4 (Avg), no head
      {"average then none",
       row([](auto& o) {
         o.n_in(10);
         o.layer_sizes({"8"});
         o.pooling_layers({"Avg", "None"});
       }),
       {"Conv1d", "ReLU", "BatchNorm1d", "AvgPool1d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       32},
      // 20 - 8 - 1 + 1 = 12
      {"kernel 5, dilation 2",
       row([](auto& o) {
         o.n_in(20);
         o.layer_sizes({"4"});
         o.kernel_sizes({"5"});
         o.dilations({"2"});
         o.pooling_layers({"None"});
       }),
       {"Conv1d", "ReLU", "BatchNorm1d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       48},
      {"fraction of one channel",
       row([](auto& o) {
         o.n_in(10);
         // Half of the single input channel would cut down to 0; the result is held at 1 so the
         // convolution keeps an output.
         o.layer_sizes({"0.5"});
       }),
       {"Conv1d", "ReLU", "BatchNorm1d", "MaxPool1d", "AdaptiveMaxPool1d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       1},
      {"concat pools",
       row([](auto& o) {
         o.n_in(16);
         o.layer_sizes({"4", "6"});
         // Six channels double in the second layer's pool and again in the head, giving 24. The
         // length, 16 -> 14 -> 7 -> 5 -> 2, does not enter the count because the head reduces it
         // to one value per channel.
         o.pooling_layers({"Cat"});
       }),
       {"Conv1d", "ReLU", "BatchNorm1d", "ConcatPool1d", "Conv1d", "ReLU", "BatchNorm1d", "ConcatPool1d",
        "AdaptiveConcatPool1d", "Flatten", "Linear", "ReLU", "BatchNorm1d"},
       24},
      {"no activation, group norm",
       row([](auto& o) {
         o.n_in(10);
         o.activation("None");
         o.norm("Group");
       }),
       {"Conv1d", "GroupNorm", "MaxPool1d", "AdaptiveMaxPool1d", "Flatten", "Linear", "GroupNorm"},
       16},
      {"instance norm is one-dimensional",
       row([](auto& o) {
         o.n_in(10);
         o.norm("Instance");
       }),
       {"Conv1d", "ReLU", "InstanceNorm1d", "MaxPool1d", "AdaptiveMaxPool1d", "Flatten", "Linear", "ReLU",
        "InstanceNorm1d"},
       16},
  };
  for (const auto& c : cases) {
    auto model = conv1d(c.options);
    EXPECT_EQ(model->error_text, "None") << c.label;
    // The input norm is registered ahead of the stack, and that order carries over to the
    // parameter names.
    EXPECT_EQ(child_names(*model), (Types{"bNet", "CustomConv1d"})) << c.label;
    EXPECT_EQ(child_types(*model->layers), c.types) << c.label;
    EXPECT_EQ(first_linear_inputs(model->layers), c.linear_inputs) << c.label;
  }
}

// The norm works on the raw columns, so it has 30 features, one per column, while the first
// convolution sees one channel. The single stride token serves both convolutions, and the second
// kernel and dilation reach the second one.
TEST(CustomConv1d, InputNormAndConvolutions) {
  auto model = conv1d(row([](auto& o) {
    o.n_in(30);
    o.layer_sizes({"4", "6"});
    o.kernel_sizes({"5", "2"});
    o.strides({"2"});
    o.dilations({"1", "3"});
  }));
  ASSERT_EQ(model->error_text, "None");
  ASSERT_EQ(child_types(*model->b_net), Types{"BatchNorm1d"});
  const auto& bn = model->b_net[0]->as<nn::BatchNorm1d>()->options;
  EXPECT_EQ(bn.num_features(), 30);
  EXPECT_TRUE(bn.affine());
  EXPECT_EQ(convolutions<nn::Conv1dImpl>(model->layers), (std::vector<ConvShape>{{1, 4, 5, 2, 1}, {4, 6, 2, 2, 3}}));
  const auto& first = model->layers[0]->as<nn::Conv1d>()->options;
  EXPECT_EQ(torch::IntArrayRef(c10::get<torch::ExpandingArray<1>>(first.padding())).vec(), (Shape{0}));
}

// The norm's container still exists and can be asked for its size, but it is empty and not a
// child, so it adds no names to the model's state.
TEST(CustomConv1d, WithoutNormFirstOnlyTheStackIsRegistered) {
  auto model = conv1d(row([](auto& o) {
    o.n_in(10);
    o.norm_first(false);
  }));
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(child_names(*model), Types{"CustomConv1d"});
  EXPECT_EQ(model->b_net->size(), 0u);
}

// Rebuilds the forward pass by hand and compares. The input is shifted and scaled away from mean 0
// and variance 1, so that applying the norm by mistake, or leaving it out, changes what the stack
// receives.
TEST(CustomConv1d, ForwardAppliesTheInputNormOnlyWhenAsked) {
  for (bool norm_first : {true, false}) {
    auto model = conv1d(row([&](auto& o) {
      o.n_in(10);
      o.norm_first(norm_first);
    }));
    // The seed fixes the input only. The weights were drawn earlier, but both sides of the
    // comparison use the same layers, so their values do not matter.
    torch::manual_seed(3);
    const auto x = torch::randn({5, 10}) * 4 + 2;
    auto expected_in = x;
    if (norm_first) {
      // Batch norm in training mode divides by the biased variance plus 1e-5. Its fresh scale of 1
      // and shift of 0 leave the result as it is, so this formula is the complete norm.
      expected_in = (x - x.mean(0)) / torch::sqrt(x.var(0, /*unbiased=*/false) + 1e-5);
    }
    // The unsqueeze adds the channel dimension that the convolution expects: 5 x 10 becomes 5 x 1
    // x 10. The stack runs twice in training mode; the norms then use the current batch, not the
    // running averages changed by the first pass, so both results agree.
    const auto expected = model->layers->forward(expected_in.unsqueeze(1));
    EXPECT_TRUE(torch::allclose(model->forward(x), expected, 1e-4, 1e-4)) << norm_first;
  }
}

TEST(CustomConv1d, ParameterNames) {
  EXPECT_EQ(conv1d(columns(10))->named_parameters().keys(),
            (Types{"bNet.0.weight", "bNet.0.bias", "CustomConv1d.0.weight", "CustomConv1d.0.bias",
                   "CustomConv1d.2.weight", "CustomConv1d.2.bias", "CustomConv1d.6.weight", "CustomConv1d.6.bias",
                   "CustomConv1d.8.weight", "CustomConv1d.8.bias"}));
}

// The same stopping rules as in the image stack, with this stack's name in the messages. The
// activation message is the exception: it keeps its "MLP" prefix in both stacks.
TEST(CustomConv1d, RefusedOptionsStopConstructionWithTheirMessage) {
  const char* pooling = "CustomConv1d pooling layers must be Avg, Max, Cat, or None";
  const ErrorCase<CustomConv1dOptions> cases[] = {
      {"num_linear equal to the layer count",
       row([](auto& o) { o.num_linear(2); }),
       "CustomConv1d num_linear must >= 1 and less than number of layers.",
       false,
       {}},
      {"num_linear zero",
       row([](auto& o) { o.num_linear(0); }),
       "CustomConv1d num_linear must >= 1 and less than number of layers.",
       false,
       {}},
      {"a fraction of no units",
       row([](auto& o) { o.layer_sizes({"0.0"}); }),
       "CustomConv1d Layer Sizes must be integers >= 1 or fractions above 0, got 0.0",
       true,
       {}},
      {"kernel zero",
       row([](auto& o) { o.kernel_sizes({"0"}); }),
       "CustomConv1d kernel_sizes must be integers >= 1",
       true,
       {}},
      {"stride zero", row([](auto& o) { o.strides({"0"}); }), "CustomConv1d strides must be integers >= 1", true, {}},
      {"dilation of a fully connected layer",
       row([](auto& o) {
         // The zero belongs to the fully connected layer and is refused all the same, after the
         // head and Flatten have been added.
         o.dilations({"1", "0"});
       }),
       "CustomConv1d dilations must be integers >= 1",
       true,
       {"Conv1d", "ReLU", "BatchNorm1d", "MaxPool1d", "AdaptiveMaxPool1d", "Flatten"}},
      {"pooling word", row([](auto& o) { o.pooling_layers({"Mean"}); }), pooling, true, {}},
      {"head word",
       row([](auto& o) {
         o.pooling_layers({"Max", "Bogus"});
       }),
       pooling,
       true,
       {"Conv1d", "ReLU", "BatchNorm1d", "MaxPool1d"}},
      {"activation",
       row([](auto& o) { o.activation("gelu"); }),
       "MLP unknown activation function gelu",
       true,
       {"Conv1d"}},
      {"dropout negative",
       row([](auto& o) { o.dropouts({"-0.1"}); }),
       "CustomConv1d dropout probabilities must be >= 0.0 and < 1.0",
       true,
       {"Conv1d", "ReLU"}},
  };
  for (const auto& c : cases) {
    auto model = conv1d(c.options);
    EXPECT_EQ(model->error_text, c.message) << c.label;
    Types children;
    // With the default input norm, both children are attached by the time a layer option is
    // refused; a refused num_linear comes before either of them.
    if (c.registered) {
      children = {"bNet", "CustomConv1d"};
    }
    EXPECT_EQ(child_names(*model), children) << c.label;
    EXPECT_EQ(child_types(*model->layers), c.types) << c.label;
  }
}

TEST(CustomConv1d, TokensWithoutANumberThrow) {
  EXPECT_THROW(conv1d(row([](auto& o) { o.layer_sizes({"n"}); })), std::invalid_argument);
  EXPECT_THROW(conv1d(row([](auto& o) { o.kernel_sizes({"3", "three"}); })), std::invalid_argument);
  EXPECT_THROW(conv1d(row([](auto& o) { o.dropouts({".x"}); })), std::invalid_argument);
}

// Lengths follow floor((n - d (k - 1) - 1) / t) + 1 for kernel k, stride t and dilation d. Without
// a head the linear layer takes channels times length, so 12 columns under a kernel of 3 leave 10,
// and 6 channels make 60.
TEST(CustomConv1d, ForwardShapes) {
  const ForwardCase<CustomConv1dOptions> cases[] = {
      {"defaults", columns(10), 16},
      {"kernel 5, dilation 2, no head", row([](auto& o) {
         o.n_in(20);
         o.layer_sizes({"4"});
         o.kernel_sizes({"5"});
         o.dilations({"2"});
         o.pooling_layers({"None"});
         o.n_out(3);
       }),
       48},
      {"average then none", row([](auto& o) {
         o.n_in(10);
         o.layer_sizes({"8"});
         o.pooling_layers({"Avg", "None"});
         o.n_out(2);
       }),
       32},
      // 33 -> 16 (stride 2) -> 8 (Cat) -> 3 -> 1 (Max), max head
      {"stride 2, concat then max", row([](auto& o) {
         o.n_in(33);
         o.layer_sizes({"4", "8"});
         o.strides({"2"});
         o.pooling_layers({"Cat", "Max"});
         o.n_out(5);
       }),
       8},
      {"no input norm, no pooling", row([](auto& o) {
         o.n_in(12);
         o.layer_sizes({"6"});
         o.pooling_layers({"None"});
         o.norm_first(false);
         o.n_out(4);
       }),
       60},
  };
  for (const auto& c : cases) {
    auto model = conv1d(c.options);
    ASSERT_EQ(model->error_text, "None") << c.label;
    EXPECT_EQ(first_linear_inputs(model->layers), c.linear_inputs) << c.label;
    EXPECT_EQ(model->forward(torch::randn({3, c.options.n_in()})).sizes().vec(), (Shape{3, c.options.n_out()}))
        << c.label;
  }
}

// The fewest columns by hand, backwards from one value left: a pooling of 2 needs 2, a convolution
// of kernel k, stride t and dilation d needs t (m - 1) + d (k - 1) + 1 for m after it. Rows of
// that many columns run; one column fewer fails in libtorch. A stack built for rows too short
// for it still builds, its first fully connected layer taking one value per channel.
TEST(CustomConv1d, FewestColumnsAreTheShortestRowsForwardTakes) {
  // The change is stored as a function rather than as finished options, because the same edit is
  // applied to two different column counts.
  struct Case {
    const char* label;
    std::function<void(CustomConv1dOptions&)> change;
    int64_t fewest;
  };
  const Case cases[] = {
      {"defaults: 2 for the pooling, 4 for the convolution", [](auto&) {}, 4},
      {"two layers with pooling: 2, 4, 8, 10",
       [](auto& o) {
         o.layer_sizes({"4", "8"});
       },
       10},
      {"kernel 5, dilation 2, no pooling, average head",
       [](auto& o) {
         o.kernel_sizes({"5"});
         o.dilations({"2"});
         o.pooling_layers({"None", "Avg"});
       },
       9},
      {"two layers of stride 2 keeping their maps: 3, 7",
       [](auto& o) {
         // Working back from one value, the last convolution needs 2 * 0 + 2 + 1 = 3 columns and
         // the first needs 2 * 2 + 2 + 1 = 7 to deliver those 3.
         o.layer_sizes({"4", "4"});
         o.strides({"2"});
         o.pooling_layers({"None"});
       },
       7},
      {"concatenating pools", [](auto& o) { o.pooling_layers({"Cat"}); }, 4},
      {"average pools over three layers: 2, 4, 8, 10, 20, 22",
       [](auto& o) {
         o.layer_sizes({"2", "2", "2"});
         o.pooling_layers({"Avg"});
       },
       22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The model is built once with exactly enough columns and once with one too few. Both must
    // report the same minimum, which shows that it depends on the layer options and not on n_in.
    for (const int64_t n : {c.fewest, c.fewest - 1}) {
      auto options = columns(n);
      c.change(options);
      const auto model = conv1d(options);
      ASSERT_EQ(model->error_text, "None");
      EXPECT_EQ(model->fewest_columns(), c.fewest);
      model->eval();
      torch::NoGradGuard no_grad;
      if (n == c.fewest) {
        EXPECT_EQ(model->forward(torch::randn({2, n})).sizes().vec(), (Shape{2, 16}));
      } else {
        EXPECT_THROW(model->forward(torch::randn({2, n})), c10::Error);
      }
    }
  }
  // 2 columns under a kernel of 5 leave a length of -2 by the stack's count.
  std::shared_ptr<CustomConv1dImpl> model;
  // The assignment sits inside the assertion, which opens its own block, so the pointer is
  // declared outside to stay usable afterwards. The negative length must not reach the linear
  // layer's size: it falls back to one value for each of the 16 channels.
  ASSERT_NO_THROW(model = conv1d(row([](auto& o) {
                    o.n_in(2);
                    o.kernel_sizes({"5"});
                    o.pooling_layers({"None"});
                  })));
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(first_linear_inputs(model->layers), 16);
  EXPECT_EQ(model->fewest_columns(), 5);
}

// The convolution's 8 channels split to 4, and the 16 outputs of the last layer split to 8, so the
// returned rows are half as wide as n_out.
TEST(CustomConv1d, GluSplitsTheChannelsSoTheStackRuns) {
  auto model = conv1d(row([](auto& o) {
    o.n_in(10);
    o.layer_sizes({"8"});
    o.activation("GLU");
  }));
  EXPECT_EQ(model->forward(torch::randn({2, 10})).sizes().vec(), (Shape{2, 8}));
}

// Guards the order of the positional arguments. Several neighbours share a type, such as kernels,
// strides and dilations, so a swapped pair would compile; distinct values in the lists make it
// show up in the fields, the layers or the weights.
TEST(CustomConvStacks, PositionalArgumentsBuildWhatTheirOptionsBuild) {
  const auto image_options = image([](auto& o) {
    o.image_size(32);
    o.layer_sizes({"8", "0.5"});
    o.kernel_sizes({"5", "3"});
    o.strides({"2", "1"});
    o.dilations({"1", "2"});
    o.activation("GELU");
    o.dropouts({"0.1"});
    o.norm("Group");
    o.pooling_layers({"Avg", "Cat"});
    o.n_out(6);
  });
  torch::manual_seed(6);
  const auto expected_image = conv2d(image_options);
  // Seeding again before the second build makes both models draw the same random initial weights,
  // which the state comparison further down relies on.
  torch::manual_seed(6);
  const auto picture =
      std::make_shared<CustomConv2dImpl>(32, Tokens{"8", "0.5"}, 1, Tokens{"5", "3"}, Tokens{"2", "1"},
                                         Tokens{"1", "2"}, "GELU", Tokens{"0.1"}, "Group", Tokens{"Avg", "Cat"}, 6);
  ASSERT_EQ(picture->error_text, "None");
  EXPECT_EQ(picture->image_size, 32);
  EXPECT_EQ(picture->layer_sizes, image_options.layer_sizes());
  EXPECT_EQ(picture->num_linear, 1);
  EXPECT_EQ(picture->kernel_sizes, image_options.kernel_sizes());
  EXPECT_EQ(picture->strides, image_options.strides());
  EXPECT_EQ(picture->dilations, image_options.dilations());
  EXPECT_EQ(picture->activation, "GELU");
  EXPECT_EQ(picture->dropouts, image_options.dropouts());
  EXPECT_EQ(picture->norm, "Group");
  EXPECT_EQ(picture->pooling_layers, image_options.pooling_layers());
  EXPECT_EQ(picture->n_out, 6);
  EXPECT_EQ(child_types(*picture->layers), child_types(*expected_image->layers));
  EXPECT_TRUE(same_state(*picture, *expected_image));

  const auto row_options = row([](auto& o) {
    o.n_in(30);
    o.layer_sizes({"4", "6"});
    // Two of the three layers are fully connected, which leaves a single convolution. The second
    // kernel and dilation tokens are still read, but for a linear layer.
    o.num_linear(2);
    o.kernel_sizes({"5", "2"});
    o.strides({"2"});
    o.dilations({"1", "3"});
    o.activation("Tanh");
    o.dropouts({"0.2"});
    o.norm("Instance");
    o.pooling_layers({"Cat", "None"});
    o.n_out(3);
    o.norm_first(false);
  });
  torch::manual_seed(7);
  const auto expected_row = conv1d(row_options);
  torch::manual_seed(7);
  const auto signal =
      std::make_shared<CustomConv1dImpl>(30, Tokens{"4", "6"}, 2, Tokens{"5", "2"}, Tokens{"2"}, Tokens{"1", "3"},
                                         "Tanh", Tokens{"0.2"}, "Instance", Tokens{"Cat", "None"}, 3, false);
  ASSERT_EQ(signal->error_text, "None");
  EXPECT_EQ(signal->n_in, 30);
  EXPECT_FALSE(signal->norm_first);
  EXPECT_EQ(signal->layer_sizes, row_options.layer_sizes());
  EXPECT_EQ(signal->num_linear, 2);
  EXPECT_EQ(signal->activation, "Tanh");
  EXPECT_EQ(signal->dropouts, row_options.dropouts());
  EXPECT_EQ(signal->norm, "Instance");
  EXPECT_EQ(signal->pooling_layers, row_options.pooling_layers());
  EXPECT_EQ(signal->n_out, 3);
  EXPECT_EQ(child_types(*signal->layers), child_types(*expected_row->layers));
  EXPECT_TRUE(same_state(*signal, *expected_row));
  // Kernels, strides and dilations are kept by no field: the convolutions show them.
  EXPECT_EQ(convolutions<nn::Conv1dImpl>(signal->layers), convolutions<nn::Conv1dImpl>(expected_row->layers));
  // Comparing the two models alone would pass if both misread the lists, so the values are also
  // spelled out. One entry is expected, since "6" sizes a fully connected layer.
  EXPECT_EQ(convolutions<nn::Conv1dImpl>(signal->layers), (std::vector<ConvShape>{{1, 4, 5, 2, 1}}));
}

// The width an owner sizes the next layer by is the width of the rows forward returns: a GLU
// after the last fully connected layer keeps half of its n_out outputs.
TEST(CustomConvStacks, OutputWidthIsTheWidthOfTheRowsReturned) {
  // The edits take the options base shared by both stacks, so one table drives the image model and
  // the row model with identical settings.
  struct Case {
    const char* label;
    std::function<void(CustomConvOptions&)> change;  // of the trainer's defaults, for both stacks
    int64_t width;
  };
  const Case cases[] = {
      {"defaults", [](CustomConvOptions&) {}, 16},
      {"glu", [](CustomConvOptions& o) { o.activation("GLU"); }, 8},
      {"glu, two linear layers",
       [](CustomConvOptions& o) {
         // The output is what counts for the width: the last layer produces 10 values and GLU
         // leaves 5. The halving of the earlier layers affects their own successors only.
         o.layer_sizes({"8", "12"});
         o.num_linear(2);
         o.activation("GLU");
         o.n_out(10);
       },
       5},
      {"glu, cat pools, no norm",
       [](CustomConvOptions& o) {
         o.layer_sizes({"8"});
         o.pooling_layers({"Cat"});
         o.activation("GLU");
         o.norm("None");
         o.n_out(6);
       },
       3},
      {"no activation",
       [](CustomConvOptions& o) {
         o.activation("None");
         o.n_out(7);
       },
       7},
  };
  for (const auto& c : cases) {
    auto picture = conv2d(image(c.change));
    ASSERT_EQ(picture->error_text, "None") << c.label;
    EXPECT_EQ(picture->output_width, c.width) << c.label;
    EXPECT_EQ(picture->forward(torch::randn({2, 3, 28, 28})).sizes().vec(), (Shape{2, c.width})) << c.label;

    auto twenty_columns = columns(20);
    c.change(twenty_columns);
    auto signal = conv1d(twenty_columns);
    ASSERT_EQ(signal->error_text, "None") << c.label;
    EXPECT_EQ(signal->output_width, c.width) << c.label;
    EXPECT_EQ(signal->forward(torch::randn({2, 20})).sizes().vec(), (Shape{2, c.width})) << c.label;
  }
  // A refused model reports width 0, whether it stopped before the stack was registered or inside
  // it.
  EXPECT_EQ(conv2d(image([](auto& o) { o.num_linear(0); }))->output_width, 0);
  EXPECT_EQ(conv1d(row([](auto& o) { o.pooling_layers({"Sum"}); }))->output_width, 0);
}

}  // namespace
