/*
 * Writes one folder of nearly plain images per class, each image a class colour with slight noise
 * from one seeded generator.
 */
#include "ImageTree.h"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

namespace vandel::testing {

cv::Mat solid_image(int width, int height, const cv::Scalar& colour) { return cv::Mat(height, width, CV_8UC3, colour); }

void write_image(const std::filesystem::path& path, const cv::Mat& image) {
  // A bare file name has an empty parent, which create_directories would refuse.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  if (!cv::imwrite(path.string(), image)) throw std::runtime_error("cannot write image " + path.string());
}

std::vector<std::string> write_image_tree(const std::filesystem::path& root, const std::vector<ImageClass>& classes,
                                          const ImageTreeOptions& options) {
  cv::RNG rng(options.seed);
  std::vector<std::string> paths;
  for (size_t c = 0; c < classes.size(); ++c) {
    const auto folder = root / classes[c].folder;
    std::filesystem::create_directories(folder);
    // Spreads the classes over 40 to 210: three get 40, 125 and 210. The max keeps a single class
    // from dividing by zero.
    const double level = 40.0 + 170.0 * static_cast<double>(c) / std::max<size_t>(1, classes.size() - 1);
    for (int i = 0; i < classes[c].count; ++i) {
      cv::Mat image = solid_image(options.width, options.height, cv::Scalar(level, 255 - level, level / 2));
      cv::Mat noise(image.size(), image.type());
      // The upper bound is exclusive: noise is 0 to 7 and the channel sums stay below 255.
      rng.fill(noise, cv::RNG::UNIFORM, 0, 8);
      image += noise;
      const auto path = folder / (classes[c].folder + "_" + std::to_string(i) + "." + options.extension);
      write_image(path, image);
      paths.push_back(path.string());
    }
  }
  return paths;
}

}  // namespace vandel::testing
