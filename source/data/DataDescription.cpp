/*
 * Walks a host's description from images through tabular values, labels, per-row and per-column
 * values to texts, and throws at the first mismatch, so one call reports one problem. For each
 * value array the length is compared with the declared counts first, and its values are read for
 * finiteness after that. The image count found at the start is kept until the end, where it is
 * compared with the row count and the text count. The description and the settings are only read.
 */
#include "data/DataDescription.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/HostBuffers.h"
#include "common/Params.h"
#include "data/TextRowEncoder.h"

namespace vandel {

bool takes_survival_labels(const VdParamMap& params) {
  return param_is(data_params(params), "Continuous Loss", "CoxPH");
}

void check_description(const VdDataStruct& data, const VdParamMap& settings) {
  // takes_survival_labels applies data_params itself, so it is handed the unprocessed settings.
  const auto params = data_params(settings);
  const bool survival_labels = takes_survival_labels(settings);
  size_t image_count = 0;
  if (given(data.images)) {
    const auto& planes = *data.images;
    image_count = planes.size();
    if (!given(data.image_sizes)) throw std::invalid_argument("Image sizes are missing for the in-memory images");
    check_host_buffer("Image sizes", data.image_sizes->size(), image_count);
    for (size_t c = 0; c < image_count; ++c) {
      const std::string image = "image " + std::to_string(c);
      const auto& size = (*data.image_sizes)[c];
      // Both entries must exist before size[0] (width) and size[1] (height) are read.
      check_host_buffer("Size of " + image, size.size(), 2);
      // Tested while still signed: a negative side cast to size_t below would become an enormous
      // expected length.
      if (size[0] < 1 || size[1] < 1)
        throw std::invalid_argument("Size of " + image + ": width " + std::to_string(size[0]) + " and height " +
                                    std::to_string(size[1]) + " given, expected both 1 or more");
      // Rows are height and columns width: a 640 x 480 image needs 307200 bytes in each of its
      // three planes.
      check_host_buffer("Planes of " + image, planes[c].size(), 3);
      for (size_t p = 0; p < 3; ++p)
        check_host_buffer("Plane " + std::to_string(p) + " of " + image, planes[c][p].size(),
                          static_cast<size_t>(size[1]), static_cast<size_t>(size[0]));
    }
    if (given(data.image_paths))
      check_host_count("Image paths (one per in-memory image)", data.image_paths->size(), image_count);
  } else if (given(data.image_paths)) {
    // Paths set the image count only without in-memory planes; with both, the planes set it and
    // the paths have to match.
    image_count = data.image_paths->size();
  }
  if (given(data.images) || given(data.image_paths)) {
    const int side = param_int(params, "Image Size");
    if (side < 1) throw std::invalid_argument("Image Size: " + std::to_string(side) + " given, expected 1 or more");
  }

  // A value that is not a number, or an infinite one, would turn every output and loss it reaches
  // into NaN while the run still reported success.
  const auto check_finite = [](const std::string& what, const std::vector<float>& values, size_t rows, size_t width,
                               bool name_row, bool name_column) {
    // Indexing is unchecked, so the length check has to come first. The position is row-major:
    // with width 4, i = 6 is row 1, column 2.
    for (size_t i = 0; i < rows * width; ++i) {
      const float value = values[i];
      if (std::isfinite(value)) continue;
      std::string where = name_row ? "row " + std::to_string(i / width) : "";
      if (name_column) where += (name_row ? ", column " : "column ") + std::to_string(i % width);
      const char* const shown = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
      throw std::invalid_argument(what + ": " + where + " holds " + shown + ", expected a finite number");
    }
  };
  const bool tabular = given(data.tabular);
  if (tabular) {
    check_host_buffer("Tabular values", data.tabular->size(), data.rows, data.columns);
    check_finite("Tabular values", *data.tabular, data.rows, data.columns, true, true);
  }
  // An empty labels vector counts as no labels, and neither its width nor the row count is then
  // tested.
  if (given_nonempty(data.labels)) {
    // Targets whose labels part has no column leave the losses nothing to read: training would
    // fail at its first batch.
    if (data.label_columns == 0 && !data.index_target)
      throw std::invalid_argument("label_columns: 0 given, expected 1 or more for the " +
                                  std::to_string(data.labels->size()) + " labels given");
    const char* const what = survival_labels ? "Survival labels" : "Labels";
    // Survival rows hold one value more than label_columns: with 2 label columns each row takes 3
    // values.
    const size_t width = data.label_columns + (survival_labels ? 1 : 0);
    check_host_buffer(what, data.labels->size(), data.rows, width);
    check_finite(what, *data.labels, data.rows, width, true, true);
  }
  if (given_nonempty(data.row_values)) {
    check_host_buffer("Per-row values", data.row_values->size(), data.rows);
    check_finite("Per-row values", *data.row_values, data.rows, 1, true, false);
  }
  if (given_nonempty(data.column_values)) {
    // Without tabular values the width is 0, so the finiteness check below reads nothing.
    const size_t columns = tabular ? data.columns : 0;
    check_host_buffer("Per-column values", data.column_values->size(), columns);
    check_finite("Per-column values", *data.column_values, 1, columns, false, true);
  }

  // data.rows is compared with images and texts only if some input is laid out by rows; otherwise
  // it is ignored.
  const bool by_rows = tabular || given_nonempty(data.labels) || given_nonempty(data.row_values);
  const bool by_images = given(data.images) || given(data.image_paths);
  if (by_images && by_rows)
    check_host_count(given(data.images) ? "Images (one per row)" : "Image paths (one per row)", image_count, data.rows);
  if (given(data.texts)) {
    // Called only for its refusal of a bad setting; the value is not used here.
    max_seq_length_param(params);
    if (by_images) check_host_count("Texts (one per image)", data.texts->size(), image_count);
    if (by_rows) check_host_count("Texts (one per row)", data.texts->size(), data.rows);
  }
}

}  // namespace vandel
