/*
 * These tests pin down a chain of functions that turn a flat image in space and view it through a
 * pinhole camera. They follow the chain upward: the pose matrix and the rectangle helpers, the
 * bounding box of the projected corners, the backward map from output pixel to source position,
 * the full rotation, and the rotation of a region by randomly drawn angles. Expected values are
 * hand-worked numbers, a forward warp of the same pose, or positions traced along viewing rays.
 * The random tests replay the angles on a copy of the generator, so the copy has to be taken
 * before the call under test advances the original. Images are compared where a white picture put
 * through the same transform stays fully white, because pixels blended with the border differ
 * between methods.
 */
#include "augment/PerspectiveRotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "AugmentReference.h"

namespace {

using vandel::testing::corner_box;
using vandel::testing::elementary_rotation;
using vandel::testing::interior_mask;
using vandel::testing::max_difference_on;
using vandel::testing::mixed_seed;
using vandel::testing::noise_image;
using vandel::testing::plane_homography;
using vandel::testing::reference_rotation;
using vandel::testing::smooth_image;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The two assertions guard the norm, which throws on matrices of different size or type. Being
// fatal inside a helper, they return from the helper alone, and the calling test carries on after
// a mismatch.
void expect_identical(const cv::Mat& actual, const cv::Mat& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  ASSERT_EQ(actual.type(), expected.type());
  EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
}

// --- composeExternalMatrix and the small rectangle helpers ---------------------------------

struct PoseCase {
  // The angles are in degrees. They are floats like the values handed to the engine, so the
  // reference widens exactly the same numbers to double.
  float yaw, pitch, roll, tx, ty, tz;
};

class ComposeExternalMatrixTest : public ::testing::TestWithParam<PoseCase> {};

// Compares the left 3×3 block with a rotation built separately and the last column with the
// translation. The rotation gets a tolerance because two ways of multiplying sines and cosines
// round differently; the translation is merely widened from float to double, so it must match
// exactly.
TEST_P(ComposeExternalMatrixTest, IsTheProductOfRollPitchAndYawTurnsBesideTheTranslation) {
  const PoseCase c = GetParam();
  cv::Mat external(5, 5, CV_8UC1, cv::Scalar(7));  // whatever was there is released
  composeExternalMatrix(c.yaw, c.pitch, c.roll, c.tx, c.ty, c.tz, external);
  ASSERT_EQ(external.rows, 3);
  ASSERT_EQ(external.cols, 4);
  ASSERT_EQ(external.type(), CV_64FC1);
  const cv::Matx33d r = elementary_rotation(c.yaw, c.pitch, c.roll);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(external.at<double>(i, j), r(i, j), 1e-12) << i << "," << j;
  EXPECT_EQ(external.at<double>(0, 3), c.tx);
  EXPECT_EQ(external.at<double>(1, 3), c.ty);
  EXPECT_EQ(external.at<double>(2, 3), c.tz);
}

// After the zero pose each angle appears alone, which shows its axis and sign. The last two poses
// combine the angles, where a different order of the factors would give another matrix.
INSTANTIATE_TEST_SUITE_P(Poses, ComposeExternalMatrixTest,
                         ::testing::Values(PoseCase{0, 0, 0, 0, 0, 0}, PoseCase{30, 0, 0, 1, 2, 3},
                                           PoseCase{0, 25, 0, 0, 0, 1000}, PoseCase{0, 0, -40, -5, 0, 0},
                                           PoseCase{17, -33, 71, 0.5f, -0.25f, 10}, PoseCase{135, 80, -89, 0, 0, 1}));

TEST(ComposeExternalMatrix, PositiveYawTurnsTheColumnAxisTowardTheRowsClockwiseOnScreen) {
  cv::Mat external;
  // The cosine of 90° computed from a rounded π is about 6e-17 and not zero, hence the small
  // tolerance in the checks below.
  composeExternalMatrix(90, 0, 0, 0, 0, 0, external);
  // The unit column direction (1, 0, 0) becomes the downward row direction (0, 1, 0).
  EXPECT_NEAR(external.at<double>(0, 0), 0, 1e-15);
  EXPECT_NEAR(external.at<double>(1, 0), 1, 1e-15);
}

TEST(Rect2Mat, HoldsTheHomogeneousCornersClockwiseFromTopLeft) {
  // Right and bottom are the exclusive edges, position plus extent: 2 + 10 = 12 and 3 + 20 = 23,
  // not the last covered pixels 11 and 22. The unit third row lets a 3×3 homography multiply the
  // matrix directly.
  const cv::Mat m = Rect2Mat(cv::Rect(2, 3, 10, 20));
  ASSERT_EQ(m.size(), cv::Size(4, 3));
  ASSERT_EQ(m.type(), CV_64FC1);
  const double expected[3][4] = {{2, 12, 12, 2}, {3, 3, 23, 23}, {1, 1, 1, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(m.at<double>(i, j), expected[i][j]) << i << "," << j;
}

// Shared by the three rectangle suites below. The size is the image the rectangle is cut to.
struct RectCase {
  cv::Rect rect;
  cv::Size size;  // unused by ExpandRectForRotate
  cv::Rect expected;
};

class ExpandRectForRotateTest : public ::testing::TestWithParam<RectCase> {};

// The start moves back by half the growth in integer division, so an odd remainder ends up on the
// right or bottom. For 3×4 the diagonal is 5: x moves by (5 − 3) / 2 = 1 to −1, y moves by (5 − 4)
// / 2 = 0 and stays at 0.
TEST_P(ExpandRectForRotateTest, IsTheCentredSquareOfTheRoundedDiagonal) {
  EXPECT_EQ(ExpandRectForRotate(GetParam().rect), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpandRectForRotateTest,
                         ::testing::Values(RectCase{{0, 0, 3, 4}, {}, {-1, 0, 5, 5}},
                                           // √(2 · 224²) = 316.78 → 317; (317 − 224) / 2 = 46 truncated.
                                           RectCase{{16, 16, 224, 224}, {}, {-30, -30, 317, 317}},
                                           RectCase{{0, 0, 5, 12}, {}, {-4, 0, 13, 13}},
                                           RectCase{{10, 5, 1, 1}, {}, {10, 5, 1, 1}},  // √2 rounds down to 1
                                           // 50000² overflows 32 bits: √(5·10⁹) = 70710.68 → 70711.
                                           RectCase{{0, 0, 50000, 50000}, {}, {-10355, -10355, 70711, 70711}}));

class TruncateRectTest : public ::testing::TestWithParam<RectCase> {};

// Each side is cut independently, so the centre may move. In the first case x runs from −10 to 40
// and becomes 0 to 40, while y runs from 5 to 55 and becomes 5 to 40, a height of 35. A caller has
// to check for a negative extent before using the result as a region.
TEST_P(TruncateRectTest, ClipsToTheImage) {
  EXPECT_EQ(util::TruncateRect(GetParam().rect, GetParam().size), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncateRectTest,
                         ::testing::Values(RectCase{{-10, 5, 50, 50}, {40, 40}, {0, 5, 40, 35}},
                                           RectCase{{5, 6, 10, 10}, {40, 40}, {5, 6, 10, 10}},
                                           RectCase{{-5, -5, 50, 50}, {40, 40}, {0, 0, 40, 40}},
                                           RectCase{{30, 35, 20, 20}, {40, 40}, {30, 35, 10, 5}},
                                           // Wholly outside: the extent is not clamped at 0.
                                           RectCase{{50, 0, 10, 10}, {40, 40}, {50, 0, -10, 10}},
                                           RectCase{{0, -30, 10, 20}, {40, 40}, {0, 0, 10, -10}}));

class TruncateRectKeepCenterTest : public ::testing::TestWithParam<RectCase> {};

// An overhang on the left or top is taken off the opposite side as well: −10 to 40 loses 10 at
// both ends and becomes 0 to 30. An overhang on the right or bottom moves the start by half of it
// and ends at the image edge: 10 to 50 in a width of 40 becomes 15 to 40.
TEST_P(TruncateRectKeepCenterTest, CutsSymmetricallyOnTheLeadingSides) {
  EXPECT_EQ(util::TruncateRectKeepCenter(GetParam().rect, GetParam().size), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncateRectKeepCenterTest,
                         ::testing::Values(RectCase{{-10, 0, 50, 20}, {40, 40}, {0, 0, 30, 20}},  // centre 15 kept
                                           RectCase{{10, 0, 40, 20}, {40, 40}, {15, 0, 25, 20}},
                                           RectCase{{-10, -4, 60, 20}, {40, 40}, {0, 0, 40, 12}},
                                           RectCase{{0, 30, 10, 20}, {40, 40}, {0, 35, 10, 5}},
                                           RectCase{{3, 4, 10, 10}, {40, 40}, {3, 4, 10, 10}},
                                           // The context square of a 224 crop in a 256 image.
                                           RectCase{{-30, -30, 317, 317}, {256, 256}, {0, 0, 256, 256}}));

// --- CircumTransImgRect ----------------------------------------------------------------------

struct BoxCase {
  // Used as the suffix of the generated test name, so it must be unique within the suite and hold
  // just letters, digits and underscores.
  const char* name;
  cv::Size size;
  cv::Matx33d transform;
  cv::Rect_<double> expected;
};

class CircumTransImgRectTest : public ::testing::TestWithParam<BoxCase> {};

// The corners are the outer edges 0 and width or height, not the centres of the last pixels, so
// the identity gives a box of the full 10×20 and not 9×19.
TEST_P(CircumTransImgRectTest, BoundsTheProjectedOuterCorners) {
  const BoxCase& c = GetParam();
  cv::Rect_<double> box;
  CircumTransImgRect(c.size, cv::Mat(c.transform), box);
  EXPECT_NEAR(box.x, c.expected.x, 1e-9);
  EXPECT_NEAR(box.y, c.expected.y, 1e-9);
  EXPECT_NEAR(box.width, c.expected.width, 1e-9);
  EXPECT_NEAR(box.height, c.expected.height, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Transforms, CircumTransImgRectTest,
    ::testing::Values(BoxCase{"identity", {10, 20}, cv::Matx33d::eye(), {0, 0, 10, 20}},
                      BoxCase{"scale_and_shift", {10, 20}, {2, 0, 5, 0, 2, -3, 0, 0, 1}, {5, -3, 20, 40}},
                      // (u, v) → (−v, u): corners (0,0), (0,10), (−20,10), (−20,0).
                      BoxCase{"quarter_turn", {10, 20}, {0, -1, 0, 1, 0, 0, 0, 0, 1}, {-20, 0, 20, 10}},
                      // (u, v) → (−u, −v): the right corners now lie on the left.
                      BoxCase{"half_turn", {10, 20}, {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {-10, -20, 10, 20}},
                      // Homogeneous scale w = 2 halves every coordinate.
                      BoxCase{"homogeneous", {10, 20}, {1, 0, 0, 0, 1, 0, 0, 0, 2}, {0, 0, 5, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

class CircumTransImgRectPoseTest : public ::testing::TestWithParam<cv::Vec3d> {};

// Containment alone would accept a box that is too large, and contact alone one that cuts a corner
// off. Together they fix the tightest box without stating its numbers.
TEST_P(CircumTransImgRectPoseTest, ContainsEveryCornerAndTouchesOneOnEachSide) {
  const cv::Size size(60, 40);
  const cv::Vec3d angles = GetParam();
  // The angles go in as yaw, pitch, roll, and 1000 is the distance from the camera to the centre
  // of the plane.
  const cv::Matx33d t = plane_homography(size, 1000, angles[0], angles[1], angles[2]);
  cv::Rect_<double> box;
  CircumTransImgRect(size, cv::Mat(t), box);
  ASSERT_GT(box.width, 0);
  ASSERT_GT(box.height, 0);
  bool touches_left = false, touches_right = false, touches_top = false, touches_bottom = false;
  // These are the outer corners in homogeneous form. Once the turn passes a quarter, another
  // corner becomes the leftmost or topmost, so the box has to come from a minimum and maximum over
  // the four and not from fixed ones.
  for (const cv::Vec3d& c : {cv::Vec3d(0, 0, 1), cv::Vec3d(60, 0, 1), cv::Vec3d(60, 40, 1), cv::Vec3d(0, 40, 1)}) {
    const cv::Vec3d p = t * c;
    const double x = p[0] / p[2], y = p[1] / p[2];
    EXPECT_GE(x, box.x - 1e-9);
    EXPECT_LE(x, box.x + box.width + 1e-9);
    EXPECT_GE(y, box.y - 1e-9);
    EXPECT_LE(y, box.y + box.height + 1e-9);
    // The flags accumulate over the corners, since a given corner usually lies on one or two sides
    // of the box and not on the others.
    touches_left |= std::abs(x - box.x) < 1e-9;
    touches_right |= std::abs(x - (box.x + box.width)) < 1e-9;
    touches_top |= std::abs(y - box.y) < 1e-9;
    touches_bottom |= std::abs(y - (box.y + box.height)) < 1e-9;
  }
  EXPECT_TRUE(touches_left && touches_right && touches_top && touches_bottom);
}

// The yaws 89 and 91 lie on either side of the quarter turn where the extreme corners change
// places, and the last pose has both tilts close to edge-on.
INSTANTIATE_TEST_SUITE_P(Poses, CircumTransImgRectPoseTest,
                         ::testing::Values(cv::Vec3d(0, 0, 0), cv::Vec3d(30, 20, -10), cv::Vec3d(89, 0, 0),
                                           cv::Vec3d(91, 0, 0), cv::Vec3d(135, 30, 30), cv::Vec3d(180, 0, 0),
                                           cv::Vec3d(-150, -45, 60), cv::Vec3d(270, 10, -80), cv::Vec3d(0, 89, 89)));

TEST(CircumTransImgRect, RefusesACornerThatIsNotInFrontOfTheCamera) {
  cv::Rect_<double> box;
  // w = 0.2 u − 1 is negative at the corner (0, 0).
  const cv::Matx33d behind(1, 0, 0, 0, 1, 0, 0.2, 0, -1);
  // At u = 10 the scale is 0.2 · 10 − 1 = 1, so the two right corners are in front of the camera.
  // One corner at or behind it is enough for a refusal, because dividing by a negative w would
  // mirror the point to a plausible but false place.
  EXPECT_THROW(CircumTransImgRect({10, 10}, cv::Mat(behind), box), std::domain_error);
  const cv::Matx33d undefined(1, 0, 0, 0, 1, 0, 0, 0, kNaN);
  // Every ordering comparison with NaN is false, so a test for w ≤ 0 would let this through; the
  // check has to demand that w is positive.
  EXPECT_THROW(CircumTransImgRect({10, 10}, cv::Mat(undefined), box), std::domain_error);
}

// --- CreateMap -------------------------------------------------------------------------------

cv::Mat untilted_extrinsic(double z) {
  // A 4×4 pose with no rotation and the plane at depth z straight ahead, in the homogeneous form
  // CreateMap is given throughout these tests.
  cv::Mat e = cv::Mat::eye(4, 4, CV_64F);
  e.at<double>(2, 3) = z;
  return e;
}

// The box starts at minus half the source size, so column j lies at j − 3.5 on the plane and comes
// back as j − 3.5 + 3.5 = j. The comparison is exact because an unturned image has to be sampled
// on whole pixels, where interpolation leaves the values alone.
TEST(CreateMap, IsTheIdentityForAnUntiltedPlane) {
  cv::Mat map_x, map_y;
  // An odd size puts the box on half-pixel corners.
  CreateMap({7, 5}, cv::Rect_<double>(-3.5, -2.5, 7, 5), untilted_extrinsic(1000), map_x, map_y);
  ASSERT_EQ(map_x.size(), cv::Size(7, 5));
  ASSERT_EQ(map_y.size(), cv::Size(7, 5));
  ASSERT_EQ(map_x.type(), CV_32FC1);
  ASSERT_EQ(map_y.type(), CV_32FC1);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 7; ++j) {
      EXPECT_EQ(map_x.at<float>(i, j), j);
      EXPECT_EQ(map_y.at<float>(i, j), i);
    }
}

TEST(CreateMap, SendsAQuarterTurnedOutputBackToTheSource) {
  // Yaw 90°: the plane point (x, y) is seen at (−y, x), so output (j + B.x, i + B.y) comes from
  // plane (i + B.y, −(j + B.x)), that is source column W/2 + i + B.y and row H/2 − j − B.x.
  cv::Mat extrinsic;
  composeExternalMatrix(90, 0, 0, 0, 0, 1000, extrinsic);
  // Adds the bottom row that makes the 3×4 pose a 4×4 one. The comma initialiser is not itself a
  // matrix; without the explicit conversion push_back would take it for a single element and not
  // for a row.
  extrinsic.push_back(cv::Mat((cv::Mat_<double>(1, 4) << 0, 0, 0, 1)));
  cv::Mat map_x, map_y;
  // The 10×20 source turns into a box 20 wide and 10 high centred on the optical axis, which is
  // why it starts at (−10, −5).
  CreateMap({10, 20}, cv::Rect_<double>(-10, -5, 20, 10), extrinsic, map_x, map_y);
  ASSERT_EQ(map_x.size(), cv::Size(20, 10));
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 20; ++j) {
      // With W/2 = 5 and B.y = −5 the column is 5 + i − 5 = i, and with H/2 = 10 and B.x = −10 the
      // row is 10 − j + 10 = 20 − j. Output row 3, column 4 thus reads source column 3, row 16,
      // and column 0 asks for row 20, one past the last.
      EXPECT_NEAR(map_x.at<float>(i, j), i, 1e-4);
      EXPECT_NEAR(map_y.at<float>(i, j), 20 - j, 1e-4);
    }
}

// The extent of the box before rounding, and the map size it has to give.
struct MapSizeCase {
  double width, height;
  cv::Size expected;
};

class CreateMapSizeTest : public ::testing::TestWithParam<MapSizeCase> {};

// Halves go to the even neighbour, so 2.5 gives 2 while 3.5 gives 4. The source size and the box
// position stay fixed, as the map's size follows from the box's extent.
TEST_P(CreateMapSizeTest, RoundsHalfToEvenAndKeepsAtLeastOnePixel) {
  const MapSizeCase c = GetParam();
  cv::Mat map_x, map_y;
  CreateMap({4, 4}, cv::Rect_<double>(-2, -2, c.width, c.height), untilted_extrinsic(1000), map_x, map_y);
  EXPECT_EQ(map_x.size(), c.expected);
  EXPECT_EQ(map_y.size(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CreateMapSizeTest,
                         ::testing::Values(MapSizeCase{2.5, 3.5, {2, 4}}, MapSizeCase{4.4999, 4.5001, {4, 5}},
                                           MapSizeCase{220.6, 228.44, {221, 228}},
                                           // An edge-on sliver still gets one pixel.
                                           MapSizeCase{0.3, 0.0, {1, 1}}));

// Where the viewing ray through camera-image point (x, y) meets the plane turned by `r`, in pixels
// of a `size` source: the ray t (x, y, Z) reaches the plane where the third coordinate of
// rᵀ (t (x, y, Z) − (0, 0, Z)) vanishes, and that point less the plane's offset from the source's
// corner is the source position. Traced per pixel in double precision, without the engine's
// homography.
cv::Point2d traced_source(const cv::Matx33d& r, double z, cv::Size size, double x, double y) {
  // The third row of rᵀ is the third column of r, so the condition reads t (r02 x + r12 y + r22 Z)
  // − r22 Z = 0, which is solved for t here. For an untilted plane this gives t = 1: the ray meets
  // the plane at the image point itself.
  const double t = z * r(2, 2) / (r(0, 2) * x + r(1, 2) * y + r(2, 2) * z);
  const cv::Vec3d plane = r.t() * cv::Vec3d(t * x, t * y, t * z - z);
  // Plane coordinates are measured from the centre of the source, so half its size moves them to
  // the corner: x = −3.5 in a source 7 wide becomes column 0.
  return {plane[0] + size.width / 2.0, plane[1] + size.height / 2.0};
}

// The traced source positions of the `size` pixels whose top-left one shows camera-image point
// `origin`.
void traced_maps(const cv::Matx33d& r, double z, cv::Size source, cv::Point2d origin, cv::Size size, cv::Mat& map_x,
                 cv::Mat& map_y) {
  // Pixel indices are added to the origin with no half-pixel offset, the same convention as in
  // CreateMap. The positions are computed in double and narrowed at the very end, to the float
  // maps that cv::remap takes.
  map_x.create(size, CV_32FC1);
  map_y.create(size, CV_32FC1);
  for (int i = 0; i < size.height; ++i)
    for (int j = 0; j < size.width; ++j) {
      const cv::Point2d p = traced_source(r, z, source, origin.x + j, origin.y + i);
      map_x.at<float>(i, j) = static_cast<float>(p.x);
      map_y.at<float>(i, j) = static_cast<float>(p.y);
    }
}

// The source size and the pose in degrees; the distance is fixed at 1000 in the test.
struct TracedMapCase {
  cv::Size size;
  double yaw, pitch, roll;
};

class CreateMapTracedTest : public ::testing::TestWithParam<TracedMapCase> {};

TEST_P(CreateMapTracedTest, EqualsTheRayTracedPerPixel) {
  const TracedMapCase c = GetParam();
  const double z = 1000;
  const cv::Matx33d r = elementary_rotation(c.yaw, c.pitch, c.roll);
  // The pose is put together from the reference rotation and not by composeExternalMatrix, so an
  // error there cannot cancel out or show up here.
  cv::Mat extrinsic = cv::Mat::eye(4, 4, CV_64F);
  cv::Mat(r).copyTo(extrinsic(cv::Rect(0, 0, 3, 3)));
  extrinsic.at<double>(2, 3) = z;
  // The box likewise comes from the reference corners and not from CircumTransImgRect, which
  // leaves CreateMap as the one engine function under test.
  const auto b = corner_box(c.size, plane_homography(c.size, z, c.yaw, c.pitch, c.roll));
  cv::Mat map_x, map_y;
  CreateMap(c.size, cv::Rect_<double>(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0), extrinsic, map_x, map_y);

  cv::Mat expected_x, expected_y;
  // The expected maps take the size CreateMap chose, as its rounding has a test of its own. The
  // origin is the unrounded box corner, since rounding it would shift the whole map by a fraction
  // of a pixel.
  traced_maps(r, z, c.size, {b.x0, b.y0}, map_x.size(), expected_x, expected_y);
  // A thousandth of a pixel is far inside the remap's 1/32-pixel steps.
  EXPECT_LE(cv::norm(map_x, expected_x, cv::NORM_INF), 1e-3);
  EXPECT_LE(cv::norm(map_y, expected_y, cv::NORM_INF), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Poses, CreateMapTracedTest,
                         ::testing::Values(TracedMapCase{{31, 17}, 0, 0, 0}, TracedMapCase{{40, 40}, 25, 0, 0},
                                           TracedMapCase{{48, 32}, 0, 35, 0}, TracedMapCase{{32, 48}, 0, 0, -40},
                                           TracedMapCase{{60, 44}, 17, -12, 9}, TracedMapCase{{50, 50}, 135, 20, -15},
                                           TracedMapCase{{64, 24}, -100, 70, 5}, TracedMapCase{{20, 60}, 10, 5, 80}));

// --- RotateImage -----------------------------------------------------------------------------

class RotateImageIdentityTest : public ::testing::TestWithParam<std::pair<cv::Size, int>> {};

// Noise shows a shift of even a fraction of a pixel, since interpolation would mix unrelated
// neighbours. The last check demands storage of its own for the result, so a later write to it
// leaves the source alone.
TEST_P(RotateImageIdentityTest, ZeroAnglesGiveAnExactCopy) {
  const auto [size, type] = GetParam();
  const cv::Mat src = noise_image(size.width, size.height, type, 11);
  cv::Mat dst;
  RotateImage(src, dst, 0, 0, 0, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  expect_identical(dst, src);
  EXPECT_NE(dst.data, src.data);
}

// The odd and the 1×1 sizes put the centre of the image on a half pixel, and the float image shows
// that the copy does not go through 8-bit values.
INSTANTIATE_TEST_SUITE_P(Images, RotateImageIdentityTest,
                         ::testing::Values(std::make_pair(cv::Size(31, 17), CV_8UC3),
                                           std::make_pair(cv::Size(224, 224), CV_8UC3),
                                           std::make_pair(cv::Size(1, 1), CV_8UC1),
                                           std::make_pair(cv::Size(12, 9), CV_32FC1)));

TEST(RotateImage, QuarterYawSwapsTheSidesAndTurnsClockwise) {
  const int w = 40, h = 20;
  const cv::Mat src = noise_image(w, h, CV_8UC1, 5);
  cv::Mat dst;
  // Output column 0 would read source row h = 20, one past the last row 19, and so shows the
  // border; the comparison below therefore starts at column 1.
  RotateImage(src, dst, 90, 0, 0, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  ASSERT_EQ(dst.cols, h);
  ASSERT_EQ(dst.rows, w);
  // Output (row i, column j) shows source (row h − j, column i); column 0 falls on the outer edge.
  for (int i = 0; i < w; ++i)
    for (int j = 1; j < h; ++j) ASSERT_EQ(dst.at<uchar>(i, j), src.at<uchar>(h - j, i)) << i << "," << j;
}

TEST(RotateImage, QuarterYawMovesTheTopLeftMarkerToTheTopRight) {
  const int w = 40, h = 20;
  cv::Mat src(h, w, CV_8UC1, cv::Scalar(0));
  // The block sits in a corner and the rest is black, so its place in the output tells the
  // direction of the turn, which the swapped sides alone would not.
  src(cv::Rect(0, 0, 3, 3)).setTo(255);
  cv::Mat dst;
  RotateImage(src, dst, 90, 0, 0, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // Selecting exactly 255 leaves out pixels that were blended with the black around the marker.
  cv::Mat marked = dst == 255;
  const cv::Rect bright = cv::boundingRect(marked);
  EXPECT_EQ(bright.y, 0);
  EXPECT_EQ(bright.x + bright.width, dst.cols);
  EXPECT_EQ(bright.height, 3);
  // Column j reads source row 20 − j, so the marker rows 2 and 1 land in columns 18 and 19, while
  // row 0 would need column 20, which is past the edge. A width of 2 is therefore expected, and 3
  // is the upper bound.
  EXPECT_LE(bright.width, 3);
}

TEST(RotateImage, HalfYawTurnsTheImageUpsideDownAndBack) {
  const int w = 30, h = 20;
  const cv::Mat src = noise_image(w, h, CV_8UC3, 9);
  cv::Mat dst;
  RotateImage(src, dst, 180, 0, 0, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  ASSERT_EQ(dst.size(), src.size());
  // Output (i, j) reads source (h − i, w − j). Row 0 and column 0 would read row h and column w,
  // just outside the source, so both loops start at 1.
  for (int i = 1; i < h; ++i)
    for (int j = 1; j < w; ++j) ASSERT_EQ(dst.at<cv::Vec3b>(i, j), src.at<cv::Vec3b>(h - i, w - j)) << i << "," << j;
}

// Exactly one of the two angles is nonzero in each case; the test takes a nonzero pitch as the
// sign that the width is the tilted side, and otherwise reads the roll and the height.
struct TiltCase {
  cv::Size size;
  float pitch, roll;
};

class RotateImageTiltTest : public ::testing::TestWithParam<TiltCase> {};

// Tilting by β about one axis brings one edge e = (side / 2)·|sin β| nearer: the tilted side
// shrinks to side·cos β·Z² / (Z² − e²) and the other side grows to side·Z / (Z − e). Seen edge-on
// (β = 90°) the plane is a one-pixel sliver.
TEST_P(RotateImageTiltTest, SizeFollowsThePinholeProjection) {
  const TiltCase c = GetParam();
  const double z = 1000;
  const double beta = (c.pitch != 0 ? c.pitch : c.roll) * CV_PI / 180;
  const double tilted_side = c.pitch != 0 ? c.size.width : c.size.height;
  const double other_side = c.pitch != 0 ? c.size.height : c.size.width;
  // The near edge projects to (side / 2) cos β · Z / (Z − e) from the centre and the far edge to
  // the same with Z + e. Their sum is the tilted side below, and the near edge, being the longer
  // one, sets the other side.
  const double e = tilted_side / 2 * std::abs(std::sin(beta));
  // The cosine of 90° comes out as a tiny number or zero and rounds to 0 pixels, so the maximum
  // supplies the one-pixel sliver.
  const int tilted =
      std::max(1, static_cast<int>(std::nearbyint(tilted_side * std::cos(beta) * z * z / (z * z - e * e))));
  const int other = static_cast<int>(std::nearbyint(other_side * z / (z - e)));
  const cv::Size expected = c.pitch != 0 ? cv::Size(tilted, other) : cv::Size(other, tilted);

  // The picture is flat because the size of the result is all that is checked.
  const cv::Mat src(c.size, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat dst;
  RotateImage(src, dst, 0, c.pitch, c.roll, static_cast<float>(z), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
  EXPECT_EQ(dst.size(), expected);
}

INSTANTIATE_TEST_SUITE_P(Tilts, RotateImageTiltTest,
                         ::testing::Values(TiltCase{{224, 224}, 10, 0}, TiltCase{{224, 224}, 0, 10},
                                           TiltCase{{224, 224}, -10, 0}, TiltCase{{60, 40}, 90, 0},
                                           TiltCase{{60, 40}, 0, -90}, TiltCase{{300, 120}, 35, 0},
                                           TiltCase{{120, 300}, 0, -50}));

TEST(RotateImage, TenDegreePitchOfA224SquareIs221By228) {
  const cv::Mat src(224, 224, CV_8UC3, cv::Scalar::all(9));
  cv::Mat pitched, rolled;
  RotateImage(src, pitched, 0, 10, 0, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  RotateImage(src, rolled, 0, 0, 10, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  EXPECT_EQ(pitched.size(), cv::Size(221, 228));
  EXPECT_EQ(rolled.size(), cv::Size(228, 221));
}

TEST(RotateImage, PositivePitchMagnifiesTheRightHalfAndPositiveRollShrinksTheLowerHalf) {
  // In a white source the lit pixels of an output column or row measure how long the plane appears
  // there. The counts are taken one line in from the edges, since the outermost line may be
  // blended down to the border colour.
  const cv::Mat src(200, 200, CV_8UC1, cv::Scalar(255));
  cv::Mat pitched, rolled;
  RotateImage(src, pitched, 0, 20, 0, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  RotateImage(src, rolled, 0, 0, 20, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // The nearer edge is the taller (wider) one.
  EXPECT_GT(cv::countNonZero(pitched.col(pitched.cols - 2)), cv::countNonZero(pitched.col(1)));
  EXPECT_LT(cv::countNonZero(rolled.row(rolled.rows - 2)), cv::countNonZero(rolled.row(1)));
}

class RotateImageWarpTest : public ::testing::TestWithParam<cv::Vec3d> {};

TEST_P(RotateImageWarpTest, AgreesWithAForwardPerspectiveWarpWithinOneGreyLevel) {
  const cv::Vec3d a = GetParam();
  // One renderer serves for the picture and for the mask, so both pass through the same transform.
  // The angles are whole numbers, which float holds exactly, and the reference warp in double sees
  // the same pose.
  const auto render = [&](const cv::Mat& src) {
    cv::Mat dst;
    RotateImage(src, dst, static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]), 1000,
                cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return dst;
  };
  // On a smooth picture a tiny difference in sampling position changes the value by a fraction of
  // a grey level; on noise it could change it by many.
  const cv::Mat src = smooth_image(96, 64, 3);
  const cv::Mat actual = render(src);
  const cv::Mat expected = reference_rotation(src, a[0], a[1], a[2]);
  ASSERT_EQ(actual.size(), expected.size());
  const cv::Mat inside =
      interior_mask(src.size(), [&](const cv::Mat& s) { return reference_rotation(s, a[0], a[1], a[2]); });
  const cv::Mat inside_here = interior_mask(src.size(), render);
  // A pixel counts when both renderings keep it clear of the border. The next assertion demands a
  // quarter of the image, as a comparison over an empty mask would pass without testing anything.
  const cv::Mat both = inside & inside_here;
  ASSERT_GT(cv::countNonZero(both), actual.total() / 4);
  EXPECT_LE(max_difference_on(actual, expected, both), 1.0);
  // The covered area agrees too, up to the pixels along the edge.
  EXPECT_LE(cv::countNonZero(inside != inside_here), 2 * (actual.rows + actual.cols) + 8);
}

INSTANTIATE_TEST_SUITE_P(Poses, RotateImageWarpTest,
                         ::testing::Values(cv::Vec3d(25, 0, 0), cv::Vec3d(0, 30, 0), cv::Vec3d(0, 0, -30),
                                           cv::Vec3d(20, 15, -10), cv::Vec3d(135, 5, 5), cv::Vec3d(-100, -20, 40),
                                           cv::Vec3d(200, 60, 0)));

TEST(RotateImage, RefusesAPlaneThatReachesBehindTheCamera) {
  // Half the width times sin 60° is 130, more than the distance 100.
  const cv::Mat src(300, 300, CV_8UC1, cv::Scalar(1));
  cv::Mat dst;
  EXPECT_THROW(RotateImage(src, dst, 0, 60, 0, 100, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0)),
               std::domain_error);
  // A NaN angle passed directly to RotateImage is reported as a domain error, the same as a plane
  // reaching behind the camera. RandomRotateImage refuses non-finite settings with
  // std::invalid_argument instead.
  EXPECT_THROW(RotateImage(src, dst, static_cast<float>(kNaN), 0, 0, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                           cv::Scalar::all(0)),
               std::domain_error);
}

// --- RandomRotateImage -----------------------------------------------------------------------

struct Angles {
  float yaw, pitch, roll;
};

// The three angles the generator gives next, replayed on a copy.
Angles next_angles(cv::RNG rng, float yaw_sigma, float pitch_sigma, float roll_sigma) {
  // The generator is taken by value, so the caller's own one does not move. The order yaw, pitch,
  // roll is part of the behaviour under test: drawing in another order would give each axis
  // another number.
  Angles a{};
  a.yaw = static_cast<float>(rng.gaussian(yaw_sigma));
  a.pitch = static_cast<float>(rng.gaussian(pitch_sigma));
  a.roll = static_cast<float>(rng.gaussian(roll_sigma));
  return a;
}

uint64 state_after_gaussians(cv::RNG rng, int count) {
  // The deviation merely scales the number drawn, so 1.0 leaves the generator in the same state as
  // any other value. The draws are repeated instead of counting steps because one normal draw may
  // use up more than one step.
  for (int i = 0; i < count; ++i) rng.gaussian(1.0);
  return rng.state;
}

TEST(RandomRotateImage, ZeroDeviationsGiveTheRegionOfTheSourceAfterThreeDraws) {
  const cv::Mat src = noise_image(256, 256, CV_8UC3, 3);
  cv::RNG rng(mixed_seed(77));
  // Taken before the call, which advances the generator. Zero deviations must still cost three
  // draws, so that random choices made later do not depend on the rotation settings.
  const uint64 expected_state = state_after_gaussians(rng, 3);
  cv::Mat dst;
  RandomRotateImage(src, dst, 0, 0, 0, rng, cv::Rect(16, 16, 224, 224), 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                    cv::Scalar::all(0));
  // The context of this region is the square of side 317 cut to the whole 256 image, and its
  // centre starts at (256 − 224) / 2 = 16, exactly where the region began. An error of one pixel
  // in either step would show at once.
  expect_identical(dst, src(cv::Rect(16, 16, 224, 224)));
  EXPECT_EQ(rng.state, expected_state);
}

TEST(RandomRotateImage, ARegionWithoutExtentStandsForTheWholeSource) {
  const cv::Mat src = noise_image(40, 30, CV_8UC1, 4);
  // A zero width, a zero height and a negative extent each count as no region, and the position
  // (5, 5) is then ignored as well.
  for (const cv::Rect r : {cv::Rect(5, 5, 0, 10), cv::Rect(5, 5, 10, 0), cv::Rect(5, 5, -3, -3)}) {
    cv::RNG rng(mixed_seed(1));
    cv::Mat dst;
    RandomRotateImage(src, dst, 0, 0, 0, rng, r, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    expect_identical(dst, src);
  }
}

// The deviations are in degrees, and the region is given in source pixels.
struct RandomRotateCase {
  uint64 seed;
  float yaw_sigma, pitch_sigma, roll_sigma;
  cv::Rect region;
};

class RandomRotateImageTest : public ::testing::TestWithParam<RandomRotateCase> {};

// The rotation of the region's context square, drawn with the replayed angles, cut to the region's
// size about the centre.
TEST_P(RandomRotateImageTest, IsTheCentreOfTheTurnedContextSquare) {
  const RandomRotateCase c = GetParam();
  const cv::Mat src = smooth_image(200, 160, 3);
  cv::RNG rng(mixed_seed(c.seed));
  Angles a = next_angles(rng, c.yaw_sigma, c.pitch_sigma, c.roll_sigma);
  // The tilts are limited because at 90° the plane is seen edge-on. Yaw turns the image about its
  // own centre within its plane and is left unlimited.
  a.pitch = std::clamp(a.pitch, -89.0f, 89.0f);
  a.roll = std::clamp(a.roll, -89.0f, 89.0f);
  // Still the untouched generator, since the angles above were drawn from a copy.
  const uint64 expected_state = state_after_gaussians(rng, 3);

  // Context: the square of the rounded diagonal about the region, cut symmetrically to the source.
  const cv::Rect& r = c.region;
  // For a 100×100 region the diagonal is 141.42, so d = 141 and the region at (40, 30) gets the
  // context (20, 10, 141, 141). The full 200×160 region gives d = 256 at (−28, −48), which is cut
  // back to the whole source.
  const int d = static_cast<int>(std::lround(std::hypot(r.width, r.height)));
  cv::Rect q(r.x - (d - r.width) / 2, r.y - (d - r.height) / 2, d, d);
  q = util::TruncateRectKeepCenter(q, src.size());
  // The clone separates the context from its surroundings: a sample past its edge has to be border
  // colour and not the neighbouring source pixel.
  const cv::Mat turned = reference_rotation(src(q).clone(), a.yaw, a.pitch, a.roll);
  // A strong tilt can make the turned context narrower than the region. With 60 columns for a
  // width of 100 the start is −20, and the symmetric cut leaves columns 0 to 60, so the result may
  // be smaller than the region asked for.
  const cv::Rect centre = util::TruncateRectKeepCenter(
      cv::Rect((turned.cols - r.width) / 2, (turned.rows - r.height) / 2, r.width, r.height), turned.size());
  const cv::Mat expected = turned(centre);
  const cv::Mat white(q.size(), CV_8UC1, cv::Scalar(255));
  // A white pixel stays at 255 when all the samples it was interpolated from lie inside the
  // context, so this mask drops pixels mixed with the black border.
  const cv::Mat inside = reference_rotation(white, a.yaw, a.pitch, a.roll)(centre) == 255;

  cv::Mat dst;
  RandomRotateImage(src, dst, c.yaw_sigma, c.pitch_sigma, c.roll_sigma, rng, c.region, 1000, cv::INTER_LINEAR,
                    cv::BORDER_CONSTANT, cv::Scalar::all(0));
  EXPECT_EQ(rng.state, expected_state);
  ASSERT_EQ(dst.size(), expected.size()) << a.yaw << " " << a.pitch << " " << a.roll;
  EXPECT_LE(max_difference_on(dst, expected, inside), 1.0) << a.yaw << " " << a.pitch << " " << a.roll;
}

INSTANTIATE_TEST_SUITE_P(Draws, RandomRotateImageTest,
                         ::testing::Values(RandomRotateCase{1, 10, 5, 5, {40, 30, 100, 100}},
                                           RandomRotateCase{2, 30, 0, 0, {40, 30, 100, 100}},
                                           RandomRotateCase{3, 0, 20, 0, {10, 10, 120, 90}},
                                           RandomRotateCase{4, 0, 0, 20, {60, 20, 80, 120}},
                                           // Yaws well past a quarter turn.
                                           RandomRotateCase{5, 150, 3, 3, {50, 30, 100, 100}},
                                           RandomRotateCase{6, 150, 3, 3, {0, 0, 200, 160}},
                                           // Huge tilts are held at 89°.
                                           RandomRotateCase{7, 0, 1e4f, 0, {50, 30, 100, 100}},
                                           RandomRotateCase{8, 5, 0, 1e4f, {50, 30, 100, 100}}));

// The yaw deviation is fixed at 0 in the test; one tilt gets a deviation so large that the draw
// runs into the limit of 89°.
struct SteepCase {
  uint64 seed;
  cv::Size source;
  cv::Rect region;
  float pitch_sigma, roll_sigma;
};

class RandomRotateImageSteepTest : public ::testing::TestWithParam<SteepCase> {};

// A tilt held at 89° brings the near edge of a context some 2000 pixels across within ten pixels of
// the camera: the turned context would be over 100000 pixels long, far more than cv::remap takes.
// The region is rendered alone, and equals that part of a forward warp of the whole turn.
TEST_P(RandomRotateImageSteepTest, RendersOnlyTheRegionOfATurnFarLargerThanTheSource) {
  const SteepCase c = GetParam();
  const cv::Mat src = smooth_image(c.source.width, c.source.height, 3);
  cv::RNG rng(mixed_seed(c.seed));
  Angles a = next_angles(rng, 0, c.pitch_sigma, c.roll_sigma);
  a.pitch = std::clamp(a.pitch, -89.0f, 89.0f);
  a.roll = std::clamp(a.roll, -89.0f, 89.0f);

  const cv::Rect& r = c.region;
  // In the first case the diagonal of 1400×1400 is 1980, so the square starts at (10, −240), and
  // cutting it to the 2000×1500 source leaves (10, 0, 1980, 1500).
  const int d = static_cast<int>(std::lround(std::hypot(r.width, r.height)));
  const cv::Rect q =
      util::TruncateRectKeepCenter(cv::Rect(r.x - (d - r.width) / 2, r.y - (d - r.height) / 2, d, d), src.size());
  const cv::Matx33d t = plane_homography(q.size(), 1000, a.yaw, a.pitch, a.roll);
  const auto box = corner_box(q.size(), t);
  const cv::Size turned(static_cast<int>(std::nearbyint(box.x1 - box.x0)),
                        static_cast<int>(std::nearbyint(box.y1 - box.y0)));
  // Makes sure that the draw really is steep. For the first case e = 990 · sin 89° = 989.85, the
  // near edge is 10.15 from the camera, and the height becomes 1500 · 1000 / 10.15, about 148000
  // pixels.
  ASSERT_GT(std::max(turned.width, turned.height), 100000);
  const cv::Rect centre = util::TruncateRectKeepCenter(
      cv::Rect((turned.width - r.width) / 2, (turned.height - r.height) / 2, r.width, r.height), turned);
  // Moves the region's corner within the turned box to output pixel (0, 0). Applied after the
  // homography, it lets the warp produce just the region and never the huge full image.
  const cv::Matx33d shift(1, 0, -(box.x0 + centre.x), 0, 1, -(box.y0 + centre.y), 0, 0, 1);
  const auto render = [&](const cv::Mat& plane) {
    cv::Mat out;
    cv::warpPerspective(plane, out, cv::Mat(shift * t), centre.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    return out;
  };
  const cv::Mat expected = render(src(q).clone());
  const cv::Mat inside = render(cv::Mat(q.size(), CV_8UC1, cv::Scalar(255))) == 255;

  const size_t source_bytes = src.total() * src.elemSize();
  // Created after the reference pictures, so their allocations do not count. For the first case
  // the limit is 2000 · 1500 · 3 = 9000000 bytes; a float map of the region takes 1400 · 1400 · 4
  // = 7840000 and fits, while the full turned context would exceed the limit many times over.
  const vandel::testing::MatAllocationCap cap(source_bytes);
  cv::Mat dst;
  RandomRotateImage(src, dst, 0, c.pitch_sigma, c.roll_sigma, rng, r, 1000, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                    cv::Scalar::all(0));
  EXPECT_LE(cap.largest(), source_bytes);
  ASSERT_EQ(dst.size(), centre.size()) << a.pitch << " " << a.roll;
  // At least half of the region must be free of border, otherwise the pixel comparison would say
  // little.
  EXPECT_GT(cv::countNonZero(inside), static_cast<int>(inside.total() / 2));
  EXPECT_LE(max_difference_on(dst, expected, inside), 1.0) << a.pitch << " " << a.roll;
}

// The two cases mirror each other: pitch stretches the height of a wide source, roll the width of
// a tall one.
INSTANTIATE_TEST_SUITE_P(Tilts, RandomRotateImageSteepTest,
                         ::testing::Values(SteepCase{1, {2000, 1500}, {300, 50, 1400, 1400}, 1e4f, 0},
                                           SteepCase{2, {1500, 2000}, {50, 300, 1400, 1400}, 0, 1e4f}));

struct TracedRotateCase {
  uint64 seed;
  cv::Size source;
  cv::Rect region;
  float yaw_sigma, pitch_sigma, roll_sigma;
  bool into_source;  // the source Mat is also the destination
};

class RandomRotateImageTracedTest : public ::testing::TestWithParam<TracedRotateCase> {};

// The region-sized centre of the turned context, resampled through maps traced ray by ray in the
// test: the context's place in the source, the centre's place in the turn and every map entry
// come out as the ray tracing gives them, within one grey level where no border is interpolated.
TEST_P(RandomRotateImageTracedTest, EqualsTheRemapOfTheTracedContext) {
  const TracedRotateCase c = GetParam();
  const cv::Mat src = smooth_image(c.source.width, c.source.height, 3);
  cv::RNG rng(mixed_seed(c.seed));
  Angles a = next_angles(rng, c.yaw_sigma, c.pitch_sigma, c.roll_sigma);
  a.pitch = std::clamp(a.pitch, -89.0f, 89.0f);
  a.roll = std::clamp(a.roll, -89.0f, 89.0f);

  const cv::Rect& r = c.region;
  // Mirrors the rule that a region without extent stands for the whole source. The context is then
  // the full image, the turned result is not cut, and d goes unused.
  const bool whole = r.width <= 0 || r.height <= 0;
  const int d = static_cast<int>(std::lround(std::hypot(r.width, r.height)));
  // In the second case the region (0, 0, 40, 40) has d = 57, so the square starts at (−8, −8) and
  // the symmetric cut leaves (0, 0, 41, 41): the context loses on the right what it lacked on the
  // left.
  const cv::Rect q = whole ? cv::Rect(cv::Point(), src.size())
                           : util::TruncateRectKeepCenter(
                                 cv::Rect(r.x - (d - r.width) / 2, r.y - (d - r.height) / 2, d, d), src.size());
  const double z = 1000;
  const cv::Matx33d turn = elementary_rotation(a.yaw, a.pitch, a.roll);
  const auto box = corner_box(q.size(), plane_homography(q.size(), z, a.yaw, a.pitch, a.roll));
  // The same rounding and one-pixel minimum that CreateMap applies, needed here because the place
  // of the centre depends on the rounded size.
  const cv::Size turned(std::max(1, static_cast<int>(std::nearbyint(box.x1 - box.x0))),
                        std::max(1, static_cast<int>(std::nearbyint(box.y1 - box.y0))));
  const cv::Rect centre =
      whole ? cv::Rect(cv::Point(), turned)
            : util::TruncateRectKeepCenter(
                  cv::Rect((turned.width - r.width) / 2, (turned.height - r.height) / 2, r.width, r.height), turned);
  cv::Mat map_x, map_y;
  // Output pixel (0, 0) shows the box corner plus the offset of the centre. The corner keeps its
  // fraction while the offset is whole, so the samples fall where those of a full rendering would.
  traced_maps(turn, z, q.size(), {box.x0 + centre.x, box.y0 + centre.y}, centre.size(), map_x, map_y);
  const auto render = [&](const cv::Mat& plane) {
    cv::Mat out;
    cv::remap(plane, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
  };
  const cv::Mat expected = render(src(q).clone());
  const cv::Mat inside = render(cv::Mat(q.size(), CV_8UC1, cv::Scalar(255))) == 255;

  cv::Mat dst = c.into_source ? src.clone() : cv::Mat();
  // Copying a Mat header shares the pixels, so in this mode input and dst are one buffer. If the
  // result has the source's size and type, cv::Mat::create keeps that buffer, and writing straight
  // into it would overwrite pixels still to be read. The expected picture comes from src, which
  // remains untouched.
  const cv::Mat input = c.into_source ? dst : src;
  RandomRotateImage(input, dst, c.yaw_sigma, c.pitch_sigma, c.roll_sigma, rng, r, static_cast<float>(z),
                    cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  ASSERT_EQ(dst.size(), centre.size()) << a.yaw << " " << a.pitch << " " << a.roll;

  ASSERT_EQ(dst.type(), src.type());
  // A quarter is asked for here, less than in the steep test, because these regions may reach past
  // the source and their contexts are small.
  EXPECT_GT(cv::countNonZero(inside), static_cast<int>(inside.total() / 4));
  EXPECT_LE(max_difference_on(dst, expected, inside), 1.0) << a.yaw << " " << a.pitch << " " << a.roll;
}

INSTANTIATE_TEST_SUITE_P(Crops, RandomRotateImageTracedTest,
                         ::testing::Values(TracedRotateCase{1, {96, 80}, {28, 24, 40, 32}, 10, 5, 5, false},
                                           // Contexts cut by the top-left and by the bottom-right edge of the source.
                                           TracedRotateCase{2, {96, 80}, {0, 0, 40, 40}, 15, 10, 0, false},
                                           TracedRotateCase{3, {96, 80}, {60, 50, 36, 30}, 5, 0, 15, false},
                                           // Tall and wide regions, a yaw past a quarter turn.
                                           TracedRotateCase{4, {70, 90}, {20, 10, 20, 60}, 150, 3, 3, false},
                                           TracedRotateCase{5, {90, 70}, {-10, 20, 110, 30}, 8, 8, 8, false},
                                           // Steep tilts.
                                           TracedRotateCase{6, {96, 80}, {30, 25, 36, 30}, 0, 150, 0, false},
                                           TracedRotateCase{7, {96, 80}, {30, 25, 36, 30}, 3, 0, 50, false},
                                           // No extent: the whole source, turned whole.
                                           TracedRotateCase{8, {64, 48}, {5, 5, 0, 0}, 20, 10, 10, false},
                                           // The source read in place while the result replaces it.
                                           TracedRotateCase{9, {96, 80}, {20, 20, 50, 40}, 12, 6, 6, true},
                                           TracedRotateCase{10, {64, 48}, {0, 0, 64, 48}, 20, 10, 10, true}));

// Each case has exactly one non-finite value among the three deviations and the distance, so every
// one of the four settings is shown to be checked by itself.
struct BadDeviationCase {
  float yaw, pitch, roll, z;
};

class RandomRotateImageRefusalTest : public ::testing::TestWithParam<BadDeviationCase> {};

TEST_P(RandomRotateImageRefusalTest, RefusesNonFiniteSettingsBeforeDrawing) {
  const BadDeviationCase c = GetParam();
  const cv::Mat src(50, 50, CV_8UC3, cv::Scalar::all(3));
  cv::RNG rng(mixed_seed(12));
  cv::Mat dst;
  EXPECT_THROW(RandomRotateImage(src, dst, c.yaw, c.pitch, c.roll, rng, cv::Rect(5, 5, 20, 20), c.z, cv::INTER_LINEAR,
                                 cv::BORDER_CONSTANT, cv::Scalar::all(0)),
               std::invalid_argument);
  // A refused call must leave the generator as it was seeded, so the settings have to be checked
  // before the first draw.
  EXPECT_EQ(rng.state, cv::RNG(mixed_seed(12)).state);
}

INSTANTIATE_TEST_SUITE_P(Settings, RandomRotateImageRefusalTest,
                         ::testing::Values(BadDeviationCase{static_cast<float>(kNaN), 0, 0, 1000},
                                           BadDeviationCase{0, static_cast<float>(kInf), 0, 1000},
                                           BadDeviationCase{0, 0, static_cast<float>(-kInf), 1000},
                                           BadDeviationCase{1, 1, 1, static_cast<float>(kNaN)}));

}  // namespace
