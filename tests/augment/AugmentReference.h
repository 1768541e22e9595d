#pragma once
// Shared pieces of the augmentation tests. An independent rendering of the turned image plane: the
// homography is built from the three elementary rotations and handed to cv::warpPerspective, which
// applies it forward instead of through hand-made inverse maps.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

namespace vandel::testing {

inline cv::Matx33d elementary_rotation(double yaw_deg, double pitch_deg, double roll_deg) {
  const double k = CV_PI / 180.0;
  const double a = yaw_deg * k, b = pitch_deg * k, g = roll_deg * k;
  const cv::Matx33d rz(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
  const cv::Matx33d ry(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
  const cv::Matx33d rx(1, 0, 0, 0, std::cos(g), -std::sin(g), 0, std::sin(g), std::cos(g));
  return rx * ry * rz;
}

// Source pixel (u, v, 1) to homogeneous camera-image coordinates: the plane centred on the origin,
// turned, pushed Z along the viewing axis and projected with focal length Z. Because the plane
// point has z = 0, only the first two columns of the rotation matter.
inline cv::Matx33d plane_homography(cv::Size size, double z, double yaw, double pitch, double roll) {
  const cv::Matx33d r = elementary_rotation(yaw, pitch, roll);
  const double cx = size.width / 2.0, cy = size.height / 2.0;
  const cv::Matx33d lift_and_turn(r(0, 0), r(0, 1), -r(0, 0) * cx - r(0, 1) * cy, r(1, 0), r(1, 1),
                                  -r(1, 0) * cx - r(1, 1) * cy, r(2, 0), r(2, 1), -r(2, 0) * cx - r(2, 1) * cy + z);
  const cv::Matx33d camera(z, 0, 0, 0, z, 0, 0, 0, 1);
  return camera * lift_and_turn;
}

struct ProjectedBox {
  double x0, y0, x1, y1;
};

inline ProjectedBox corner_box(cv::Size size, const cv::Matx33d& t) {
  ProjectedBox box{1e300, 1e300, -1e300, -1e300};
  const double w = size.width, h = size.height;
  for (const cv::Vec3d& c : {cv::Vec3d(0, 0, 1), cv::Vec3d(w, 0, 1), cv::Vec3d(w, h, 1), cv::Vec3d(0, h, 1)}) {
    const cv::Vec3d p = t * c;
    box.x0 = std::min(box.x0, p[0] / p[2]);
    box.x1 = std::max(box.x1, p[0] / p[2]);
    box.y0 = std::min(box.y0, p[1] / p[2]);
    box.y1 = std::max(box.y1, p[1] / p[2]);
  }
  return box;
}

// The plane turned by the angles (degrees) and rendered into its corner bounding box, whose sides
// are rounded half to even (at least one pixel).
inline cv::Mat reference_rotation(const cv::Mat& src, double yaw, double pitch, double roll, double z = 1000.0) {
  const cv::Matx33d t = plane_homography(src.size(), z, yaw, pitch, roll);
  const ProjectedBox b = corner_box(src.size(), t);
  const cv::Size out(std::max(1, static_cast<int>(std::nearbyint(b.x1 - b.x0))),
                     std::max(1, static_cast<int>(std::nearbyint(b.y1 - b.y0))));
  const cv::Matx33d shift(1, 0, -b.x0, 0, 1, -b.y0, 0, 0, 1);
  cv::Mat dst;
  cv::warpPerspective(src, dst, cv::Mat(shift * t), out, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return dst;
}

// Largest absolute difference of two images of one size and type.
inline double max_difference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// An 8-bit image that changes by at most 16 grey levels per pixel, so that two resamplers whose
// sub-pixel positions differ by their 1/32-pixel quantum agree within one grey level.
inline cv::Mat smooth_image(int width, int height, int channels) {
  cv::Mat image(height, width, CV_8UC(channels));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        image.ptr<uchar>(y)[x * channels + c] = cv::saturate_cast<uchar>(
            127.5 + 60 * std::sin(2 * CV_PI * (x + 7 * c) / 47.0) + 60 * std::cos(2 * CV_PI * (y + 11 * c) / 53.0));
  return image;
}

// Where a rendering of an all-white source by `render` stays fully white: the pixels whose
// interpolation did not touch the border.
template <class Render>
cv::Mat interior_mask(cv::Size size, Render render) {
  const cv::Mat white(size, CV_8UC1, cv::Scalar(255));
  cv::Mat rendered = render(white);
  return rendered == 255;
}

// Largest absolute difference of two single- or multi-channel images on the pixels of `mask`.
inline double max_difference_on(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  return cv::norm(a, b, cv::NORM_INF, mask);
}

// OpenCV's generator seeded with a small number starts with a few draws near zero; spreading the
// seed over all 64 bits gives ordinary draws from the first one.
inline uint64 mixed_seed(uint64 k) { return (k + 1) * 0x9E3779B97F4A7C15ULL; }

// While alive, OpenCV allocates every cv::Mat through this allocator, which refuses
// (std::bad_alloc) any buffer of more than `limit` bytes before a byte of it is taken, and keeps
// the largest it was asked for: a test that bounds what a call allocates fails fast instead of
// allocating gigabytes.
class MatAllocationCap : public cv::MatAllocator {
 public:
  explicit MatAllocationCap(size_t limit) : limit_(limit), previous_(cv::Mat::getDefaultAllocator()) {
    cv::Mat::setDefaultAllocator(this);
  }
  ~MatAllocationCap() override { cv::Mat::setDefaultAllocator(previous_); }
  MatAllocationCap(const MatAllocationCap&) = delete;
  MatAllocationCap& operator=(const MatAllocationCap&) = delete;

  size_t largest() const { return largest_; }

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    size_t bytes = CV_ELEM_SIZE(type);
    for (int d = 0; d < dims; ++d) bytes *= static_cast<size_t>(sizes[d]);
    if (data == nullptr) {
      size_t seen = largest_.load();
      while (bytes > seen && !largest_.compare_exchange_weak(seen, bytes)) {
      }
      if (bytes > limit_) throw std::bad_alloc();
    }
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { cv::Mat::getStdAllocator()->deallocate(data); }

 private:
  size_t limit_;
  cv::MatAllocator* previous_;
  mutable std::atomic<size_t> largest_{0};
};

// A reproducible image of uniform noise.
inline cv::Mat noise_image(int width, int height, int type, uint64 seed) {
  cv::Mat image(height, width, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

}  // namespace vandel::testing
