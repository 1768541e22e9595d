#pragma once
// The sizes that image files declare in their headers, read without decoding them: the checks of
// ImageFile.h refuse an image too large to hold before the decoder allocates it.

#include <istream>
#include <optional>

namespace vandel {

struct ImageExtent {
  long long width = 0;
  long long height = 0;
};

// The width and height that the header of the image in `file` declares, read as far as needed and
// no further, for the formats the image library decodes (BMP, Radiance HDR, JPEG, WebP, OpenEXR,
// PNG, Sun raster, PBM/PGM/PPM, PAM, PFM, TIFF and BigTIFF, JPEG 2000 code streams and JP2 files),
// tried in the order in which the library picks its decoder. Nothing (nullopt) when the bytes
// start none of them, when the header ends early or holds what the decoder would refuse, when it
// declares no positive size, and for DICOM, whose size lies too deep to be read this way.
std::optional<ImageExtent> image_header_extent(std::istream& file);

}  // namespace vandel
