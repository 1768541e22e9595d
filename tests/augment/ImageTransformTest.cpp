#include "augment/ImageTransform.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AugmentReference.h"
#include "Expect.h"
#include "augment/PerspectiveRotation.h"

namespace {

using vandel::testing::max_difference_on;
using vandel::testing::mixed_seed;
using vandel::testing::noise_image;
using vandel::testing::reference_rotation;
using vandel::testing::smooth_image;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<std::string> kKeys = {"X Slide Sigma", "Y Slide Sigma", "Aspect Sigma",    "Yaw Sigma",
                                        "Pitch Sigma",   "Roll Sigma",    "Noise Max Sigma", "Blur Max Sigma",
                                        "HFlip Prob",    "VFlip Prob"};

// The generator's multiply-with-carry step and its uniform double (high word first, then low
// word, times 2⁻⁶⁴), written out here rather than taken from the generator.
unsigned mwc_step(uint64& state) {
  state = static_cast<uint64>(static_cast<unsigned>(state)) * 4164903690U + (state >> 32);
  return static_cast<unsigned>(state);
}

double next_double(uint64& state) {
  const uint64 high = mwc_step(state);
  const uint64 low = mwc_step(state);
  return static_cast<double>((high << 32) | low) * 0x1p-64;
}

// Replays the transform's draws on a copy of the caller's generator: Gaussians through the
// generator itself, uniform doubles through the step above.
struct Replay {
  explicit Replay(const cv::RNG& rng) : rng(rng) {}
  double gaussian(double sigma) { return rng.gaussian(sigma); }
  double uniform() { return next_double(rng.state); }
  cv::RNG rng;
};

void expect_identical(const cv::Mat& actual, const cv::Mat& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  ASSERT_EQ(actual.type(), expected.type());
  EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
}

cv::Mat flipped(const cv::Mat& image, bool horizontal, bool vertical) {
  cv::Mat out = image.clone();
  if (horizontal) cv::flip(out, out, 1);
  if (vertical) cv::flip(out, out, 0);
  return out;
}

// --- No geometry ----------------------------------------------------------------------------

struct PlainCase {
  cv::Size size;
  unsigned long long side;
  bool resize;
};

class ImageTransformPlainTest : public ::testing::TestWithParam<PlainCase> {};

TEST_P(ImageTransformPlainTest, AllSettingsZeroGiveAPlainResizeAndNoDraw) {
  const PlainCase c = GetParam();
  const cv::Mat image = noise_image(c.size.width, c.size.height, CV_8UC3, 21);
  const cv::Mat before = image.clone();
  AugParams params;
  for (const auto& key : kKeys) params[key] = 0.0;
  cv::RNG rng(mixed_seed(99));
  const cv::Mat result = ImageTransform(image, c.side, params, c.resize, rng);

  cv::Mat expected = image.clone();
  const int s = static_cast<int>(c.side);
  if (c.resize && (image.cols != s || image.rows != s))
    cv::resize(image, expected, cv::Size(s, s), 0, 0, cv::INTER_LINEAR);
  expect_identical(result, expected);
  EXPECT_NE(result.data, image.data);
  EXPECT_EQ(rng.state, cv::RNG(mixed_seed(99)).state);
  expect_identical(image, before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImageTransformPlainTest,
                         ::testing::Values(PlainCase{{64, 48}, 32, true}, PlainCase{{20, 30}, 56, true},
                                           PlainCase{{40, 40}, 40, true}, PlainCase{{64, 48}, 32, false},
                                           // The side is not needed without geometry or resize.
                                           PlainCase{{9, 7}, 0, false}));

TEST(ImageTransform, MissingKeysCountAsZeroAndTheCallersMapIsKept) {
  const cv::Mat image = noise_image(30, 20, CV_8UC3, 2);
  const AugParams params = {{"HFlip Prob", 1.0}, {"Unrelated", 5.0}};
  const AugParams before = params;
  cv::RNG rng(mixed_seed(3));
  uint64 expected_state = rng.state;
  next_double(expected_state);
  const cv::Mat result = ImageTransform(image, 30, params, false, rng);
  expect_identical(result, flipped(image, true, false));
  EXPECT_EQ(params, before);
  EXPECT_EQ(rng.state, expected_state);
}

struct FlipCase {
  double hflip, vflip;
  int doubles_drawn;
};

class ImageTransformFlipTest : public ::testing::TestWithParam<FlipCase> {};

TEST_P(ImageTransformFlipTest, CertainFlipsMatchCvFlipAndDrawOncePerSwitchedOnFlip) {
  const FlipCase c = GetParam();
  const cv::Mat image = noise_image(33, 17, CV_8UC3, 8);
  cv::RNG rng(mixed_seed(40));
  uint64 expected_state = rng.state;
  for (int i = 0; i < c.doubles_drawn; ++i) next_double(expected_state);
  const cv::Mat result = ImageTransform(image, 17, {{"HFlip Prob", c.hflip}, {"VFlip Prob", c.vflip}}, false, rng);
  expect_identical(result, flipped(image, c.hflip >= 1, c.vflip >= 1));
  EXPECT_EQ(rng.state, expected_state);
}

INSTANTIATE_TEST_SUITE_P(Probabilities, ImageTransformFlipTest,
                         ::testing::Values(FlipCase{1, 0, 1}, FlipCase{0, 1, 1}, FlipCase{1, 1, 2}, FlipCase{0, 0, 0},
                                           FlipCase{-1, -0.5, 0}, FlipCase{1.5, 0, 1}));

TEST(ImageTransform, TheHorizontalFlipDrawsBeforeTheVerticalOne) {
  const cv::Mat image = noise_image(25, 15, CV_8UC1, 6);
  int seen_h_only = 0, seen_v_only = 0;
  for (uint64 seed = 1; seed <= 40; ++seed) {
    uint64 s = mixed_seed(seed);
    const double u_h = next_double(s), u_v = next_double(s);
    if (std::abs(u_h - u_v) < 1e-3) continue;
    // Between the two draws: exactly one of the flips happens, and which one tells the order.
    const double p = (u_h + u_v) / 2;
    cv::RNG rng(mixed_seed(seed));
    const cv::Mat result = ImageTransform(image, 15, {{"HFlip Prob", p}, {"VFlip Prob", p}}, false, rng);
    expect_identical(result, flipped(image, p > u_h, p > u_v));
    (p > u_h ? seen_h_only : seen_v_only)++;
  }
  EXPECT_GT(seen_h_only, 0);
  EXPECT_GT(seen_v_only, 0);
}

// --- Noise and blur --------------------------------------------------------------------------

// Byte plus noise in single precision, truncated toward zero and clamped to a byte.
cv::Mat with_noise(const cv::Mat& image, const cv::Mat& noise) {
  cv::Mat out = image.clone();
  const cv::Mat flat_noise = noise.reshape(1);
  cv::Mat flat = out.reshape(1);
  for (int r = 0; r < flat.rows; ++r)
    for (int c = 0; c < flat.cols; ++c) {
      const float sum = static_cast<float>(flat.at<uchar>(r, c)) + flat_noise.at<float>(r, c);
      const float t = std::trunc(sum);
      flat.at<uchar>(r, c) = static_cast<uchar>(t < 0 ? 0 : t > 255 ? 255 : t);
    }
  return out;
}

cv::Mat blurred(const cv::Mat& image, double sigma) {
  const int n = static_cast<int>(std::trunc(2.5 * sigma + 0.5));
  const int k = n % 2 == 1 ? n : n + 1;
  if (k < 3) return image.clone();
  cv::Mat out;
  cv::GaussianBlur(image, out, cv::Size(k, k), sigma, sigma, cv::BORDER_REFLECT_101);
  return out;
}

struct PhotometricCase {
  uint64 seed;
  double noise_max, blur_max, hflip, vflip;
  int channels;
};

class ImageTransformPhotometricTest : public ::testing::TestWithParam<PhotometricCase> {};

// Noise, blur and flips in this order, each drawing its one double only when switched on; the
// noise values themselves come from the thread's own generator.
TEST_P(ImageTransformPhotometricTest, FollowsTheReplayedDraws) {
  const PhotometricCase c = GetParam();
  const cv::Mat image = noise_image(41, 29, CV_8UC(c.channels), c.seed + 100);
  cv::RNG rng(mixed_seed(c.seed));
  Replay replay(rng);
  const uint64 thread_state = cv::theRNG().state;

  cv::Mat expected = image.clone();
  if (c.noise_max > 0) {
    const double sigma = c.noise_max * replay.uniform();
    cv::Mat noise(image.size(), CV_32FC(c.channels));
    cv::Mat flat = noise.reshape(1);
    cv::theRNG().state = thread_state;
    cv::randn(flat, 0.0, sigma);
    expected = with_noise(expected, noise);
  }
  if (c.blur_max > 0) expected = blurred(expected, c.blur_max * replay.uniform());
  const bool h = c.hflip > 0 && c.hflip > replay.uniform();
  const bool v = c.vflip > 0 && c.vflip > replay.uniform();
  expected = flipped(expected, h, v);

  const uint64 thread_after = cv::theRNG().state;
  cv::theRNG().state = thread_state;
  const AugParams params = {{"Noise Max Sigma", c.noise_max},
                            {"Blur Max Sigma", c.blur_max},
                            {"HFlip Prob", c.hflip},
                            {"VFlip Prob", c.vflip}};
  const cv::Mat result = ImageTransform(image, 29, params, false, rng);
  expect_identical(result, expected);
  EXPECT_EQ(rng.state, replay.rng.state);
  EXPECT_EQ(cv::theRNG().state, thread_after);
}

INSTANTIATE_TEST_SUITE_P(Settings, ImageTransformPhotometricTest,
                         ::testing::Values(PhotometricCase{1, 20, 0, 0, 0, 3}, PhotometricCase{2, 60, 0, 0, 0, 1},
                                           PhotometricCase{3, 0, 3, 0, 0, 3}, PhotometricCase{4, 0, 0.5, 0, 0, 3},
                                           PhotometricCase{5, 30, 2.5, 0.5, 0.5, 3},
                                           PhotometricCase{6, 15, 4, 0.7, 0.2, 3},
                                           PhotometricCase{7, 10, 1, 0.4, 0.9, 4},
                                           // More channels than a Scalar holds.
                                           PhotometricCase{8, 25, 0, 0, 0, 5}));

TEST(ImageTransform, ASmallBlurBoundDrawsButNeverBlurs) {
  const cv::Mat image = noise_image(20, 20, CV_8UC3, 1);
  cv::RNG rng(mixed_seed(5));
  uint64 expected_state = rng.state;
  next_double(expected_state);
  const cv::Mat result = ImageTransform(image, 20, {{"Blur Max Sigma", 0.5}}, false, rng);
  expect_identical(result, image);
  EXPECT_EQ(rng.state, expected_state);
}

// --- Blur beyond the image ------------------------------------------------------------------

// Index i of a reflect-101 border on an axis of n samples: ... 2 1 | 0 1 ... n-1 | n-2 ...
int reflect_101(long long i, int n) {
  if (n == 1) return 0;
  const long long period = 2LL * (n - 1);
  const long long m = ((i % period) + period) % period;
  return static_cast<int>(m < n ? m : period - m);
}

// The blur by its definition: the taps -half..half that the transform takes for sigma, weights
// exp(-j² / 2 sigma²) normalised to 1, rows then columns, in double precision.
cv::Mat blur_by_definition(const cv::Mat& image, double sigma) {
  const long long half = static_cast<long long>(std::trunc(2.5 * sigma + 0.5)) / 2;
  std::vector<double> weights;
  double total = 0;
  for (long long j = -half; j <= half; ++j) {
    weights.push_back(std::exp(-static_cast<double>(j * j) / (2 * sigma * sigma)));
    total += weights.back();
  }
  for (double& w : weights) w /= total;
  cv::Mat source;
  image.convertTo(source, CV_64F);
  const int channels = image.channels();
  cv::Mat across(source.size(), source.type()), both(source.size(), source.type());
  for (int y = 0; y < source.rows; ++y)
    for (int x = 0; x < source.cols; ++x)
      for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (long long j = -half; j <= half; ++j)
          sum += weights[j + half] * source.ptr<double>(y)[reflect_101(x + j, source.cols) * channels + c];
        across.ptr<double>(y)[x * channels + c] = sum;
      }
  for (int y = 0; y < source.rows; ++y)
    for (int x = 0; x < source.cols; ++x)
      for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (long long j = -half; j <= half; ++j)
          sum += weights[j + half] * across.ptr<double>(reflect_101(y + j, source.rows))[x * channels + c];
        both.ptr<double>(y)[x * channels + c] = sum;
      }
  return both;
}

// Where sigma is far beyond the image every tap weighs the same, and the blur tends to the mean of
// one period of the reflected image: inner rows and columns count twice, the edge ones once.
cv::Mat blur_limit(const cv::Mat& image) {
  const auto weight = [](int i, int n) { return n == 1 || i == 0 || i == n - 1 ? 1.0 : 2.0; };
  const int channels = image.channels();
  std::vector<double> sums(channels, 0.0);
  double total = 0;
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      const double w = weight(y, image.rows) * weight(x, image.cols);
      total += w;
      for (int c = 0; c < channels; ++c) sums[c] += w * image.ptr<uchar>(y)[x * channels + c];
    }
  cv::Mat out(image.size(), CV_64FC(channels));
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x)
      for (int c = 0; c < channels; ++c) out.ptr<double>(y)[x * channels + c] = sums[c] / total;
  return out;
}

// The first seed whose first uniform double is above 1/2, so that sigma is at least half its bound.
uint64 seed_with_large_draw() {
  for (uint64 k = 1;; ++k) {
    uint64 state = mixed_seed(k);
    if (next_double(state) > 0.5) return mixed_seed(k);
  }
}

enum class Reference { definition, limit };

struct WideBlurCase {
  cv::Size size;
  int type;
  double sigma;  // wanted; the bound is set so that the draw gives it
  Reference reference;
};

class ImageTransformWideBlurTest : public ::testing::TestWithParam<WideBlurCase> {};

// A kernel longer than twice the image reads every sample many times over; the transform takes the
// same blur without building it, so sigma costs neither memory nor time.
TEST_P(ImageTransformWideBlurTest, EqualsTheBlurByItsDefinitionWithinRounding) {
  const WideBlurCase c = GetParam();
  const cv::Mat image = noise_image(c.size.width, c.size.height, c.type, 31);
  const uint64 seed = seed_with_large_draw();
  uint64 state = seed;
  const double u = next_double(state);
  const double bound = c.sigma / u;
  const double sigma = bound * u;

  cv::RNG rng(seed);
  const cv::Mat result = ImageTransform(image, 1, {{"Blur Max Sigma", bound}}, false, rng);
  EXPECT_EQ(rng.state, state);
  const cv::Mat expected = c.reference == Reference::definition ? blur_by_definition(image, sigma) : blur_limit(image);
  cv::Mat actual;
  result.convertTo(actual, CV_64F);
  ASSERT_EQ(actual.size(), expected.size());
  // Bytes are rounded; single-precision sums of values below 256 keep them to about one unit in
  // the last place of 256.
  const double tolerance = image.depth() == CV_8U ? 0.5 + 1e-3 : 256 * FLT_EPSILON;
  EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), tolerance) << "sigma " << sigma;
}

INSTANTIATE_TEST_SUITE_P(Sigmas, ImageTransformWideBlurTest,
                         ::testing::Values(
                             // 51 taps on 9 rows and 13 columns; 19 taps on 9 rows but not on 40 columns.
                             WideBlurCase{{13, 9}, CV_8UC3, 20, Reference::definition},
                             WideBlurCase{{40, 9}, CV_8UC1, 7.3, Reference::definition},
                             // Over 16 taps per residue: the rows' weights are summed in closed form, which single
                             // precision shows to six digits.
                             WideBlurCase{{13, 9}, CV_8UC3, 150, Reference::definition},
                             WideBlurCase{{13, 9}, CV_32FC1, 150, Reference::definition},
                             WideBlurCase{{13, 9}, CV_32FC1, 1e5, Reference::definition},
                             WideBlurCase{{6, 1}, CV_8UC1, 50, Reference::definition},
                             WideBlurCase{{13, 9}, CV_8UC1, 1e5, Reference::definition},
                             WideBlurCase{{1, 1}, CV_8UC3, 1e6, Reference::definition},
                             // The draws of a bound of 1e9 and beyond: only the limit can be worked out.
                             WideBlurCase{{7, 5}, CV_8UC3, 1e9, Reference::limit},
                             WideBlurCase{{7, 5}, CV_8UC3, 1e300, Reference::limit}));

TEST(ImageTransform, AKernelOfTwiceTheImageLessOneIsOpenCVsOwnBlur) {
  // 9 rows: 17 taps still fit within one reflection on each side.
  const cv::Mat image = noise_image(13, 9, CV_8UC3, 8);
  const uint64 seed = seed_with_large_draw();
  uint64 state = seed;
  const double u = next_double(state);
  const double sigma = 6.5;
  cv::RNG rng(seed);
  const cv::Mat result = ImageTransform(image, 1, {{"Blur Max Sigma", sigma / u}}, false, rng);
  cv::Mat expected;
  cv::GaussianBlur(image, expected, cv::Size(17, 17), sigma / u * u, 0, cv::BORDER_REFLECT_101);
  expect_identical(result, expected);
}

// --- Geometry --------------------------------------------------------------------------------

struct Crop {
  cv::Rect rect;
  cv::RNG after;  // the generator after the three crop draws
};

// The jittered, slid crop of the centred S square, worked out from the replayed draws.
Crop replay_crop(const cv::RNG& rng, cv::Size image, int s, double sx, double sy, double sa) {
  Replay r(rng);
  const double gx = r.gaussian(sx), gy = r.gaussian(sy), ga = r.gaussian(sa);
  const int x0 = image.width / 2 - s / 2, y0 = image.height / 2 - s / 2;
  double f = std::trunc((ga / (2 + ga) + 1) * s);
  f = std::max(1.0, std::min(f, 2.0 * s));
  const int w = static_cast<int>(f);
  const int x = static_cast<int>(std::trunc(w * gx + ((s - w) / 2 + x0)));
  const int y = static_cast<int>(std::trunc(s * gy + y0));
  return {cv::Rect(x, y, w, s), r.rng};
}

struct CropCase {
  uint64 seed;
  double sx, sy, sa;
};

class ImageTransformCropTest : public ::testing::TestWithParam<CropCase> {};

// With the angle deviations 0 the turn changes nothing, so the result is the crop itself as long
// as its context square lies inside the image.
TEST_P(ImageTransformCropTest, CutsTheSlidAndJitteredCrop) {
  const CropCase c = GetParam();
  const cv::Mat image = smooth_image(400, 300, 3);
  const int s = 64;
  cv::RNG rng(mixed_seed(c.seed));
  const Crop crop = replay_crop(rng, image.size(), s, c.sx, c.sy, c.sa);
  const cv::Rect context = ExpandRectForRotate(crop.rect);
  ASSERT_EQ(context & cv::Rect(0, 0, 400, 300), context) << "pick a seed whose context fits";
  Replay replay(crop.after);
  for (int i = 0; i < 3; ++i) replay.gaussian(0);

  const AugParams params = {{"X Slide Sigma", c.sx}, {"Y Slide Sigma", c.sy}, {"Aspect Sigma", c.sa}};
  const cv::Mat result = ImageTransform(image, s, params, false, rng);
  expect_identical(result, image(crop.rect));
  EXPECT_EQ(rng.state, replay.rng.state);

  cv::RNG again(mixed_seed(c.seed));
  cv::Mat squeezed;
  cv::resize(image(crop.rect), squeezed, cv::Size(s, s), 0, 0, cv::INTER_LINEAR);
  expect_identical(ImageTransform(image, s, params, true, again), squeezed);
}

INSTANTIATE_TEST_SUITE_P(Draws, ImageTransformCropTest,
                         ::testing::Values(CropCase{1, 0.1, 0, 0}, CropCase{2, 0, 0.1, 0}, CropCase{3, 0, 0, 0.3},
                                           CropCase{4, 0.1, 0.2, 0.3}, CropCase{5, 0.3, 0.1, 0.2},
                                           CropCase{6, 0.05, 0.05, 0.5}));

TEST(ImageTransform, OnlyYawTurnsTheCentredCropOfTheSide) {
  const cv::Mat image = smooth_image(256, 256, 3);
  cv::RNG rng(mixed_seed(17));
  Replay replay(rng);
  for (int i = 0; i < 3; ++i) replay.gaussian(0);
  const double yaw = static_cast<float>(replay.gaussian(20));
  replay.gaussian(0);
  replay.gaussian(0);

  // Crop (16, 16, 224, 224); its context square of side 317 is cut to the whole image.
  const cv::Mat turned = reference_rotation(image, yaw, 0, 0);
  const cv::Rect centre((turned.cols - 224) / 2, (turned.rows - 224) / 2, 224, 224);
  const cv::Mat white(256, 256, CV_8UC1, cv::Scalar(255));
  const cv::Mat inside = reference_rotation(white, yaw, 0, 0)(centre) == 255;

  const cv::Mat result = ImageTransform(image, 224, {{"Yaw Sigma", 20}}, true, rng);
  ASSERT_EQ(result.size(), cv::Size(224, 224));
  EXPECT_LE(max_difference_on(result, turned(centre), inside), 1.0);
  EXPECT_EQ(rng.state, replay.rng.state);
}

TEST(ImageTransform, PassesYawPitchAndRollInTheirOrder) {
  const cv::Mat image = smooth_image(300, 300, 3);
  cv::RNG rng(mixed_seed(23));
  Replay replay(rng);
  for (int i = 0; i < 3; ++i) replay.gaussian(0);
  const double yaw = static_cast<float>(replay.gaussian(25));
  const double pitch = static_cast<float>(replay.gaussian(12));
  const double roll = static_cast<float>(replay.gaussian(6));

  // Crop (90, 90, 120, 120); its context square (65, 65, 170, 170) fits.
  const cv::Mat turned = reference_rotation(image(cv::Rect(65, 65, 170, 170)).clone(), yaw, pitch, roll);
  const cv::Rect centre((turned.cols - 120) / 2, (turned.rows - 120) / 2, 120, 120);
  const cv::Mat white(170, 170, CV_8UC1, cv::Scalar(255));
  const cv::Mat inside = reference_rotation(white, yaw, pitch, roll)(centre) == 255;

  const AugParams params = {{"Yaw Sigma", 25}, {"Pitch Sigma", 12}, {"Roll Sigma", 6}};
  const cv::Mat result = ImageTransform(image, 120, params, false, rng);
  ASSERT_EQ(result.size(), cv::Size(120, 120));
  EXPECT_LE(max_difference_on(result, turned(centre), inside), 1.0);
  EXPECT_EQ(rng.state, replay.rng.state);
}

TEST(ImageTransform, AGeometricSettingTakesSixGaussianDrawsBeforeTheDoubles) {
  const cv::Mat image = noise_image(80, 80, CV_8UC3, 4);
  cv::RNG rng(mixed_seed(31));
  Replay replay(rng);
  for (int i = 0; i < 6; ++i) replay.gaussian(1);
  const bool h = 0.5 > replay.uniform();
  cv::RNG expected_rng(mixed_seed(31));
  const cv::Mat unflipped = ImageTransform(image, 64, {{"Roll Sigma", 1e-9}}, false, expected_rng);
  const cv::Mat result = ImageTransform(image, 64, {{"Roll Sigma", 1e-9}, {"HFlip Prob", 0.5}}, false, rng);
  expect_identical(result, flipped(unflipped, h, false));
  EXPECT_EQ(rng.state, replay.rng.state);
}

// Pitch is held at 89°: the near edge of the crop's context comes within ten pixels of the camera
// and is seen magnified into a turned image some 147000 rows high. Only the crop-sized centre is
// made, so nothing larger than the image is allocated.
TEST(ImageTransform, ASteepTiltOfALargeCropAllocatesNoMoreThanTheImage) {
  const cv::Mat image = smooth_image(2000, 1500, 3);
  const size_t image_bytes = image.total() * image.elemSize();
  const vandel::testing::MatAllocationCap cap(image_bytes);
  cv::RNG rng(mixed_seed(3));
  const cv::Mat result = ImageTransform(image, 1400, {{"Pitch Sigma", 1e4}}, false, rng);
  EXPECT_EQ(result.size(), cv::Size(1400, 1400));
  EXPECT_LE(cap.largest(), image_bytes);
}

struct HugeDeviationCase {
  std::string key;
  double value;
};

class ImageTransformHugeDeviationTest : public ::testing::TestWithParam<HugeDeviationCase> {};

// A finite deviation beyond the float range is held at the largest float instead of becoming an
// infinite one (which the turn would refuse after the crop's draws): the transform takes its six
// draws and returns the square. Pitch and roll are then held at 89° as for any deviation that
// makes the draw pass 89°.
TEST_P(ImageTransformHugeDeviationTest, ActsAsTheLargestFloat) {
  const HugeDeviationCase c = GetParam();
  const cv::Mat image = smooth_image(64, 64, 3);
  cv::RNG rng(mixed_seed(5));
  Replay replay(rng);
  for (int i = 0; i < 6; ++i) replay.gaussian(1);
  const cv::Mat result = ImageTransform(image, 48, {{c.key, c.value}}, true, rng);
  EXPECT_EQ(result.size(), cv::Size(48, 48));
  EXPECT_EQ(rng.state, replay.rng.state);
  if (c.key != "Yaw Sigma") {
    cv::RNG steep(mixed_seed(5));
    expect_identical(result, ImageTransform(image, 48, {{c.key, c.value > 0 ? 1e4 : -1e4}}, true, steep));
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ImageTransformHugeDeviationTest,
                         ::testing::Values(HugeDeviationCase{"Yaw Sigma", 1e300},
                                           HugeDeviationCase{"Yaw Sigma", -std::numeric_limits<double>::max()},
                                           HugeDeviationCase{"Pitch Sigma", 1e300},
                                           HugeDeviationCase{"Pitch Sigma", std::numeric_limits<double>::max()},
                                           HugeDeviationCase{"Roll Sigma", -1e300}));

// --- Crop rule and its bounds ----------------------------------------------------------------

struct DeformCase {
  uint64 seed;
  cv::Rect rect;
  double sx, sy, sa;
};

class RandomDeformRectTest : public ::testing::TestWithParam<DeformCase> {};

TEST_P(RandomDeformRectTest, SlidesAndJittersByTheReplayedDraws) {
  const DeformCase c = GetParam();
  cv::RNG rng(mixed_seed(c.seed));
  Replay r(rng);
  const double gx = r.gaussian(c.sx), gy = r.gaussian(c.sy), ga = r.gaussian(c.sa);
  const int w = c.rect.width;
  const int f = static_cast<int>(std::trunc((ga / (2 + ga) + 1) * w));
  ASSERT_GE(f, 1);
  ASSERT_LE(f, 2 * w);
  const cv::Rect expected(static_cast<int>(std::trunc(f * gx + ((w - f) / 2 + c.rect.x))),
                          static_cast<int>(std::trunc(c.rect.height * gy + c.rect.y)), f, c.rect.height);
  EXPECT_EQ(RandomDeformRect(c.rect, c.sx, c.sy, c.sa, rng), expected);
  EXPECT_EQ(rng.state, r.rng.state);
}

INSTANTIATE_TEST_SUITE_P(Draws, RandomDeformRectTest,
                         ::testing::Values(DeformCase{1, {10, 20, 100, 50}, 0.3, 0.2, 0.5},
                                           DeformCase{2, {10, 20, 100, 50}, 0.3, 0.2, 0.5},
                                           DeformCase{3, {-5, 7, 31, 9}, 1, 1, 0.2},
                                           DeformCase{4, {0, 0, 224, 224}, 0, 0, 0},
                                           DeformCase{5, {0, 0, 224, 224}, 0.1, 0.1, 0.1}));

enum class Aspect { no_width, beyond_twice, wide };

// The first seed whose aspect draw (the third Gaussian) with deviation `sigma` falls in `range`.
std::optional<uint64> seed_with_aspect(double sigma, Aspect range) {
  for (uint64 k = 1; k < 100000; ++k) {
    const uint64 seed = mixed_seed(k);
    cv::RNG r(seed);
    r.gaussian(1);
    r.gaussian(1);
    const double g = r.gaussian(sigma);
    if ((range == Aspect::no_width && g > -2 && g <= -1) || (range == Aspect::beyond_twice && g < -2) ||
        (range == Aspect::wide && g > 20))
      return seed;
  }
  return std::nullopt;
}

struct AspectBoundCase {
  Aspect range;
  int expected_width;  // for a rectangle 50 wide
};

class RandomDeformRectBoundTest : public ::testing::TestWithParam<AspectBoundCase> {};

// g ≤ −1 would leave no width (−2 divides by zero) and g < −2 would give more than twice the width.
TEST_P(RandomDeformRectBoundTest, KeepsTheWidthBetweenOnePixelAndTwiceTheSide) {
  const AspectBoundCase c = GetParam();
  const auto seed = seed_with_aspect(8, c.range);
  ASSERT_TRUE(seed.has_value());
  cv::RNG rng(*seed);
  const cv::Rect r = RandomDeformRect(cv::Rect(100, 100, 50, 50), 0, 0, 8, rng);
  EXPECT_EQ(r.width, c.expected_width);
  EXPECT_EQ(r.height, 50);
  // The crop stays centred on the original: x = (50 − width) / 2 + 100 with no slide.
  EXPECT_EQ(r.x, (50 - c.expected_width) / 2 + 100);
}

// A draw above 20 gives g / (2 + g) + 1 above 1.909, so 50 wide truncates to 95 or more.
INSTANTIATE_TEST_SUITE_P(Ranges, RandomDeformRectBoundTest,
                         ::testing::Values(AspectBoundCase{Aspect::no_width, 1},
                                           AspectBoundCase{Aspect::beyond_twice, 100}));

TEST(RandomDeformRect, AWideDrawStaysBelowTwiceTheSide) {
  const auto seed = seed_with_aspect(8, Aspect::wide);
  ASSERT_TRUE(seed.has_value());
  cv::RNG rng(*seed);
  const cv::Rect r = RandomDeformRect(cv::Rect(0, 0, 50, 50), 0, 0, 8, rng);
  EXPECT_GE(r.width, 95);
  EXPECT_LE(r.width, 99);
}

TEST(RandomDeformRect, RefusesNonFiniteDeviationsBeforeDrawing) {
  for (const auto& [sx, sy, sa] :
       std::vector<std::tuple<double, double, double>>{{kNaN, 0, 0}, {0, kInf, 0}, {0, 0, -kInf}}) {
    cv::RNG rng(mixed_seed(4));
    EXPECT_THROW(RandomDeformRect(cv::Rect(0, 0, 10, 10), sx, sy, sa, rng), std::invalid_argument);
    EXPECT_EQ(rng.state, cv::RNG(mixed_seed(4)).state);
  }
}

// --- Crops slid out of the image -------------------------------------------------------------

enum class Side { left, right, top, bottom };

class ImageTransformOutsideTest : public ::testing::TestWithParam<Side> {};

// A slide of many image sizes puts the crop wholly outside; it is brought back to overlap the
// image by one column (or row), so the result is that one column (row) and not an error.
TEST_P(ImageTransformOutsideTest, KeepsOnePixelOfTheImage) {
  const Side side = GetParam();
  const bool horizontal = side == Side::left || side == Side::right;
  const int s = 24;
  cv::Mat image(60, 80, CV_8UC1);
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) image.at<uchar>(y, x) = static_cast<uchar>(horizontal ? x : y);

  std::optional<uint64> seed;
  cv::Rect crop;
  for (uint64 candidate = 1; candidate < 1000 && !seed; ++candidate) {
    crop =
        replay_crop(cv::RNG(mixed_seed(candidate)), image.size(), s, horizontal ? 50 : 0, horizontal ? 0 : 50, 0).rect;
    const bool out = (side == Side::left && crop.x + crop.width <= 0) ||
                     (side == Side::right && crop.x >= image.cols) ||
                     (side == Side::top && crop.y + crop.height <= 0) || (side == Side::bottom && crop.y >= image.rows);
    if (out) seed = mixed_seed(candidate);
  }
  ASSERT_TRUE(seed.has_value());
  cv::RNG rng(*seed);
  const AugParams params = {{horizontal ? "X Slide Sigma" : "Y Slide Sigma", 50}};
  const cv::Mat result = ImageTransform(image, s, params, false, rng);
  const cv::Size expected_size = horizontal ? cv::Size(1, s) : cv::Size(s, 1);
  ASSERT_EQ(result.size(), expected_size);
  // Every pixel comes from the same image column (row), at most half the side from the edge that
  // the crop slid past.
  double low, high;
  cv::minMaxLoc(result, &low, &high);
  EXPECT_EQ(low, high);
  const int last = horizontal ? image.cols - 1 : image.rows - 1;
  if (side == Side::left || side == Side::top)
    EXPECT_LE(high, s / 2);
  else
    EXPECT_GE(high, last - s / 2);

  cv::RNG again(*seed);
  EXPECT_EQ(ImageTransform(image, s, params, true, again).size(), cv::Size(s, s));
}

INSTANTIATE_TEST_SUITE_P(Sides, ImageTransformOutsideTest,
                         ::testing::Values(Side::left, Side::right, Side::top, Side::bottom));

// --- Refusals --------------------------------------------------------------------------------

struct BadSettingCase {
  std::string key;
  double value;
};

class ImageTransformRefusalTest : public ::testing::TestWithParam<BadSettingCase> {};

TEST_P(ImageTransformRefusalTest, RefusesANonFiniteSettingBeforeAnyDraw) {
  const BadSettingCase c = GetParam();
  const cv::Mat image(40, 40, CV_8UC3, cv::Scalar::all(100));
  cv::RNG rng(mixed_seed(8));
  const uint64 thread_state = cv::theRNG().state;
  AugParams params;
  for (const auto& key : kKeys) params[key] = 0.5;
  params[c.key] = c.value;
  EXPECT_THROWS_WITH(ImageTransform(image, 32, params, true, rng), std::invalid_argument,
                     ::testing::HasSubstr("\"" + c.key + "\""));
  EXPECT_EQ(rng.state, cv::RNG(mixed_seed(8)).state);
  EXPECT_EQ(cv::theRNG().state, thread_state);
}

std::vector<BadSettingCase> bad_settings() {
  std::vector<BadSettingCase> cases;
  for (const auto& key : kKeys)
    for (const double value : {kNaN, kInf, -kInf}) cases.push_back({key, value});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Settings, ImageTransformRefusalTest, ::testing::ValuesIn(bad_settings()));

TEST(ImageTransform, RefusesATargetSideOutsideTheIntRangeWhenItIsUsed) {
  const cv::Mat image(40, 40, CV_8UC3, cv::Scalar::all(1));
  for (const unsigned long long side : {0ULL, (1ULL << 32) + 24, 1ULL << 40}) {
    cv::RNG rng(mixed_seed(2));
    EXPECT_THROW(ImageTransform(image, side, {}, true, rng), std::invalid_argument) << side;
    EXPECT_THROW(ImageTransform(image, side, {{"Yaw Sigma", 3}}, false, rng), std::invalid_argument) << side;
    EXPECT_EQ(rng.state, cv::RNG(mixed_seed(2)).state);
  }
}

TEST(ImageTransform, RefusesNoiseOnAnImageThatIsNotEightBit) {
  const cv::Mat image(10, 10, CV_32FC3, cv::Scalar::all(0.5));
  cv::RNG rng(mixed_seed(2));
  EXPECT_THROW(ImageTransform(image, 10, {{"Noise Max Sigma", 5}}, false, rng), std::invalid_argument);
  EXPECT_EQ(rng.state, cv::RNG(mixed_seed(2)).state);
  // Without noise other depths pass through.
  expect_identical(ImageTransform(image, 10, {{"VFlip Prob", 1}}, false, rng), flipped(image, false, true));
}

TEST(ImageTransform, NeverWritesIntoTheInput) {
  const cv::Mat image = noise_image(64, 64, CV_8UC3, 12);
  const cv::Mat before = image.clone();
  cv::RNG rng(mixed_seed(1));
  AugParams params;
  for (const auto& key : kKeys) params[key] = 0.3;
  params["Noise Max Sigma"] = 20;
  params["Blur Max Sigma"] = 2;
  params["Yaw Sigma"] = 10;
  for (int i = 0; i < 20; ++i) {
    const cv::Mat result = ImageTransform(image, 48, params, i % 2 == 0, rng);
    EXPECT_FALSE(result.empty());
    EXPECT_NE(result.data, image.data);
  }
  expect_identical(image, before);
}

}  // namespace
