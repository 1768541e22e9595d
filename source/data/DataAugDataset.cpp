#include "data/DataAugDataset.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "VdLog.h"
#include "common/Params.h"
#include "common/RegularFile.h"
#include "data/DataDescription.h"
#include "data/ImageFile.h"
#include "data/TextRowEncoder.h"

namespace {

constexpr unsigned kProgressKey = 1;
constexpr size_t kProgressEvery = 1000;

// ImageNet channel statistics, applied in the stored image's own channel order.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};

std::runtime_error stopped(int answer) {
  return std::runtime_error("Data set build stopped by the progress callback (answer " + std::to_string(answer) + ")");
}

// The threads that decode image files: the loaders' "Worker Count", which is what the host grants
// the set; 0 (loading on the host's thread) decodes on the calling thread as well.
size_t decode_workers(const VdParamMap& params) {
  return static_cast<size_t>(std::max(vandel::param_int(vandel::data_params(params), "Worker Count"), 1));
}

at::Tensor host_view(std::vector<float>& values, size_t rows, size_t width) {
  return torch::from_blob(values.data(), {static_cast<int64_t>(rows), static_cast<int64_t>(width)}, torch::kFloat);
}

}  // namespace

DataAugDataset::DataAugDataset(VdDataStruct* data, VdParamMap params_in, SharedRng& rng_in, VdProgressCallback progress)
    : rng(&rng_in), params(std::move(params_in)) {
  const auto& record = *data;
  vandel::check_description(record, params);

  rows = record.rows;
  label_columns = record.label_columns;
  if (vandel::given_nonempty(record.labels)) {
    if (vandel::takes_survival_labels(params)) {
      const auto host = host_view(*record.labels, rows, label_columns + 1);
      survival = (1 - host.slice(1, 0, 1)).contiguous();
      labels = host.slice(1, 1).clone();
      has_survival = true;
    } else {
      labels = host_view(*record.labels, rows, label_columns);
    }
    has_labels = true;
  }
  image_size = vandel::param_int(vandel::data_params(params), "Image Size");
  callbacks[kProgressKey] = std::move(progress);

  if (vandel::given(record.images)) {
    status = convert_images(*record.images, *record.image_sizes, images);
    sample_count = images.size();
    has_images = true;
  } else if (vandel::given(record.image_paths)) {
    status = process_images(*record.image_paths, images);
    sample_count = images.size();
    has_images = true;
  }
  if (status != 0) throw stopped(status);

  if (vandel::given(record.texts)) {
    max_seq_length = vandel::max_seq_length_param(vandel::data_params(params));
    status = tokenize_text(*record.texts, tokens);
    sample_count = tokens.size();
    has_text = true;
  }
  if (status != 0) throw stopped(status);

  if (vandel::given(record.tabular)) {
    columns = record.columns;
    tabular = host_view(*record.tabular, rows, columns);
    sample_count = rows;
    has_tabular = true;
  }
  if (sample_count == 0) {
    status = 1;
    return;
  }
  if (vandel::given_nonempty(record.row_values)) {
    row_values = host_view(*record.row_values, rows, 1);
    has_row_values = true;
  }
  if (vandel::given_nonempty(record.column_values)) {
    column_values = host_view(*record.column_values, 1, columns);
    has_column_values = true;
  }
  index_target = record.index_target;
  aug_params = get_aug_param(params, record.augment);
}

int DataAugDataset::convert_images(std::vector<std::vector<std::vector<unsigned char>>>& planes,
                                   std::vector<std::vector<int>>& sizes, std::vector<cv::Mat>& out) {
  const size_t n = planes.size();
  for (size_t c = 0; c < n; ++c) {
    const int width = sizes[c][0], height = sizes[c][1];
    const auto plane = [&](size_t p) { return cv::Mat(height, width, CV_8UC1, planes[c][p].data()); };
    cv::Mat merged;
    cv::merge(std::vector<cv::Mat>{plane(2), plane(1), plane(0)}, merged);
    out.push_back(merged);
    if (c % kProgressEvery == 0) {
      if (const int answer = callbacks[kProgressKey]({std::to_string(c), std::to_string(n)})) return answer;
    }
  }
  return 0;
}

int DataAugDataset::process_images(std::vector<std::string>& paths, std::vector<cv::Mat>& out) {
  const std::string total = std::to_string(paths.size());
  int answer = 0;
  // An undecodable file would only fail once training reaches it; the build names it instead.
  vandel::read_image_files(paths, decode_workers(params), [&](size_t i, cv::Mat image) {
    out.push_back(std::move(image));
    const size_t k = i + 1;
    if (k % kProgressEvery == 0) answer = callbacks[kProgressKey]({std::to_string(k), total});
    return answer == 0;
  });
  return answer;
}

int DataAugDataset::tokenize_text(std::vector<std::string>& texts, std::vector<at::Tensor>& out) {
  vandel::TextRowEncoder encoder(vandel::data_params(params));
  const int max = encoder.length();
  const std::string total = std::to_string(texts.size());
  size_t k = 1;
  for (const std::string& text : texts) {
    // The JSON tokenizer reads each text with "Tokenizer Append" after it, the word-piece
    // tokenizer each text lower-cased.
    std::string taken = text;
    if (encoder.json()) {
      taken += encoder.appended();
    } else {
      for (char& c : taken) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const vandel::TextRow row = encoder.encode(taken);
    out.push_back(torch::stack({vandel::first_entries(row.ids, max), vandel::first_entries(row.mask, max)}, 1));
    if (const int answer = callbacks[kProgressKey]({std::to_string(k), total})) return answer;
    ++k;
  }
  return 0;
}

AugParams DataAugDataset::get_aug_param(VdParamMap params_copy, bool augment) {
  const double size = vandel::param_int(vandel::data_params(params_copy), "Image Size");
  AugParams settings;
  for (const std::string key : kAugParamKeys) {
    double value = 0.0;
    if (augment) {
      value = vandel::param_double(vandel::data_params(params_copy), key);
      if (key == "X Slide Sigma" || key == "Y Slide Sigma") value /= size;
    }
    settings[key] = value;
  }
  return settings;
}

AugParams DataAugDataset::get_aug_param0() {
  AugParams settings;
  for (const std::string key : kAugParamKeys) settings[key] = 0.0;
  return settings;
}

cv::Mat DataAugDataset::read_data(std::string path) {
  // A FIFO would hold the open until a writer comes, a device never end: neither is decoded.
  try {
    vandel::check_regular_file(path);
  } catch (const vandel::FileRefusal&) {
    return {};
  }
  return cv::imread(path, cv::IMREAD_COLOR);
}

at::Tensor DataAugDataset::read_label(float value) { return torch::full({1}, value, torch::kFloat); }

int DataAugDataset::process_labels_long(std::vector<long>& values, std::vector<at::Tensor>& out) {
  for (const long value : values) out.push_back(read_label(static_cast<float>(value)));
  return 0;
}

int DataAugDataset::process_labels_float(std::vector<float>& values, std::vector<at::Tensor>& out) {
  for (const float value : values) out.push_back(read_label(value));
  return 0;
}

torch::data::Example<at::Tensor, at::Tensor> DataAugDataset::get(size_t index) {
  const auto batch = get_stacked(index);
  return {batch.data[0], batch.target[0]};
}

torch::data::Example<at::Tensor, at::Tensor> DataAugDataset::get_stacked(c10::ArrayRef<size_t> indices) {
  std::vector<int64_t> listed;
  listed.reserve(indices.size());
  for (const size_t index : indices) {
    if (index >= sample_count)
      throw std::out_of_range("Sample index " + std::to_string(index) + " is out of range for a data set of " +
                              std::to_string(sample_count) + " samples");
    listed.push_back(static_cast<int64_t>(index));
  }
  const auto picked = torch::tensor(listed, torch::kLong);
  const auto target = stacked_target(picked);
  if (!has_images && !has_text) return {tabular.index_select(0, picked), target};

  if (!has_images) {
    std::vector<at::Tensor> windows;
    windows.reserve(indices.size());
    for (const size_t index : indices) windows.push_back(token_window(tokens.at(index)));
    return {torch::stack(windows), target};
  }
  at::Tensor batch;
  for (size_t k = 0; k < indices.size(); ++k) {
    // Taken also when an image is the data, so that the draws of rand() do not depend on it.
    if (has_text) token_window(tokens.at(indices[k]));
    const cv::Mat image = augmented_example(indices[k]);
    if (!batch.defined()) batch = torch::empty({static_cast<int64_t>(indices.size()), 3, image.rows, image.cols});
    if (image.rows != batch.size(2) || image.cols != batch.size(3))
      throw std::runtime_error("Expected every augmented image of a batch to be " + std::to_string(batch.size(3)) +
                               " x " + std::to_string(batch.size(2)) + ", got " + std::to_string(image.cols) + " x " +
                               std::to_string(image.rows));
    normalise_into(image, batch[static_cast<int64_t>(k)].data_ptr<float>());
  }
  return {batch, target};
}

cv::Mat DataAugDataset::augmented_example(size_t index) {
  // Each example augments with a generator of its own, seeded from the shared one under its
  // lock: worker threads never draw from one generator at the same time.
  const auto seed = rng->next_seed();
  cv::RNG local(seed);
  // The noise step draws from the thread's own OpenCV generator: seed it per example as well,
  // so that an example is the same whichever thread makes it.
  cv::theRNG() = cv::RNG(~seed);
  return augment_image(images.at(index), static_cast<uint64_t>(image_size), aug_params, local);
}

at::Tensor DataAugDataset::stacked_target(const at::Tensor& picked) const {
  std::vector<at::Tensor> pieces;
  if ((has_images || has_text) && has_tabular) pieces.push_back(tabular.index_select(0, picked));
  if (index_target)
    pieces.push_back(picked.unsqueeze(1));
  else if (has_labels)
    pieces.push_back(labels.index_select(0, picked));
  else
    pieces.push_back(torch::zeros({picked.size(0), 1, static_cast<int64_t>(label_columns)}));
  if (has_survival) pieces.push_back(survival.index_select(0, picked));
  if (has_row_values) pieces.push_back(row_values.index_select(0, picked));
  if (pieces.size() == 1) return pieces.front();
  // The zero row of an unlabelled set is two-dimensional; joined with other pieces it counts as
  // its label_columns values, like a labels row.
  for (auto& piece : pieces) piece = piece.flatten(1);
  return torch::cat(pieces, 1);
}

torch::Tensor DataAugDataset::aug_data(cv::Mat* image, uint64_t size, AugParams params_copy, cv::RNG& generator) {
  VD_LOG_VERBOSE("Transform Image");
  const cv::Mat out = augment_image(*image, size, params_copy, generator);
  VD_LOG_VERBOSE("Create Tensor");
  auto x = torch::empty({3, out.rows, out.cols}, torch::kFloat);
  normalise_into(out, x.data_ptr<float>());
  return x;
}

void DataAugDataset::normalise_into(const cv::Mat& image, float* planes) {
  // The planes are read as three bytes per pixel: any other layout would be read past its rows.
  if (image.type() != CV_8UC3)
    throw std::invalid_argument("Expected an 8-bit three-channel image, got OpenCV type " +
                                std::to_string(image.type()) + " (" + std::to_string(image.channels()) + " channels)");
  // One pass from the interleaved bytes to the normalised planes. A byte has only 256 values, so
  // each channel's are normalised once, in the float arithmetic of (byte / 255 - mean) / deviation
  // step by step, and looked up: the same bits without a division per element. Tensor operations
  // would each allocate, and each would open a parallel region of libtorch's thread pool from every
  // loader worker at once.
  static const auto normalised = [] {
    std::array<std::array<float, 256>, 3> table{};
    for (int channel = 0; channel < 3; ++channel)
      for (int byte = 0; byte < 256; ++byte)
        table[channel][byte] = (static_cast<float>(byte) / 255.0f - kMean[channel]) / kDeviation[channel];
    return table;
  }();
  const int64_t rows = image.rows, cols = image.cols;
  const int64_t plane = rows * cols;
  VD_LOG_VERBOSE("Normalize Tensor");
  for (int64_t r = 0; r < rows; ++r) {
    const uchar* pixel = image.ptr<uchar>(static_cast<int>(r));
    float* const first = planes + r * cols;
    float* const second = first + plane;
    float* const third = second + plane;
    for (int64_t c = 0; c < cols; ++c, pixel += 3) {
      first[c] = normalised[0][pixel[0]];
      second[c] = normalised[1][pixel[1]];
      third[c] = normalised[2][pixel[2]];
    }
  }
}

at::Tensor DataAugDataset::token_window(const at::Tensor& rows_of_text) const {
  const int64_t length = rows_of_text.size(0);
  if (length <= max_seq_length) return rows_of_text;
  // The window never reaches the last row: its start is taken modulo length - max.
  const int64_t start = static_cast<int64_t>(std::rand()) % (length - max_seq_length);
  return rows_of_text.slice(0, start, start + max_seq_length);
}

cv::Mat DataAugDataset::augment_image(const cv::Mat& image, uint64_t size, const AugParams& params_copy,
                                      cv::RNG& generator) {
  return ImageTransform(image, size, params_copy, true, generator);
}
