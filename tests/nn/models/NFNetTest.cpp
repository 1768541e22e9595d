#include "nn/models/NFNet.h"

#include "optim/SGD_AGC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Expect.h"

namespace {

using vision::models::_nfnetimpl::BasicBlock;
using vision::models::_nfnetimpl::Bottleneck;
using vision::models::_nfnetimpl::myconv1x1;
using vision::models::_nfnetimpl::myconv3x3;

void set_weight(const torch::nn::Conv2d& conv, const at::Tensor& weight) {
  torch::NoGradGuard no_grad;
  ASSERT_EQ(conv->weight.sizes(), weight.sizes());
  conv->weight.copy_(weight);
}

// 1 x 1 x 2 x 2 input with negative entries, so that a missing or misplaced ReLU shows.
at::Tensor small_input() { return torch::tensor({-1.0f, 2.0f, 3.0f, -4.0f}).reshape({1, 1, 2, 2}); }

// A kernel that copies its own channel through: weight[o][i] has a 1 in the middle when o == i.
at::Tensor pass_through_kernel(int64_t channels) {
  auto w = torch::zeros({channels, channels, 3, 3});
  for (int64_t c = 0; c < channels; ++c) {
    w[c][c][1][1] = 1.0f;
  }
  return w;
}

std::vector<int64_t> pair(const torch::ExpandingArray<2>& a) { return {(*a)[0], (*a)[1]}; }

// The 4-D parameters (the convolution weights and gains) in the given memory format, as the
// engine stores an image body's.
void to_memory_format(torch::nn::Module& module, torch::MemoryFormat format) {
  torch::NoGradGuard no_grad;
  for (auto& parameter : module.parameters())
    if (parameter.dim() == 4) parameter.set_data(parameter.contiguous(format));
}

std::vector<std::string> parameter_names(const torch::nn::Module& module) {
  std::vector<std::string> names;
  for (const auto& item : module.named_parameters()) {
    names.push_back(item.key());
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// ScaledStdConv2d and the two factories

TEST(ScaledStdConv2d, RecordsScaleEpsAndGainFromItsArguments) {
  struct Case {
    const char* what;
    torch::nn::Conv2dOptions options;
    bool gain;
    double gamma;
    double eps;
    bool use_layernorm;
    double expected_scale;  // (in_channels / groups) * kernel height * kernel width * gamma
    double expected_eps;
  };
  const std::vector<Case> cases = {
      {"2x3 kernel with layer norm", torch::nn::Conv2dOptions(2, 3, {2, 3}).bias(false), true, 0.5, 1e-3, true,
       2 * 2 * 3 * 0.5, 1e-6},
      {"grouped, no gain, no layer norm", torch::nn::Conv2dOptions(4, 6, 3).groups(2).bias(false), false, 2.0, 1e-5,
       false, 2 * 3 * 3 * 2.0, 1e-5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScaledStdConv2d conv(c.options, c.gain, c.gamma, c.eps, c.use_layernorm);
    EXPECT_EQ(conv.name, "ScaledStdConv2d");
    EXPECT_DOUBLE_EQ(conv.scale, c.expected_scale);
    EXPECT_DOUBLE_EQ(conv.eps, c.expected_eps);
    EXPECT_EQ(conv.use_gain, c.gain);
    EXPECT_EQ(conv.use_layernorm, c.use_layernorm);
    const auto params = conv->named_parameters();
    EXPECT_EQ(params.contains("gain"), c.gain);
    if (c.gain) {
      const int64_t out = c.options.out_channels();
      EXPECT_EQ(conv.gain.sizes(), (std::vector<int64_t>{out, 1, 1, 1}));
      EXPECT_TRUE(torch::equal(conv.gain, torch::ones({out, 1, 1, 1})));
      EXPECT_TRUE(conv.gain.requires_grad());
      // The member and the registered parameter are one tensor.
      EXPECT_TRUE(params["gain"].is_same(conv.gain));
    } else {
      EXPECT_FALSE(conv.gain.defined());
    }
  }
}

TEST(ScaledStdConv2d, RunsThePlainConvolutionWithItsWeightAsIs) {
  ScaledStdConv2d scaled(torch::nn::Conv2dOptions(1, 1, 2).bias(false), true, 1.0, 1e-5, false);
  set_weight(scaled, torch::tensor({1.0f, 2.0f, 3.0f, 4.0f}).reshape({1, 1, 2, 2}));
  {
    // A gain other than one must not change anything: it enters no computation.
    torch::NoGradGuard no_grad;
    scaled.gain.fill_(5.0f);
  }
  torch::nn::Conv2d conv = scaled;
  const auto x = torch::arange(1, 10, torch::kFloat).reshape({1, 1, 3, 3});
  // By hand: [1 2; 3 4] slid over [1 2 3; 4 5 6; 7 8 9], e.g. 1*1 + 2*2 + 3*4 + 4*5 = 37. A
  // standardised weight (zero mean, unit variance) would give entirely different numbers.
  const auto expected = torch::tensor({37.0f, 47.0f, 67.0f, 77.0f}).reshape({1, 1, 2, 2});
  EXPECT_TRUE(torch::allclose(conv(x), expected)) << conv(x);
  EXPECT_EQ(parameter_names(*conv), (std::vector<std::string>{"weight", "gain"}));
}

TEST(ScaledStdConv2d, FactoriesBuildBiasFreeConvolutionsWithAGainOfOnes) {
  struct Case {
    const char* what;
    std::function<ScaledStdConv2d()> make;
    int64_t kernel, stride, padding, groups;
    std::vector<int64_t> weight_shape;
    int64_t out_side;  // of a 5 x 5 input
  };
  const std::vector<Case> cases = {
      {"3x3 default stride", [] { return myconv3x3(4, 8); }, 3, 1, 1, 1, {8, 4, 3, 3}, 5},
      {"3x3 stride 2, 2 groups", [] { return myconv3x3(4, 8, 2, 2); }, 3, 2, 1, 2, {8, 2, 3, 3}, 3},
      {"1x1 default stride", [] { return myconv1x1(4, 6); }, 1, 1, 0, 1, {6, 4, 1, 1}, 5},
      {"1x1 stride 2", [] { return myconv1x1(4, 6, 2); }, 1, 2, 0, 1, {6, 4, 1, 1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conv = c.make();
    const auto& o = conv->options;
    EXPECT_EQ(pair(o.kernel_size()), (std::vector<int64_t>{c.kernel, c.kernel}));
    EXPECT_EQ(pair(o.stride()), (std::vector<int64_t>{c.stride, c.stride}));
    EXPECT_EQ(pair(c10::get<torch::ExpandingArray<2>>(o.padding())), (std::vector<int64_t>{c.padding, c.padding}));
    EXPECT_EQ(pair(o.dilation()), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(o.groups(), c.groups);
    EXPECT_FALSE(o.bias());
    EXPECT_FALSE(conv->bias.defined());
    EXPECT_EQ(conv->weight.sizes(), c.weight_shape);
    EXPECT_TRUE(torch::equal(conv.gain, torch::ones({c.weight_shape[0], 1, 1, 1})));
    EXPECT_DOUBLE_EQ(conv.eps, 1e-5);
    EXPECT_DOUBLE_EQ(conv.scale, static_cast<double>(c.weight_shape[1] * c.kernel * c.kernel));
    const auto y = conv->forward(torch::zeros({1, 4, 5, 5}));
    EXPECT_EQ(y.sizes(), (std::vector<int64_t>{1, c.weight_shape[0], c.out_side, c.out_side}));
  }
}

// ---------------------------------------------------------------------------------------------
// Blocks

TEST(NFNetBlocks, BasicBlockRefusesGroupsWidthAndDilationItCannotBuild) {
  struct Case {
    const char* what;
    long long groups, base_width, dilation;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"two groups", 2, 64, 1, "BasicBlock only supports groups=1 and base_width=64"},
      {"narrow width", 1, 32, 1, "BasicBlock only supports groups=1 and base_width=64"},
      {"groups are checked before dilation", 2, 64, 2, "BasicBlock only supports groups=1 and base_width=64"},
      {"dilation 2", 1, 64, 2, "BasicBlock only supports dilation=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROWS_WITH(
        BasicBlock(64, 64, 1, torch::nn::Sequential(nullptr), c.groups, c.base_width, c.dilation, 0.2, 1.0, "relu"),
        c10::Error,
        ::testing::AllOf(::testing::StartsWith(c.message), ::testing::HasSubstr("Exception raised from BasicBlock at "),
                         ::testing::HasSubstr("NFNet.cpp")));
  }
  EXPECT_NO_THROW(BasicBlock(64, 64, 1, torch::nn::Sequential(nullptr), 1, 64, 1, 0.2, 1.0, "relu"));
}

TEST(NFNetBlocks, BottleneckWidthFollowsBaseWidthAndGroups) {
  struct Case {
    long long planes, base_width, groups;
    int64_t width;  // trunc(base_width / 64 * planes) * groups
  };
  const std::vector<Case> cases = {
      {64, 64, 1, 64},   // trunc(1 * 64) * 1
      {64, 4, 32, 128},  // trunc(0.0625 * 64) = 4, times 32
      {10, 100, 1, 15},  // trunc(1.5625 * 10) = 15
      {128, 64, 1, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("planes " + std::to_string(c.planes) + " base width " + std::to_string(c.base_width) + " groups " +
                 std::to_string(c.groups));
    // Any dilation is accepted and ignored.
    Bottleneck block(256, c.planes, 1, torch::nn::Sequential(nullptr), c.groups, c.base_width, 3, 0.2, 1.0, "relu");
    EXPECT_EQ(block.conv1->weight.sizes(), (std::vector<int64_t>{c.width, 256, 1, 1}));
    EXPECT_EQ(block.conv2->weight.sizes(), (std::vector<int64_t>{c.width, c.width / c.groups, 3, 3}));
    EXPECT_EQ(block.conv2->options.groups(), c.groups);
    EXPECT_EQ(block.conv3->weight.sizes(), (std::vector<int64_t>{c.planes * 4, c.width, 1, 1}));
  }
}

TEST(NFNetBlocks, RegisterTheirConvolutionsAndTheDownsampleOnlyWhenGiven) {
  torch::nn::Sequential downsample;
  downsample->push_back(torch::nn::Conv2d(myconv1x1(8, 16, 2)));
  BasicBlock basic(8, 16, 2, downsample, 1, 64, 1, 0.2, 1.0, "relu");
  EXPECT_EQ(parameter_names(basic),
            (std::vector<std::string>{"conv1.weight", "conv1.gain", "conv2.weight", "conv2.gain", "downsample.0.weight",
                                      "downsample.0.gain"}));
  // The block shares the caller's sequence rather than copying it.
  EXPECT_EQ(basic.downsample.ptr(), downsample.ptr());
  BasicBlock plain(8, 8, 1, torch::nn::Sequential(nullptr), 1, 64, 1, 0.2, 1.0, "relu");
  EXPECT_EQ(parameter_names(plain),
            (std::vector<std::string>{"conv1.weight", "conv1.gain", "conv2.weight", "conv2.gain"}));
  EXPECT_EQ(pair(plain.conv1->options.stride()), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(pair(basic.conv1->options.stride()), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(pair(basic.conv2->options.stride()), (std::vector<int64_t>{1, 1}));

  Bottleneck bottleneck(8, 4, 1, torch::nn::Sequential(nullptr), 1, 64, 1, 0.2, 1.0, "relu");
  EXPECT_EQ(parameter_names(bottleneck), (std::vector<std::string>{"conv1.weight", "conv1.gain", "conv2.weight",
                                                                   "conv2.gain", "conv3.weight", "conv3.gain"}));
}

// Each case sets the block's weights to simple kernels so that the expected output follows by
// hand from out = alpha * branch(relu(x) * beta) + identity, with identity = downsample(x).
TEST(NFNetBlocks, ForwardMatchesTheResidualFormula) {
  struct Case {
    const char* what;
    std::function<at::Tensor(const at::Tensor&)> run;
    std::vector<int64_t> shape;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"basic, identity skip",
       // relu(x) * 0.5 = [0 1; 1.5 0]; conv1 (centre 2) gives [0 2; 3 0]; conv2 (all ones, padding
       // 1) sums the whole 2x2 map at every position: 5; times 0.2 is 1; plus x.
       [](const at::Tensor& x) {
         BasicBlock block(1, 1, 1, torch::nn::Sequential(nullptr), 1, 64, 1, 0.2, 0.5, "relu");
         set_weight(block.conv1, pass_through_kernel(1) * 2.0f);
         set_weight(block.conv2, torch::ones({1, 1, 3, 3}));
         return block.forward(x);
       },
       {1, 1, 2, 2},
       {0.0f, 3.0f, 4.0f, -3.0f}},
      {"basic, branch of zeros returns the input exactly",
       [](const at::Tensor& x) {
         BasicBlock block(1, 1, 1, torch::nn::Sequential(nullptr), 1, 64, 1, 0.2, 1.0, "relu");
         set_weight(block.conv2, torch::zeros({1, 1, 3, 3}));
         return block.forward(x);
       },
       {1, 1, 2, 2},
       {-1.0f, 2.0f, 3.0f, -4.0f}},
      {"basic, stride 2 with downsample of the raw input",
       // conv1 (all ones, stride 2) sums relu(x) * 0.5 over the map: 2.5 in both channels; conv2
       // passes each channel through; times 0.2 is 0.5. The 1x1 downsample (weights 1 and 2)
       // sees the raw x[0][0] = -1, not relu(x) * beta = 0: -1 and -2.
       [](const at::Tensor& x) {
         torch::nn::Conv2d shortcut = myconv1x1(1, 2, 2);
         set_weight(shortcut, torch::tensor({1.0f, 2.0f}).reshape({2, 1, 1, 1}));
         torch::nn::Sequential downsample;
         downsample->push_back(shortcut);
         BasicBlock block(1, 2, 2, downsample, 1, 64, 1, 0.2, 0.5, "relu");
         set_weight(block.conv1, torch::ones({2, 1, 3, 3}));
         set_weight(block.conv2, pass_through_kernel(2));
         return block.forward(x);
       },
       {1, 2, 1, 1},
       {-0.5f, -1.5f}},
      {"bottleneck with downsample",
       // relu(x) * 0.5 = [0 1; 1.5 0]; conv1 (x2) gives [0 2; 3 0]; conv2 (all ones) 5 everywhere;
       // conv3 (weights 1..4) 5 * (c + 1); times 0.2 is c + 1; plus the 1x1 downsample of x
       // (weights 1): channel c is x + c + 1.
       [](const at::Tensor& x) {
         torch::nn::Conv2d shortcut = myconv1x1(1, 4);
         set_weight(shortcut, torch::ones({4, 1, 1, 1}));
         torch::nn::Sequential downsample;
         downsample->push_back(shortcut);
         Bottleneck block(1, 1, 1, downsample, 1, 64, 1, 0.2, 0.5, "relu");
         set_weight(block.conv1, torch::full({1, 1, 1, 1}, 2.0f));
         set_weight(block.conv2, torch::ones({1, 1, 3, 3}));
         set_weight(block.conv3, torch::tensor({1.0f, 2.0f, 3.0f, 4.0f}).reshape({4, 1, 1, 1}));
         return block.forward(x);
       },
       {1, 4, 2, 2},
       {0.0f, 3.0f, 4.0f, -3.0f, 1.0f, 4.0f, 5.0f, -2.0f, 2.0f, 5.0f, 6.0f, -1.0f, 3.0f, 6.0f, 7.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto x = small_input();
    const auto before = x.clone();
    const auto y = c.run(x);
    EXPECT_EQ(y.sizes(), c.shape);
    EXPECT_TRUE(torch::allclose(y, torch::tensor(c.expected).reshape(c.shape), 1e-6, 1e-6)) << y;
    EXPECT_TRUE(torch::equal(x, before)) << "the block changed its input";
  }
}

// ---------------------------------------------------------------------------------------------
// Networks

using NetFactory = std::function<std::shared_ptr<torch::nn::Module>(long long)>;

struct Variant {
  const char* name;
  NetFactory make;
  std::function<at::Tensor(torch::nn::Module&, const at::Tensor&)> forward;
};

template <typename Net>
Variant variant(const char* name) {
  return {name, [](long long classes) { return std::make_shared<Net>(classes); },
          [](torch::nn::Module& net, const at::Tensor& x) { return static_cast<Net&>(net).forward(x); }};
}

const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      variant<vision::models::NFNet18Impl>("NFNet18"), variant<vision::models::NFNet34Impl>("NFNet34"),
      variant<vision::models::NFNet50Impl>("NFNet50"), variant<vision::models::NFNet101Impl>("NFNet101"),
      variant<vision::models::NFNet152Impl>("NFNet152")};
  return all;
}

// Expected figures for 10 classes, counted by hand from the stage layout. Every block or
// downsample convolution holds its weight plus a gain of one element per output channel; the
// stem holds only its weight (64 * 3 * 7 * 7 = 9408); fc holds 512 * expansion * 10 + 10.
//
// Basic blocks (two 3x3 convolutions), per stage:
//   layer1 block: 2 * (64*64*9 + 64) = 73856
//   first block of layer2/3/4: 3x3 in->out + 3x3 out->out + 1x1 downsample in->out
//     layer2: 73856 + 147584 + 8320 = 229760, further blocks 2 * 147584 = 295168
//     layer3: 295168 + 590080 + 33024 = 918272, further blocks 1180160
//     layer4: 1180160 + 2359808 + 131584 = 3671552, further blocks 4719616
//   NFNet18 (2,2,2,2): 9408 + 2*73856 + 229760 + 295168 + 918272 + 1180160 + 3671552 + 4719616 + 5130
//                    = 11176778; tensors 1 + 2 + 8 blocks * 4 + 3 downsamples * 2 = 41
//   NFNet34 (3,4,6,3): 9408 + 3*73856 + 229760 + 3*295168 + 918272 + 5*1180160 + 3671552 + 2*4719616
//                      + 5130 = 21281226; tensors 1 + 2 + 16 * 4 + 3 * 2 = 73
// Bottlenecks (1x1 in->w, 3x3 w->w, 1x1 w->4w; width w = planes), a downsample in every first block:
//   layer1: first 64*64+64 + 64*64*9+64 + 64*256+256 + 64*256+256 = 74368, further 70016
//   layer2: first 378112, further 279296; layer3: first 1509888, further 1115648;
//   layer4: first 6034432, further 4459520; fc 2048 * 10 + 10 = 20490
//   NFNet50 (3,4,6,3): 9408 + 74368 + 2*70016 + 378112 + 3*279296 + 1509888 + 5*1115648 + 6034432
//                      + 2*4459520 + 20490 = 23501898; tensors 1 + 2 + 16 * 6 + 4 * 2 = 107
//   NFNet101 (3,4,23,3): NFNet50 + 17 * 1115648 = 42467914; tensors 107 + 17 * 6 = 209
//   NFNet152 (3,8,36,3): NFNet101 + 4 * 279296 + 13 * 1115648 = 58088522; tensors 209 + 17 * 6 = 311
// (Cross-checked against torchvision's ResNets of the same depths: their parameters without the
// batch norms, plus one gain element per output channel of each non-stem convolution; printed by
// tests/nn/models/nfnet_reference.py.)
TEST(NFNet, VariantsHaveTheExpectedParameterCountsAndOutputShapes) {
  struct Expected {
    size_t tensors;
    int64_t elements;
  };
  const std::vector<Expected> expected = {
      {41, 11176778}, {73, 21281226}, {107, 23501898}, {209, 42467914}, {311, 58088522}};
  torch::manual_seed(0);
  for (size_t i = 0; i < variants().size(); ++i) {
    const auto& v = variants()[i];
    SCOPED_TRACE(v.name);
    auto net = v.make(10);
    const auto params = net->parameters();
    EXPECT_EQ(params.size(), expected[i].tensors);
    int64_t elements = 0;
    for (const auto& p : params) {
      elements += p.numel();
    }
    EXPECT_EQ(elements, expected[i].elements);
    EXPECT_TRUE(net->buffers().empty());

    torch::NoGradGuard no_grad;
    const auto y = v.forward(*net, torch::randn({2, 3, 32, 32}));
    EXPECT_EQ(y.sizes(), (std::vector<int64_t>{2, 10}));
    EXPECT_TRUE(torch::isfinite(y).all().item<bool>());
  }
}

TEST(NFNet, SmallAndNonSquareInputsReachTheClassifier) {
  torch::manual_seed(1);
  torch::NoGradGuard no_grad;
  // 28 -> 14 after the stem, 7 after pooling, then 7, 4, 2 and 1 after the stages.
  auto net = std::make_shared<vision::models::NFNet34Impl>(16);
  EXPECT_EQ(net->forward(torch::randn({2, 3, 28, 28})).sizes(), (std::vector<int64_t>{2, 16}));
  // The engine runs the network through a type-erased module.
  torch::nn::AnyModule any(net);
  EXPECT_EQ(any.forward(torch::randn({1, 3, 40, 24})).sizes(), (std::vector<int64_t>{1, 16}));
}

TEST(NFNet, ParameterNamesArePinned) {
  vision::models::NFNet18Impl net(5);
  // clang-format off
  const std::vector<std::string> expected = {
      "conv1.weight", "fc.weight", "fc.bias",
      "layer1.0.conv1.weight", "layer1.0.conv1.gain", "layer1.0.conv2.weight", "layer1.0.conv2.gain",
      "layer1.1.conv1.weight", "layer1.1.conv1.gain", "layer1.1.conv2.weight", "layer1.1.conv2.gain",
      "layer2.0.conv1.weight", "layer2.0.conv1.gain", "layer2.0.conv2.weight", "layer2.0.conv2.gain",
      "layer2.0.downsample.0.weight", "layer2.0.downsample.0.gain",
      "layer2.1.conv1.weight", "layer2.1.conv1.gain", "layer2.1.conv2.weight", "layer2.1.conv2.gain",
      "layer3.0.conv1.weight", "layer3.0.conv1.gain", "layer3.0.conv2.weight", "layer3.0.conv2.gain",
      "layer3.0.downsample.0.weight", "layer3.0.downsample.0.gain",
      "layer3.1.conv1.weight", "layer3.1.conv1.gain", "layer3.1.conv2.weight", "layer3.1.conv2.gain",
      "layer4.0.conv1.weight", "layer4.0.conv1.gain", "layer4.0.conv2.weight", "layer4.0.conv2.gain",
      "layer4.0.downsample.0.weight", "layer4.0.downsample.0.gain",
      "layer4.1.conv1.weight", "layer4.1.conv1.gain", "layer4.1.conv2.weight", "layer4.1.conv2.gain"};
  // clang-format on
  EXPECT_EQ(parameter_names(net), expected);

  vision::models::NFNet50Impl bottlenecks(5);
  const auto names = parameter_names(bottlenecks);
  ASSERT_GE(names.size(), 17u);
  // Bottleneck networks downsample in the first block of every stage, layer1 included.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.begin() + 17),
            (std::vector<std::string>{"layer1.0.conv1.weight", "layer1.0.conv1.gain", "layer1.0.conv2.weight",
                                      "layer1.0.conv2.gain", "layer1.0.conv3.weight", "layer1.0.conv3.gain",
                                      "layer1.0.downsample.0.weight", "layer1.0.downsample.0.gain",
                                      "layer1.1.conv1.weight", "layer1.1.conv1.gain", "layer1.1.conv2.weight",
                                      "layer1.1.conv2.gain", "layer1.1.conv3.weight", "layer1.1.conv3.gain"}));
  const auto params = bottlenecks.named_parameters();
  EXPECT_EQ(params["layer1.0.downsample.0.weight"].sizes(), (std::vector<int64_t>{256, 64, 1, 1}));
  EXPECT_EQ(params["layer2.0.downsample.0.weight"].sizes(), (std::vector<int64_t>{512, 256, 1, 1}));
  EXPECT_EQ(params["layer4.2.conv3.gain"].sizes(), (std::vector<int64_t>{2048, 1, 1, 1}));
}

TEST(NFNet, ConvolutionsGetKaimingNormalFanOutAndGainsStayOne) {
  torch::manual_seed(7);
  vision::models::NFNet18Impl net(3);
  const auto params = net.named_parameters();
  struct Case {
    const char* name;
    double fan_out;  // out_channels * kernel area
  };
  // Normal with standard deviation sqrt(2 / fan_out); fan-in would give sqrt(2) times more
  // for the downsample, libtorch's default init about twice as much for the stem.
  for (const auto& c : std::vector<Case>{
           {"conv1.weight", 64 * 49}, {"layer2.0.downsample.0.weight", 128}, {"layer4.1.conv2.weight", 512 * 9}}) {
    SCOPED_TRACE(c.name);
    const auto w = params[c.name];
    const double sd = std::sqrt(2.0 / c.fan_out);
    EXPECT_NEAR(w.std().item<double>(), sd, 0.05 * sd);
    EXPECT_NEAR(w.mean().item<double>(), 0.0, 0.1 * sd);
  }
  for (const auto& item : params) {
    if (item.key().size() > 5 && item.key().compare(item.key().size() - 5, 5, ".gain") == 0) {
      EXPECT_TRUE(torch::equal(item.value(), torch::ones_like(item.value()))) << item.key();
    }
  }
  // fc keeps libtorch's default: uniform within 1 / sqrt(fan_in) for weight and bias.
  const double bound = 1.0 / std::sqrt(512.0);
  EXPECT_LE(params["fc.weight"].abs().max().item<double>(), bound);
  EXPECT_LE(params["fc.bias"].abs().max().item<double>(), bound);
  EXPECT_GT(params["fc.weight"].abs().max().item<double>(), 0.9 * bound);
}

TEST(NFNet, FlagChangesNothing) {
  torch::manual_seed(3);
  vision::models::NFNet18Impl a(4, false);
  torch::manual_seed(3);
  vision::models::NFNet18Impl b(4, true);
  const auto pa = a.parameters();
  const auto pb = b.parameters();
  ASSERT_EQ(pa.size(), pb.size());
  for (size_t i = 0; i < pa.size(); ++i) {
    EXPECT_TRUE(torch::equal(pa[i], pb[i])) << "parameter " << i;
  }
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({1, 3, 32, 32});
  EXPECT_TRUE(torch::equal(a.forward(x), b.forward(x)));
}

// Fills a tensor of n elements and fan-in f (its size without the first dimension) with
// (2u - 1) * sqrt(6 / f), u_j = ((j * 2654435761 + 97 n) mod 2^32) / 2^32: exact integer arithmetic, so
// an independent reference written in python3-torch gets the same weights.
at::Tensor hash_fill(at::IntArrayRef shape) {
  int64_t n = 1;
  for (const auto s : shape) {
    n *= s;
  }
  const int64_t fan_in = shape.size() > 1 ? n / shape[0] : 1;
  const auto j = torch::arange(n, torch::kLong);
  const auto u = (j * int64_t{2654435761} + n * 97).remainder(int64_t{4294967296}).to(torch::kDouble) / 4294967296.0;
  return ((2 * u - 1) * std::sqrt(6.0 / static_cast<double>(fan_in))).to(torch::kFloat).reshape(shape);
}

// The expected outputs come from a separate python3-torch implementation of the network built
// with torch.nn.functional (conv2d, relu, max_pool2d, adaptive_avg_pool2d, linear), the same
// weights and input, evaluated in double precision: tests/nn/models/nfnet_reference.py prints them.
TEST(NFNet, ForwardMatchesAnIndependentReference) {
  struct Case {
    Variant v;
    std::vector<double> expected;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {variant<vision::models::NFNet18Impl>("NFNet18"),
       {-0.2376676, 0.2532635, -0.1470726, -0.1955564, 0.09717489, -0.1577646},
       1e-5},
      {variant<vision::models::NFNet50Impl>("NFNet50"),
       {0.005947694, -0.01179295, 0.01856485, -0.001076021, -0.01460641, 0.01065143},
       1e-6},
  };
  const auto j = torch::arange(2 * 3 * 32 * 32, torch::kDouble);
  const auto images = torch::cos(0.05 * j + 1e-5 * j * j).to(torch::kFloat).reshape({2, 3, 32, 32});
  // The engine trains and predicts with this network in channels-last memory format.
  for (const auto format : {torch::MemoryFormat::Contiguous, torch::MemoryFormat::ChannelsLast}) {
    const auto x = images.contiguous(format);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.v.name) + (format == torch::MemoryFormat::Contiguous ? "" : ", channels-last"));
      auto net = c.v.make(3);
      to_memory_format(*net, format);
      torch::NoGradGuard no_grad;
      for (auto& item : net->named_parameters()) {
        const auto& name = item.key();
        if (name == "fc.bias") {
          item.value().zero_();
        } else if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gain") != 0) {
          item.value().copy_(hash_fill(item.value().sizes()));
        }
      }
      const auto y = c.v.forward(*net, x).flatten();
      ASSERT_EQ(y.numel(), static_cast<int64_t>(c.expected.size()));
      for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_NEAR(y[i].item<double>(), c.expected[i], c.tolerance) << "output " << i;
      }
    }
  }
}

// Largest difference against the largest magnitude of `expected`.
double relative_difference(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual - expected).abs().max().item<double>() / expected.abs().max().item<double>();
}

// A training step of NFNet34 in channels-last against the same network in the contiguous format:
// the loss and every gradient agree to rounding (measured: within 3e-6 of each largest gradient).
TEST(NFNet, ChannelsLastTrainingStepEqualsTheContiguousOne) {
  torch::manual_seed(8);
  vision::models::NFNet34Impl contiguous(5);
  torch::manual_seed(8);
  vision::models::NFNet34Impl channels_last(5);
  to_memory_format(channels_last, torch::MemoryFormat::ChannelsLast);
  EXPECT_TRUE(channels_last.conv1->weight.is_contiguous(torch::MemoryFormat::ChannelsLast));
  EXPECT_FALSE(channels_last.conv1->weight.is_contiguous());
  const auto x = torch::randn({4, 3, 64, 64});
  const auto target = torch::tensor({0L, 4L, 2L, 1L});
  const auto loss = torch::nn::functional::cross_entropy(contiguous.forward(x), target);
  const auto loss_cl = torch::nn::functional::cross_entropy(
      channels_last.forward(x.contiguous(torch::MemoryFormat::ChannelsLast)), target);
  loss.backward();
  loss_cl.backward();
  EXPECT_NEAR(loss_cl.item<double>(), loss.item<double>(), 1e-5 * loss.item<double>());
  const auto expected = contiguous.named_parameters();
  for (const auto& item : channels_last.named_parameters()) {
    const auto& grad = expected[item.key()].grad();
    if (!grad.defined()) {
      EXPECT_FALSE(item.value().grad().defined()) << item.key();
      continue;
    }
    EXPECT_LT(relative_difference(item.value().grad(), grad), 1e-4) << item.key();
  }
}

TEST(NFNet, ReportsANaNOutputOnStandardOutputAndReturnsIt) {
  torch::manual_seed(5);
  vision::models::NFNet18Impl net(3);
  torch::NoGradGuard no_grad;
  auto x = torch::randn({1, 3, 32, 32});

  ::testing::internal::CaptureStdout();
  const auto clean = net.forward(x);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(torch::isfinite(clean).all().item<bool>());

  x[0][1][5][7] = std::nanf("");
  ::testing::internal::CaptureStdout();
  const auto y = net.forward(x);
  const auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(y.sizes(), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(torch::isnan(y).any().item<bool>());
  std::ostringstream text;
  at::print(text, y, 80);
  EXPECT_EQ(printed, "*" + text.str() + "*\n");
}

TEST(NFNet, GainsGetNoGradientAndKeepTheirValueThroughTraining) {
  torch::manual_seed(11);
  vision::models::NFNet18Impl net(4);
  torch::optim::SGDAGC optimizer(net.parameters(), torch::optim::SGDAGCOptions(0.1).momentum(0.9));
  const auto x = torch::randn({2, 3, 32, 32});
  const auto target = torch::tensor({1L, 3L});
  const auto stem_before = net.conv1->weight.clone();
  for (int step = 0; step < 2; ++step) {
    optimizer.zero_grad();
    torch::nn::functional::cross_entropy(net.forward(x), target).backward();
    optimizer.step();
  }
  EXPECT_FALSE(torch::equal(net.conv1->weight, stem_before)) << "training moved nothing";
  int gains = 0;
  for (const auto& item : net.named_parameters()) {
    const auto& name = item.key();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".gain") == 0) {
      ++gains;
      EXPECT_FALSE(item.value().grad().defined()) << name;
      EXPECT_TRUE(torch::equal(item.value(), torch::ones_like(item.value()))) << name;
    } else {
      EXPECT_TRUE(item.value().grad().defined()) << name;
    }
  }
  EXPECT_EQ(gains, 19);  // 8 blocks of two convolutions and 3 downsamples
}

}  // namespace
