#pragma once
// Image files of the data sets, read with their size checked first: a file of a few hundred
// kilobytes can declare an image of a billion pixels, which the decoder would allocate in full
// before it finds out whether the data are there.

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vandel {

// The most pixels (width x height) an image file may have: 8192 x 8192 = 67108864, room for the
// photographs of today's cameras (some 60 million pixels) while one decoded image stays within
// 192 MiB at three bytes a pixel. Images handed over as host planes are not held to it: the host
// has allocated them already, and the set takes no more than that again.
constexpr long long kMaxImagePixels = 8192LL * 8192LL;

// The image of the file at `path`, decoded in colour (cv::IMREAD_COLOR, blue, green, red), once its
// header has shown a size of at most kMaxImagePixels. Throws std::runtime_error naming the file:
// "Cannot read image file <path>: it is a FIFO, not a regular file" (or a folder, a device, a
// socket, also behind a link) before it is opened; "Image file <path> is <width> x <height>
// pixels; expected at most 67108864 (8192 x 8192)" before anything is decoded; "Cannot read image
// file <path>" when it is missing or cannot be opened, when its header gives no size (followed by
// ": its header gives no size that can be checked before decoding" when the library would decode
// it all the same) or when it cannot be decoded (followed by ": " and the library's reason when it
// gives one).
cv::Mat read_image_file(const std::string& path);

// The images of `paths`, each read as read_image_file reads it, handed to `take` with its position
// one after another in the order of `paths` and always on the calling thread. With more than one
// worker that many threads decode ahead of `take`, the calling thread among them; the calling
// thread alone decodes otherwise. Reading ends at the first file that fails, whose failure is
// raised once every earlier image has been taken, or at the first image that `take` answers with
// false; a later file's failure is never raised. Every thread is joined before the call returns or
// rethrows.
void read_image_files(const std::vector<std::string>& paths, size_t workers,
                      const std::function<bool(size_t, cv::Mat)>& take);

}  // namespace vandel
