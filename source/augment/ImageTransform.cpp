#include "augment/ImageTransform.h"

#include "augment/PerspectiveRotation.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// The aspect jitter can widen the crop to twice the side and the slide clamp adds the image
// width to that; a quarter of the int range keeps all of it in int arithmetic. No image of such a
// side could be allocated anyway.
constexpr unsigned long long kMaxTargetSide = std::numeric_limits<int>::max() / 4;

constexpr float kRotationDistance = 1000.0f;

// Truncates toward zero and saturates to the int range, so that a huge draw slides the crop far
// away instead of overflowing.
int truncate_to_int(double value) {
  constexpr double lowest = std::numeric_limits<int>::min();
  constexpr double highest = std::numeric_limits<int>::max();
  const double t = std::trunc(value);
  if (!(t > lowest)) return std::numeric_limits<int>::min();
  if (!(t < highest)) return std::numeric_limits<int>::max();
  return static_cast<int>(t);
}

void require_finite(double value, const char* what) {
  if (!std::isfinite(value)) {
    std::ostringstream message;
    message << "Augmentation setting \"" << what << "\" is " << value << "; expected a finite number";
    throw std::invalid_argument(message.str());
  }
}

// Moves a crop that lies wholly outside the image back until one column and one row overlap it.
cv::Rect keep_one_pixel_inside(cv::Rect crop, const cv::Size& size) {
  crop.x = std::min(std::max(crop.x, 1 - crop.width), size.width - 1);
  crop.y = std::min(std::max(crop.y, 1 - crop.height), size.height - 1);
  return crop;
}

void add_noise(cv::Mat& image, double sigma) {
  cv::Mat noise(image.size(), CV_32FC(image.channels()));
  // One channel over all the bytes gives the same values in the same memory order as a per-channel
  // fill and also serves images with more than four channels.
  cv::Mat flat = noise.reshape(1);
  cv::randn(flat, cv::Scalar::all(0), cv::Scalar::all(sigma));
  const int bytes_per_row = image.cols * image.channels();
  for (int row = 0; row < image.rows; ++row) {
    uchar* bytes = image.ptr<uchar>(row);
    const float* values = flat.ptr<float>(row);
    for (int i = 0; i < bytes_per_row; ++i) {
      const float sum = static_cast<float>(bytes[i]) + values[i];
      // Truncation toward zero; a NaN (an infinite sigma times a zero draw) counts as 0.
      bytes[i] = sum >= 255.0f ? uchar{255} : sum > 0.0f ? static_cast<uchar>(sum) : uchar{0};
    }
  }
}

long long floor_div(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

double gauss(double x, double sigma) {
  const double u = x / sigma;
  return std::exp(-0.5 * u * u);
}

// Residue classes of more terms than this are summed by the Euler-Maclaurin formula.
constexpr long long kTermsSummedOneByOne = 16;

// The sum of the Gaussian weights of the taps j, |j| <= half, with j = residue modulo period. With
// many terms the weights change slowly from one to the next (sigma is several periods), and the
// Euler-Maclaurin formula up to the third derivative gives the sum to double precision in a few
// operations, however long the kernel.
double residue_sum(long long residue, long long period, long long half, double sigma) {
  const long long first = -floor_div(half + residue, period), last = floor_div(half - residue, period);
  if (last - first < kTermsSummedOneByOne) {
    double sum = 0;
    for (long long m = first; m <= last; ++m) sum += gauss(static_cast<double>(residue + m * period), sigma);
    return sum;
  }
  const double p = static_cast<double>(period);
  const double a = static_cast<double>(residue + first * period), b = static_cast<double>(residue + last * period);
  const double scale = sigma * std::sqrt(2.0);
  const double integral = sigma * std::sqrt(std::acos(-1.0) / 2) * (std::erf(b / scale) - std::erf(a / scale)) / p;
  // Derivatives of f(t) = gauss(residue + t period) in t.
  const auto first_derivative = [&](double x) { return -p * (x / sigma) / sigma * gauss(x, sigma); };
  const auto third_derivative = [&](double x) {
    const double u = x / sigma;
    return p * p * p * (3 * u - u * u * u) / (sigma * sigma * sigma) * gauss(x, sigma);
  };
  return integral + (gauss(a, sigma) + gauss(b, sigma)) / 2 + (first_derivative(b) - first_derivative(a)) / 12 -
         (third_derivative(b) - third_derivative(a)) / 720;
}

// The 1-D kernel of taps -half..half for an axis of `length` samples. Reflect-101 borders repeat
// the samples with the period 2 (length - 1), so taps a period apart read the same sample: a longer
// kernel folds onto the 2 length - 1 taps -(length - 1)..length - 1 without changing the result,
// the two end taps sharing the weight of their one residue.
cv::Mat axis_kernel(int length, int half, double sigma) {
  if (2LL * half + 1 <= 2LL * length - 1) return cv::getGaussianKernel(2 * half + 1, sigma, CV_32F);
  cv::Mat kernel(2 * length - 1, 1, CV_32F);
  if (length == 1) {
    kernel.at<float>(0) = 1;
    return kernel;
  }
  // Beyond this every weight exp(-j² / 2 sigma²), |j| <= half, is 1 in double precision.
  const double flat = 1e9 * half;
  const double spread = std::min(sigma, flat);
  const long long period = 2LL * (length - 1);
  std::vector<double> sums(static_cast<size_t>(length));
  for (int residue = 0; residue < length; ++residue) sums[residue] = residue_sum(residue, period, half, spread);
  // Every residue but 0 and length - 1 stands also for its mirror, period - residue.
  double total = sums.front() + sums.back();
  for (int residue = 1; residue + 1 < length; ++residue) total += 2 * sums[residue];
  for (int c = 1 - length; c < length; ++c) {
    const int residue = std::abs(c);
    const double share = residue == length - 1 ? 0.5 : 1.0;
    kernel.at<float>(c + length - 1) = static_cast<float>(share * sums[residue] / total);
  }
  return kernel;
}

void blur(cv::Mat& image, double sigma) {
  const double n = std::trunc(2.5 * sigma + 0.5);
  const int half = n >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() / 2 : static_cast<int>(n) / 2;
  const int side = 2 * half + 1;
  if (side < 3) return;
  const bool within = side <= 2LL * image.cols - 1 && side <= 2LL * image.rows - 1;
  if (within || image.empty()) {
    cv::GaussianBlur(image, image, cv::Size(side, side), sigma, 0, cv::BORDER_REFLECT_101);
    return;
  }
  // A kernel longer than twice the image folds onto one no longer than that (see axis_kernel), so
  // neither memory nor time grow with sigma.
  cv::Mat blurred;
  cv::sepFilter2D(image, blurred, -1, axis_kernel(image.cols, half, sigma), axis_kernel(image.rows, half, sigma),
                  cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  image = blurred;
}

}  // namespace

cv::Rect RandomDeformRect(const cv::Rect& rect, double x_sigma, double y_sigma, double aspect_sigma, cv::RNG& rng) {
  require_finite(x_sigma, "X Slide Sigma");
  require_finite(y_sigma, "Y Slide Sigma");
  require_finite(aspect_sigma, "Aspect Sigma");
  const double gx = rng.gaussian(x_sigma);
  const double gy = rng.gaussian(y_sigma);
  const double ga = rng.gaussian(aspect_sigma);

  // A draw at or below -1 would give no width at all (and -2 a division by zero), one below -2
  // more than twice the width; keep the crop between one pixel and twice its own width.
  const double widest = std::min(2.0 * rect.width, static_cast<double>(std::numeric_limits<int>::max()));
  double width = std::trunc((ga / (2 + ga) + 1) * rect.width);
  if (!(width <= widest)) width = widest;
  if (!(width >= 1)) width = 1;
  const int f = static_cast<int>(width);

  const long long centred = (static_cast<long long>(rect.width) - f) / 2 + rect.x;
  const int x = truncate_to_int(f * gx + static_cast<double>(centred));
  const int y = truncate_to_int(rect.height * gy + rect.y);
  return {x, y, f, rect.height};
}

cv::Mat ImageTransform(const cv::Mat& image, unsigned long long target_side, AugParams params, bool resize,
                       cv::RNG& rng) {
  std::array<double, kAugParamKeys.size()> settings{};
  for (size_t i = 0; i < kAugParamKeys.size(); ++i) settings[i] = params[kAugParamKeys[i]];
  for (size_t i = 0; i < kAugParamKeys.size(); ++i) require_finite(settings[i], kAugParamKeys[i]);
  const auto [x_slide, y_slide, aspect, yaw, pitch, roll, noise_max, blur_max, hflip, vflip] = settings;

  const bool geometric = x_slide != 0 || y_slide != 0 || aspect != 0 || yaw != 0 || pitch != 0 || roll != 0;
  if ((geometric || resize) && (target_side < 1 || target_side > kMaxTargetSide)) {
    std::ostringstream message;
    message << "Target side " << target_side << " is outside 1 to " << kMaxTargetSide;
    throw std::invalid_argument(message.str());
  }
  const int side = static_cast<int>(target_side);
  if (noise_max > 0 && image.depth() != CV_8U) {
    std::ostringstream message;
    message << "Pixel noise needs an 8-bit image; got OpenCV depth " << image.depth();
    throw std::invalid_argument(message.str());
  }

  cv::Mat result;
  if (geometric) {
    if (image.empty()) throw std::invalid_argument("ImageTransform got an empty image to crop");
    const cv::Rect square(image.cols / 2 - side / 2, image.rows / 2 - side / 2, side, side);
    cv::Rect crop = RandomDeformRect(square, x_slide, y_slide, aspect, rng);
    crop = util::TruncateRect(keep_one_pixel_inside(crop, image.size()), image.size());
    // A finite deviation beyond the float range becomes the largest float, not an infinite one.
    const auto deviation = [](double sigma) {
      constexpr double largest = std::numeric_limits<float>::max();
      return static_cast<float>(std::clamp(sigma, -largest, largest));
    };
    RandomRotateImage(image, result, deviation(yaw), deviation(pitch), deviation(roll), rng, crop, kRotationDistance,
                      cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  } else {
    result = image.clone();
  }

  if (noise_max > 0) add_noise(result, noise_max * static_cast<double>(rng));
  if (blur_max > 0) blur(result, blur_max * static_cast<double>(rng));
  if (hflip > 0 && hflip > static_cast<double>(rng)) cv::flip(result, result, 1);
  if (vflip > 0 && vflip > static_cast<double>(rng)) cv::flip(result, result, 0);
  if (resize && (result.cols != side || result.rows != side))
    cv::resize(result, result, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  return result;
}
