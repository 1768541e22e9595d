#include "augment/PerspectiveRotation.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Beyond this tilt (degrees) the plane would be seen edge-on (a zero-width image) or from behind
// (mirrored).
constexpr double kMaxTilt = 89.0;

double radians(float degrees) { return static_cast<double>(degrees) * kPi / 180.0; }

cv::Matx33d rotation(float yaw, float pitch, float roll) {
  const double a = radians(yaw), b = radians(pitch), g = radians(roll);
  const double ca = std::cos(a), sa = std::sin(a);
  const double cb = std::cos(b), sb = std::sin(b);
  const double cg = std::cos(g), sg = std::sin(g);
  return {ca * cb,
          -sa * cb,
          sb,
          sa * cg + ca * sb * sg,
          ca * cg - sa * sb * sg,
          -cb * sg,
          sa * sg - ca * sb * cg,
          ca * sg + sa * sb * cg,
          cb * cg};
}

// Map sides are rounded half to even; a sliver narrower than half a pixel still gets one pixel so
// that a nearly edge-on plane gives a thin image rather than an empty map.
int map_side(double extent, const char* which) {
  const double side = std::nearbyint(extent);
  if (!(side <= static_cast<double>(std::numeric_limits<int>::max()))) {
    std::ostringstream message;
    message << "Rotated image " << which << " " << extent << " is too large for an image";
    throw std::domain_error(message.str());
  }
  return std::max(1, static_cast<int>(side));
}

void require_finite(float value, const char* what) {
  if (!std::isfinite(value)) {
    std::ostringstream message;
    message << "Rotation " << what << " is " << value << "; expected a finite number";
    throw std::invalid_argument(message.str());
  }
}

}  // namespace

void composeExternalMatrix(float yaw, float pitch, float roll, float trans_x, float trans_y, float trans_z,
                           cv::Mat& external) {
  external.release();
  external = cv::Mat::zeros(3, 4, CV_64F);
  cv::Mat(rotation(yaw, pitch, roll)).copyTo(external(cv::Rect(0, 0, 3, 3)));
  external.at<double>(0, 3) = trans_x;
  external.at<double>(1, 3) = trans_y;
  external.at<double>(2, 3) = trans_z;
}

cv::Mat Rect2Mat(const cv::Rect& rect) {
  const double left = rect.x, top = rect.y;
  const double right = static_cast<double>(rect.x) + rect.width;
  const double bottom = static_cast<double>(rect.y) + rect.height;
  return (cv::Mat_<double>(3, 4) << left, right, right, left, top, top, bottom, bottom, 1, 1, 1, 1);
}

cv::Rect ExpandRectForRotate(const cv::Rect& rect) {
  // 64-bit so that sides past 46340 do not overflow.
  const long long w = rect.width, h = rect.height;
  const int side = cvRound(std::sqrt(static_cast<double>(w * w + h * h)));
  return {rect.x - (side - rect.width) / 2, rect.y - (side - rect.height) / 2, side, side};
}

namespace util {

cv::Rect TruncateRect(const cv::Rect& rect, const cv::Size& size) {
  cv::Rect r = rect;
  if (r.x < 0) {
    r.width += r.x;
    r.x = 0;
  }
  if (r.y < 0) {
    r.height += r.y;
    r.y = 0;
  }
  if (r.x + r.width > size.width) r.width = size.width - r.x;
  if (r.y + r.height > size.height) r.height = size.height - r.y;
  return r;
}

cv::Rect TruncateRectKeepCenter(const cv::Rect& rect, const cv::Size& size) {
  cv::Rect r = rect;
  if (r.x < 0) {
    r.width += 2 * r.x;
    r.x = 0;
  }
  if (r.y < 0) {
    r.height += 2 * r.y;
    r.y = 0;
  }
  const int excess_x = r.x + r.width - size.width;
  if (excess_x > 0) {
    r.x += excess_x / 2;
    r.width = size.width - r.x;
  }
  const int excess_y = r.y + r.height - size.height;
  if (excess_y > 0) {
    r.y += excess_y / 2;
    r.height = size.height - r.y;
  }
  return r;
}

}  // namespace util

void CircumTransImgRect(const cv::Size& src_size, const cv::Mat& transform, cv::Rect_<double>& box) {
  const cv::Matx33d t = transform;
  const double w = src_size.width, h = src_size.height;
  const cv::Vec3d corners[4] = {{0, 0, 1}, {w, 0, 1}, {w, h, 1}, {0, h, 1}};
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Vec3d p = t * corners[i];
    // A corner at or behind the camera has no image point; the plane then reaches the horizon
    // and has no finite bounding box.
    if (!(p[2] > 0) || !std::isfinite(p[0]) || !std::isfinite(p[1])) {
      std::ostringstream message;
      message << "Rotated image corner (" << corners[i][0] << ", " << corners[i][1]
              << ") does not lie in front of the camera; the source is too large for its"
                 " distance or the tilt too steep";
      throw std::domain_error(message.str());
    }
    const double x = p[0] / p[2], y = p[1] / p[2];
    // Past a quarter turn the corners change sides, so every corner is consulted for every edge.
    if (i == 0 || x < min_x) min_x = x;
    if (i == 0 || x > max_x) max_x = x;
    if (i == 0 || y < min_y) min_y = y;
    if (i == 0 || y > max_y) max_y = y;
  }
  box = cv::Rect_<double>(min_x, min_y, max_x - min_x, max_y - min_y);
}

namespace {

// The homography that takes pixel (j, i) of `window`, a window of the turned image of `box`, back to
// the source point it shows: the viewing ray through output point (window.x + j + box.x,
// window.y + i + box.y) meets the source plane z = 0 at depth -inverse(2, 3) / (its third
// coordinate), which makes both source coordinates ratios of linear functions of (j, i, 1).
cv::Matx33d window_to_source(const cv::Size& src_size, const cv::Rect_<double>& box, const cv::Mat& extrinsic,
                             const cv::Rect& window) {
  const double z = extrinsic.at<double>(2, 3);
  const cv::Matx44d inverse = cv::Mat(extrinsic.inv());
  const double ox = window.x + box.x, oy = window.y + box.y;
  const auto ray = [&](int k) {
    return cv::Vec3d(inverse(k, 0), inverse(k, 1), inverse(k, 0) * ox + inverse(k, 1) * oy + inverse(k, 2) * z);
  };
  const cv::Vec3d depth = ray(2);
  const auto source = [&](int k, double half) { return (half + inverse(k, 3)) * depth - inverse(2, 3) * ray(k); };
  const cv::Vec3d x = source(0, src_size.width * 0.5), y = source(1, src_size.height * 0.5);
  return {x[0], x[1], x[2], y[0], y[1], y[2], depth[0], depth[1], depth[2]};
}

// The source plane turned by the angles and placed Z in front of the camera, with the bounding box
// of its projected corners.
struct Projection {
  cv::Mat extrinsic;
  cv::Rect_<double> box;
};

Projection project(const cv::Size& src_size, float yaw, float pitch, float roll, float Z) {
  const double z = Z;
  const cv::Matx33d r = rotation(yaw, pitch, roll);
  Projection out;
  out.extrinsic = cv::Mat::eye(4, 4, CV_64F);
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) out.extrinsic.at<double>(row, col) = r(row, col);
  out.extrinsic.at<double>(2, 3) = z;

  const double half_w = src_size.width * 0.5, half_h = src_size.height * 0.5;
  const cv::Mat lift = (cv::Mat_<double>(4, 3) << 1, 0, -half_w, 0, 1, -half_h, 0, 0, 0, 0, 0, 1);
  const cv::Mat camera = (cv::Mat_<double>(3, 4) << z, 0, 0, 0, 0, z, 0, 0, 0, 0, 1, 0);
  const cv::Mat transform = camera * out.extrinsic * lift;
  CircumTransImgRect(src_size, transform, out.box);
  return out;
}

// The source position of every pixel of a `size` image whose pixels go back to the source through
// the homography `to_source`. Along a row the three homogeneous coordinates are linear in the
// column, so the loop has no dependence between columns and runs in vector registers.
void fill_map(const cv::Matx33d& to_source, const cv::Size& size, cv::Mat& map_x, cv::Mat& map_y) {
  map_x.create(size, CV_32FC1);
  map_y.create(size, CV_32FC1);
  for (int i = 0; i < size.height; ++i) {
    float* const xs = map_x.ptr<float>(i);
    float* const ys = map_y.ptr<float>(i);
    const double x0 = to_source(0, 1) * i + to_source(0, 2);
    const double y0 = to_source(1, 1) * i + to_source(1, 2);
    const double w0 = to_source(2, 1) * i + to_source(2, 2);
    for (int j = 0; j < size.width; ++j) {
      const double column = j;
      const double w = 1.0 / (to_source(2, 0) * column + w0);
      xs[j] = static_cast<float>((to_source(0, 0) * column + x0) * w);
      ys[j] = static_cast<float>((to_source(1, 0) * column + y0) * w);
    }
  }
}

}  // namespace

void CreateMap(const cv::Size& src_size, const cv::Rect_<double>& box, const cv::Mat& extrinsic, cv::Mat& map_x,
               cv::Mat& map_y) {
  const cv::Rect whole(0, 0, map_side(box.width, "width"), map_side(box.height, "height"));
  fill_map(window_to_source(src_size, box, extrinsic, whole), whole.size(), map_x, map_y);
}

void RotateImage(const cv::Mat& src, cv::Mat& dst, float yaw, float pitch, float roll, float Z, int interpolation,
                 int border_mode, const cv::Scalar& border_value) {
  const Projection projection = project(src.size(), yaw, pitch, roll, Z);
  cv::Mat map_x, map_y;
  CreateMap(src.size(), projection.box, projection.extrinsic, map_x, map_y);
  cv::remap(src, dst, map_x, map_y, interpolation, border_mode, border_value);
}

void RandomRotateImage(const cv::Mat& src, cv::Mat& dst, float yaw_sigma, float pitch_sigma, float roll_sigma,
                       cv::RNG& rng, const cv::Rect& region, float Z, int interpolation, int border_mode,
                       const cv::Scalar& border_value) {
  require_finite(yaw_sigma, "yaw deviation");
  require_finite(pitch_sigma, "pitch deviation");
  require_finite(roll_sigma, "roll deviation");
  require_finite(Z, "distance Z");

  // Held within the float range before they become floats: a draw of a deviation near the largest
  // float can lie beyond it.
  constexpr double kLargest = std::numeric_limits<float>::max();
  const float yaw = static_cast<float>(std::clamp(rng.gaussian(yaw_sigma), -kLargest, kLargest));
  const float pitch = static_cast<float>(std::clamp(rng.gaussian(pitch_sigma), -kMaxTilt, kMaxTilt));
  const float roll = static_cast<float>(std::clamp(rng.gaussian(roll_sigma), -kMaxTilt, kMaxTilt));

  const bool has_extent = region.width > 0 && region.height > 0;
  cv::Rect context = has_extent ? ExpandRectForRotate(region) : cv::Rect(0, 0, src.cols, src.rows);
  context = util::TruncateRectKeepCenter(context, src.size());
  // A view: the remap only reads the patch and writes a new image.
  const cv::Mat patch = src(context);

  const Projection projection = project(patch.size(), yaw, pitch, roll, Z);
  const cv::Size rotated(map_side(projection.box.width, "width"), map_side(projection.box.height, "height"));
  // Only the central region-sized part of the turned patch is kept, so only its maps are made: a
  // steep tilt can magnify the near edge of the patch into an image many times its size. A region
  // without extent stood for the whole source above, so it keeps the whole turn.
  cv::Rect centre(0, 0, rotated.width, rotated.height);
  if (has_extent) {
    centre =
        cv::Rect((rotated.width - region.width) / 2, (rotated.height - region.height) / 2, region.width, region.height);
    centre = util::TruncateRectKeepCenter(centre, rotated);
  }
  cv::Mat map_x, map_y, turned;
  fill_map(window_to_source(patch.size(), projection.box, projection.extrinsic, centre), centre.size(), map_x, map_y);
  cv::remap(patch, turned, map_x, map_y, interpolation, border_mode, border_value);
  dst = turned;
}
