/*
 * Collects the anchor, positive and negative row numbers label by label on the CPU, then gathers
 * those rows from the embeddings and hands the three stacks to libtorch's triplet margin loss.
 */
#include "engine/TripletLoss.h"

#include <cstdlib>
#include <vector>

namespace vandel {

torch::Tensor TripletLoss::compute_triplet_loss(torch::Tensor embeddings, torch::Tensor labels) {
  labels = labels.reshape(-1);
  const auto values = std::get<0>(torch::_unique(labels, /*sorted=*/true));
  // Rows are gathered by index and copied once at the end: one copy per triplet
  // would dominate a batch of a few hundred rows.
  std::vector<int64_t> anchors, positives, negatives;

  for (int64_t c = 0; c < values.size(0); ++c) {
    const auto same = labels == values[c];
    const auto positive_rows = torch::nonzero(same).reshape(-1);
    const auto negative_rows = torch::nonzero(same.logical_not()).reshape(-1);
    const int64_t n_negatives = negative_rows.size(0);
    // A label held by one row has no pair, and a batch with a single label has no negative; the
    // skip also keeps the modulo below from dividing by zero.
    if (positive_rows.size(0) < 2 || n_negatives == 0) continue;

    // Labels 5, 5, 5, 8 give the pairs (0,1), (0,2) and (1,2), each with row 3 as negative; label
    // 8 is skipped. The accessors below read CPU memory only.
    const auto pairs = torch::combinations(positive_rows, 2).to(torch::kCPU);
    const auto negative_index = negative_rows.to(torch::kCPU);
    const auto pair = pairs.accessor<int64_t, 2>();
    const auto negative = negative_index.accessor<int64_t, 1>();
    for (int64_t k = 0; k < pairs.size(0); ++k) {
      const int64_t drawn = negative[std::rand() % n_negatives];
      anchors.push_back(pair[k][0]);
      positives.push_back(pair[k][1]);
      negatives.push_back(drawn);
    }
  }

  if (anchors.empty()) return torch::zeros({1}).to(torch::Device(device));
  const auto rows = [&](const std::vector<int64_t>& index) {
    return embeddings.index_select(0, torch::tensor(index, torch::kLong).to(embeddings.device()));
  };
  return torch::triplet_margin_loss(rows(anchors), rows(positives), rows(negatives), margin, 2.0, 1e-6, false,
                                    at::Reduction::Mean);
}

}  // namespace vandel
