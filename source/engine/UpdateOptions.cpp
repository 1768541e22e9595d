#include "engine/UpdateOptions.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/filesystem.hpp>

namespace vandel {

void update_options(VdOptions& options, bool cuda_available) {
  options.cuda_available = cuda_available;
  options.device = cuda_available ? "cuda:0" : "cpu";
  if (!options.checkpoint.empty()) options.checkpoint = cv::utils::fs::canonical(options.checkpoint);
  // Created before it is made canonical: the canonical form of a missing folder cannot be resolved.
  if (!cv::utils::fs::isDirectory(options.save_dir)) cv::utils::fs::createDirectories(options.save_dir);
  options.save_dir = cv::utils::fs::canonical(options.save_dir);
}

}  // namespace vandel
