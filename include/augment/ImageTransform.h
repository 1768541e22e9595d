#pragma once
// The random image augmentation: a slid and aspect-jittered crop turned in three dimensions, then
// pixel noise, blur, flips and a resize to a square.

#include <opencv2/core.hpp>

#include <array>
#include <map>
#include <string>

#include "VdExport.h"

// The ten augmentation settings, by the keys of kAugParamKeys. A missing key counts as 0.
using AugParams = std::map<std::string, double>;

// The keys of the settings, in the order in which the transform reads them: the slides, the
// aspect jitter and the three angles of the geometric step, then the noise, the blur and the
// two flips.
inline constexpr std::array<const char*, 10> kAugParamKeys = {
    "X Slide Sigma", "Y Slide Sigma",   "Aspect Sigma",   "Yaw Sigma",  "Pitch Sigma",
    "Roll Sigma",    "Noise Max Sigma", "Blur Max Sigma", "HFlip Prob", "VFlip Prob"};

// Returns a new augmented image (never sharing pixels with `image`) that is `target_side` square
// when `resize` is set. Every random choice but the noise values comes from `rng`, so a caller
// that owns one generator per example gets reproducible results; the noise values come from the
// calling thread's OpenCV default generator. However large a setting, the memory taken stays
// within a few times the image and the target square: a blur kernel longer than twice the image
// is folded onto the image's own reflected borders (the same blur), and of a tilted crop only the
// kept centre is rendered. Throws std::invalid_argument, before any draw, when a setting is not
// finite, when noise is asked for on an image that is not 8-bit, and when the target side is
// needed (geometry or resize) but not between 1 and INT_MAX / 4.
VANDEL_API cv::Mat ImageTransform(const cv::Mat& image, unsigned long long target_side, AugParams params, bool resize,
                                  cv::RNG& rng);

// `rect` slid horizontally by a Gaussian fraction of its jittered width and vertically by one of
// its height, with its width jittered by the aspect draw g to (g / (2 + g) + 1) times its own,
// kept between 1 and twice the original width. Throws std::invalid_argument, before any draw,
// when a deviation is not finite.
VANDEL_API cv::Rect RandomDeformRect(const cv::Rect& rect, double x_sigma, double y_sigma, double aspect_sigma,
                                     cv::RNG& rng);
