#pragma once
// Makers of class-folder image trees: one sub-folder per class, image files inside.

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vandel::testing {

struct ImageClass {
  std::string folder;  // sub-folder name
  int count = 0;       // images written into it
};

struct ImageTreeOptions {
  int width = 28;
  int height = 28;
  std::string extension = "jpg";  // without the dot
  unsigned seed = 1;
};

// Writes `count` images per class under `root`/<folder>/<folder>_<i>.<extension>; each image is
// a plain colour that depends on the class index plus a little seeded noise. Returns the paths in
// the order written (class by class, file by file).
std::vector<std::string> write_image_tree(const std::filesystem::path& root, const std::vector<ImageClass>& classes,
                                          const ImageTreeOptions& options = {});

// A BGR image of the given size filled with `colour`.
cv::Mat solid_image(int width, int height, const cv::Scalar& colour);

// Writes `image` to `path` with cv::imwrite (the codec follows the extension), creating folders.
void write_image(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace vandel::testing
