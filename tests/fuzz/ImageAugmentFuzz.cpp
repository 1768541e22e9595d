// libFuzzer target over image decoding and augmentation. The last bytes of an input give the ten
// augmentation settings (any finite values, mostly of the sizes data sets use, sometimes extreme),
// the target side, the resize switch and the generator's seed; the bytes before them are an image
// file, read the way the data sets read theirs (the size check of the header, then the decoder).
// A file that is refused is an error the engine reports, not a finding; a decoded image goes
// through the transform, which must neither fail nor return anything but the image it promises.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "FuzzCheck.h"
#include "augment/ImageTransform.h"
#include "data/ImageFile.h"

namespace {

char file_path[] = "/tmp/vandel-fuzz-image-XXXXXX";

// The transform's time grows with the image for the widest blurs; larger decoded images only
// exercise the decoders.
constexpr int kMaxTransformedPixels = 128 * 128;

const std::array<const char*, 10> kKeys = {"X Slide Sigma", "Y Slide Sigma", "Aspect Sigma",    "Yaw Sigma",
                                           "Pitch Sigma",   "Roll Sigma",    "Noise Max Sigma", "Blur Max Sigma",
                                           "HFlip Prob",    "VFlip Prob"};

// Typical sizes of each setting: slides as fractions of the side, angles in degrees, noise in grey
// levels, blur in pixels, flip chances.
const std::array<double, 10> kScales = {0.2, 0.2, 0.5, 30, 30, 30, 40, 5, 1, 1};

double setting(FuzzedDataProvider& data, double scale) {
  switch (data.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return 0;
    case 1:
      return data.ConsumeFloatingPointInRange<double>(-scale, scale);
    case 2:
      return data.ConsumeFloatingPointInRange<double>(-1e4 * scale, 1e4 * scale);
    default:
      return data.ConsumeFloatingPoint<double>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int fd = mkstemp(file_path);
  if (fd < 0) std::abort();
  close(fd);
  std::atexit([] { std::remove(file_path); });
  // Warnings about broken files are expected by the thousand.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  AugParams params;
  for (size_t i = 0; i < kKeys.size(); ++i) params[kKeys[i]] = setting(data, kScales[i]);
  const auto side = data.ConsumeIntegralInRange<unsigned long long>(1, 256);
  const bool resize = data.ConsumeBool();
  const auto seed = data.ConsumeIntegral<uint64_t>();
  const std::string file = data.ConsumeRemainingBytesAsString();
  {
    std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  cv::Mat image;
  try {
    image = vandel::read_image_file(file_path);
  } catch (const std::runtime_error&) {
    return 0;
  }
  FUZZ_CHECK(!image.empty() && image.type() == CV_8UC3);
  FUZZ_CHECK(static_cast<long long>(image.cols) * image.rows <= vandel::kMaxImagePixels);
  if (image.cols * image.rows > kMaxTransformedPixels) return 0;

  cv::RNG rng(seed);
  cv::theRNG() = cv::RNG(~seed);
  const cv::Mat result = ImageTransform(image, side, params, resize, rng);
  FUZZ_CHECK(!result.empty());
  FUZZ_CHECK(result.type() == image.type());
  FUZZ_CHECK(result.data != image.data);
  if (resize) FUZZ_CHECK(result.cols == static_cast<int>(side) && result.rows == static_cast<int>(side));
  return 0;
}
