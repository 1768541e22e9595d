/*
 * Reads the convolutions and poolings of a module stack into a list of steps and does shape
 * arithmetic on that list, so no tensor has to run through the model. steps_of collects the steps
 * for 2-D or 1-D modules; side_after then folds a side forward through them, while
 * sides_ending_within walks them backwards from a wanted end range to the input range. Just the
 * first dimension of each option is read, so the 2-D results describe square kernels, strides,
 * paddings and dilations.
 */
#include "models/ImageSides.h"

#include <algorithm>

#include "models/Activation.h"
#include "models/Pooling.h"

namespace vision::models {

namespace nn = torch::nn;

namespace {

template <size_t D>
SideStep convolution_step(const nn::detail::ConvNdOptions<D>& options) {
  SideStep step{(*options.kernel_size())[0], (*options.stride())[0], 0, (*options.dilation())[0]};
  // The padding option is a variant: explicit numbers are copied here, and "valid" matches neither
  // branch, which leaves the 0 set above.
  if (const auto* padding = c10::get_if<torch::ExpandingArray<D>>(&options.padding())) {
    step.padding = (**padding)[0];
  } else if (c10::get_if<torch::enumtype::kSame>(&options.padding()) != nullptr) {
    // "same" padding keeps the side, as a 1 x 1 kernel does.
    step = SideStep{};
  }
  return step;
}

template <typename Options>
SideStep pooling_step(const Options& options, int64_t dilation) {
  // Dilation comes as an argument because the average pooling options have no such field.
  return {(*options.kernel_size())[0], (*options.stride())[0], (*options.padding())[0], dilation};
}

// The modules of a stack over D dimensions.
template <size_t D>
struct StackModules;

template <>
struct StackModules<2> {
  using Conv = nn::Conv2d;
  using MaxPool = nn::MaxPool2d;
  using AvgPool = nn::AvgPool2d;
  using ConcatPool = ConcatPool2dImpl;
  using AdaptiveAvgPool = nn::AdaptiveAvgPool2d;
  using AdaptiveMaxPool = nn::AdaptiveMaxPool2d;
  using AdaptiveConcatPool = AdaptiveConcatPool2dImpl;
};

template <>
struct StackModules<1> {
  using Conv = nn::Conv1d;
  using MaxPool = nn::MaxPool1d;
  using AvgPool = nn::AvgPool1d;
  using ConcatPool = ConcatPool1dImpl;
  using AdaptiveAvgPool = nn::AdaptiveAvgPool1d;
  using AdaptiveMaxPool = nn::AdaptiveMaxPool1d;
  using AdaptiveConcatPool = AdaptiveConcatPool1dImpl;
};

// Looks at direct children only, in order; a child that matches no branch, such as an activation,
// adds no step.
template <size_t D>
std::vector<SideStep> steps_of(const nn::Sequential& stack) {
  using M = StackModules<D>;
  std::vector<SideStep> steps;
  for (const auto& child : stack->children()) {
    if (const auto* conv = child->template as<typename M::Conv>()) {
      steps.push_back(convolution_step<D>(conv->options));
    } else if (const auto* max_pool = child->template as<typename M::MaxPool>()) {
      steps.push_back(pooling_step(max_pool->options, (*max_pool->options.dilation())[0]));
    } else if (const auto* avg_pool = child->template as<typename M::AvgPool>()) {
      steps.push_back(pooling_step(avg_pool->options, 1));
    } else if (const auto* cat_pool = child->template as<typename M::ConcatPool>()) {
      steps.push_back(pooling_step(cat_pool->max_pool->options, (*cat_pool->max_pool->options.dilation())[0]));
    } else if (child->template as<typename M::AdaptiveAvgPool>() || child->template as<typename M::AdaptiveMaxPool>() ||
               child->template as<typename M::AdaptiveConcatPool>() || child->template as<Flatten>()) {
      break;
    }
  }
  return steps;
}

}  // namespace

std::vector<SideStep> side_steps(const nn::Sequential& stack) { return steps_of<2>(stack); }

std::vector<SideStep> length_steps(const nn::Sequential& stack) { return steps_of<1>(stack); }

int64_t side_after(const std::vector<SideStep>& steps, int64_t side) {
  if (side < 1) {
    return 0;
  }
  for (const auto& step : steps) {
    // The sign is tested before dividing because integer division rounds towards zero: a reach of
    // -1 with stride 2 would give 0 + 1 = 1, a side that does not exist.
    const int64_t reach = side + 2 * step.padding - step.dilation * (step.kernel - 1) - 1;
    if (reach < 0) {
      return 0;
    }
    side = reach / step.stride + 1;
  }
  return side;
}

ImageSides sides_ending_within(const std::vector<SideStep>& steps, int64_t end_smallest, int64_t end_largest) {
  ImageSides sides{std::max<int64_t>(end_smallest, 1), end_largest};
  // Backwards through the steps: the least and the most that a step's input may be for its output
  // to lie within the range. The side maps are monotone and grow by at most 1 per pixel, so every
  // side in between ends within the range too.
  const bool bounded = end_largest != ImageSides().largest;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    const int64_t span = step->dilation * (step->kernel - 1) - 2 * step->padding;
    // For a pooling of kernel 2 and stride 2 that must end at 5, span is 1, so the least input is
    // 2 * 4 + 1 + 1 = 10 and the most is 2 * 5 + 1 = 11. Heavy padding can make span negative,
    // hence the floor of 1.
    sides.smallest = std::max<int64_t>(1, step->stride * (sides.smallest - 1) + span + 1);
    // An open upper end stays at the int64 maximum; multiplying it by a stride would overflow.
    if (bounded) {
      sides.largest = step->stride * sides.largest + span;
    }
  }
  return sides;
}

}  // namespace vision::models
