#pragma once
// Turning an image plane in three dimensions and viewing it through a pinhole camera.
//
// The source of W columns and H rows lies centred on the origin in the plane z = 0; yaw turns it
// about the viewing axis, pitch about its vertical axis and roll about its horizontal axis
// (degrees). It is then placed at distance Z in front of a camera whose focal length is also Z,
// so an untilted plane is seen at its own scale. Output pixels are resampled from the source with
// cv::remap through inverse maps.

#include <opencv2/core.hpp>

#include "VdExport.h"

// Draws yaw, pitch and roll (in this order) from zero-mean Gaussians with the given deviations,
// rotates `region` together with the surrounding square that a turn can bring into view, and
// writes the central region-sized part of the rotated square to `dst`. Only that part is
// rendered, so however steep the tilt the memory taken stays within a few times the region and
// the source. Pitch and roll are kept within ±89° so that the plane is never seen edge-on or from
// behind. A region without extent stands for the whole source. Non-finite deviations or Z throw
// std::invalid_argument before any draw.
VANDEL_API void RandomRotateImage(const cv::Mat& src, cv::Mat& dst, float yaw_sigma, float pitch_sigma,
                                  float roll_sigma, cv::RNG& rng, const cv::Rect& region, float Z, int interpolation,
                                  int border_mode, const cv::Scalar& border_value);

// Writes the rotated and re-projected source, sized to the bounding box of its projected corners.
VANDEL_API void RotateImage(const cv::Mat& src, cv::Mat& dst, float yaw, float pitch, float roll, float Z,
                            int interpolation, int border_mode, const cv::Scalar& border_value);

// The bounding box of the source's four outer corners mapped by the 3×3 homography `transform`.
// Throws std::domain_error when a corner does not land in front of the camera (no finite box).
VANDEL_API void CircumTransImgRect(const cv::Size& src_size, const cv::Mat& transform, cv::Rect_<double>& box);

// Fills the inverse maps that take every pixel of `box` back onto the source plane, for the 4×4
// extrinsic matrix `extrinsic` whose element (2, 3) is Z. The maps are at least one pixel each way.
VANDEL_API void CreateMap(const cv::Size& src_size, const cv::Rect_<double>& box, const cv::Mat& extrinsic,
                          cv::Mat& map_x, cv::Mat& map_y);

// [R | t] as a 3×4 double matrix, with R = Rx(roll) · Ry(pitch) · Rz(yaw).
VANDEL_API void composeExternalMatrix(float yaw, float pitch, float roll, float trans_x, float trans_y, float trans_z,
                                      cv::Mat& external);

// A 3×4 double matrix whose columns are the homogeneous corners of `rect`, clockwise from the
// top-left.
VANDEL_API cv::Mat Rect2Mat(const cv::Rect& rect);

// The square centred on `rect` whose side is its rounded diagonal: every turn of `rect` about its
// centre stays inside it.
VANDEL_API cv::Rect ExpandRectForRotate(const cv::Rect& rect);

namespace util {

// `rect` clipped to an image of `size`. A rectangle wholly outside comes back with a width or
// height of 0 or less.
VANDEL_API cv::Rect TruncateRect(const cv::Rect& rect, const cv::Size& size);

// `rect` clipped to an image of `size`; where the left or top edge sticks out, the same amount is
// cut from the opposite side so that the centre stays.
VANDEL_API cv::Rect TruncateRectKeepCenter(const cv::Rect& rect, const cv::Size& size);

}  // namespace util
