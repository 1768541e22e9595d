#pragma once

#include "VdOptions.h"

namespace vandel {

// Device and CUDA flag from libtorch's CUDA check, canonical checkpoint and save paths, and the
// save folder created when missing.
void update_options(VdOptions& options, bool cuda_available);

}  // namespace vandel
