#pragma once

#include <torch/torch.h>

#include <string>

namespace vandel {

// Triplet margin loss over the batch embeddings: every anchor-positive pair of rows
// that share a label, each with one negative drawn with `rand()` from the rows of
// other labels. Keeps no state between calls; only the process-wide generator moves.
class TripletLoss {
 public:
  // Mean triplet margin loss (a tensor without dimensions) when the batch yields a
  // triplet, else a one-element zero on `device`. `labels` holds one value per row.
  torch::Tensor compute_triplet_loss(torch::Tensor embeddings, torch::Tensor labels);

  float margin = 1.0f;
  std::string device = "cpu";
};

}  // namespace vandel
