#pragma once
// Which square images an image model takes, and which rows a one-dimensional stack takes. Their
// convolutions and poolings shrink the side of the maps (the length of the rows) step by step, as
// libtorch computes it, and refuse a side that would leave nothing; a model whose fully connected
// layer is sized for the maps of one side takes only the sides that end there.

#include <torch/torch.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vision::models {

// One convolution or pooling: a side s becomes floor((s + 2 padding - dilation (kernel - 1) - 1) /
// stride) + 1, and a side for which that is below 1 is refused.
struct SideStep {
  int64_t kernel = 1;
  int64_t stride = 1;
  int64_t padding = 0;
  int64_t dilation = 1;
};

// The steps of the 2-D convolutions and of the max, average and concatenating poolings of
// `stack`, in order, up to its first module that pools to a fixed size or flattens: that one takes
// maps of any side.
std::vector<SideStep> side_steps(const torch::nn::Sequential& stack);

// The same for the 1-D convolutions and poolings of `stack`: the steps that shorten its rows.
std::vector<SideStep> length_steps(const torch::nn::Sequential& stack);

// The side after all `steps`, or 0 when one of them cannot take the side it is given.
int64_t side_after(const std::vector<SideStep>& steps, int64_t side);

// The sides from `smallest` to `largest`, both included; none when smallest > largest.
struct ImageSides {
  int64_t smallest = 1;
  int64_t largest = std::numeric_limits<int64_t>::max();

  bool contains(int64_t side) const { return side >= smallest && side <= largest; }
  bool empty() const { return smallest > largest; }
};

// The sides that `steps` take to a side from `end_smallest` (at least 1) to `end_largest`.
ImageSides sides_ending_within(const std::vector<SideStep>& steps, int64_t end_smallest, int64_t end_largest);

}  // namespace vision::models
