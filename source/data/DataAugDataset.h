#pragma once
// The engine's map-style libtorch dataset over one data set: stored images (decoded files or
// merged host planes), token rows of texts, tabular values, labels and per-row and per-column
// values, served as one example per sample index.
//
// Copies are cheap and share the pixel buffers, the tensors and the generator; the loaders keep
// one copy per worker thread. Tabular values, per-row and per-column values and (unless they are
// survival labels, which are copied) the labels are views of the host's arrays: those must stay
// alive and in place as long as any copy exists.

#include <torch/torch.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "VdTypes.h"
#include "augment/ImageTransform.h"
#include "data/SharedRng.h"

class DataAugDataset
    : public torch::data::datasets::Dataset<DataAugDataset, torch::data::Example<at::Tensor, at::Tensor>> {
 public:
  // Brings every input of `data` into memory; `progress` is called on this thread every 1000
  // images and after every text. Refuses (std::invalid_argument) what vandel::check_description
  // refuses, before anything is read; refuses (std::runtime_error) an image file that is not a
  // regular file or cannot be decoded, naming it (see vandel::read_image_file), a tokenizer that
  // cannot be loaded (see tokenize_text) and a non-zero answer of `progress`, which ends the
  // build at once. A set without samples is no error: `status` 1, size 0.
  DataAugDataset(VdDataStruct* data, VdParamMap params, SharedRng& rng, VdProgressCallback progress);

  // Example `index`, 0 <= index < size(): the data tensor ({3, image_size, image_size} float for
  // images, else the text's {max_seq_length, 2} token window, else the tabular row) and the
  // target, joined in this order from the pieces present: tabular row (image or text data only),
  // sample index or labels row (zeros without either), survival value, per-row value. Both
  // tensors own their memory: they are the one row of get_stacked of `index`.
  torch::data::Example<at::Tensor, at::Tensor> get(size_t index) override;
  c10::optional<size_t> size() const override { return sample_count; }

  // The examples of `indices` as one batch: row k of its data and target tensors is example
  // indices[k], made with the draws of one example after another in that order. Images are
  // augmented one example at a time and normalised straight into the batch; tabular values,
  // labels and the other per-row pieces are gathered with one copy each. Refuses
  // (std::out_of_range) an index beyond the set before any example is made. The loaders call it
  // on their worker threads.
  torch::data::Example<at::Tensor, at::Tensor> get_stacked(c10::ArrayRef<size_t> indices);

  // One augmented image of `size` × `size`, scaled to [0, 1] in channel, height, width order and
  // normalised with the ImageNet means and deviations in the image's own channel order. Refuses
  // (std::invalid_argument) an image that is not 8-bit with three channels.
  torch::Tensor aug_data(cv::Mat* image, uint64_t size, AugParams params, cv::RNG& rng);

  // Host planes (planes 2, 1, 0 become channels 0, 1, 2) and image files into `out`; the result is
  // 0, or the host's non-zero answer to a progress report, which ends the step. Image files are
  // decoded on "Worker Count" threads and kept, reported and refused in their order, as on one.
  int convert_images(std::vector<std::vector<std::vector<unsigned char>>>& planes, std::vector<std::vector<int>>& sizes,
                     std::vector<cv::Mat>& out);
  int process_images(std::vector<std::string>& paths, std::vector<cv::Mat>& out);

  // One {max, 2} 64-bit row per text appended to `out` (token ids, attention mask 1 per token and
  // 0 for padding; max = "Max Seq Length"), made by the JSON tokenizer of "Tokenizer Path" when
  // "Tokenizer Type" is exactly "HF" (with "Tokenizer Append" after every text), else by the
  // word-piece tokenizer with the vocabulary at "Tokenizer Path" (texts lower-cased, "[CLS]" and
  // "[SEP]" when "Tokenizer CLS" is exactly "true"); longer texts keep their first max tokens.
  // Reports {text number, text count} after every text; returns 0, or the first non-zero answer,
  // which stops at once. Throws std::runtime_error naming the file and the reason when the
  // tokenizer cannot be loaded ("Could not load " and the path for a missing or empty
  // vocabulary, then the line for a line whose id cannot be read), std::invalid_argument for a
  // "Max Seq Length" below 1.
  int tokenize_text(std::vector<std::string>& texts, std::vector<at::Tensor>& out);

  // With `augment` the ten settings from the parameters (the slide sigmas as fractions of
  // "Image Size"), otherwise all 0.
  AugParams get_aug_param(VdParamMap params, bool augment);

  // Single-value readers; the constructor does not use them. get_aug_param0: the ten settings,
  // all 0. read_data: one image file in colour, empty when it is not a regular file or cannot be
  // decoded. read_label: a new {1} float tensor; the process_labels pair appends one per value to
  // `out` in order (a long rounded to the nearest float) and returns 0.
  static AugParams get_aug_param0();
  static cv::Mat read_data(std::string path);
  static at::Tensor read_label(float value);
  static int process_labels_long(std::vector<long>& values, std::vector<at::Tensor>& out);
  static int process_labels_float(std::vector<float>& values, std::vector<at::Tensor>& out);

  // The tabular values, shared with the host's array.
  at::Tensor get_inputs() { return tabular; }

  std::vector<cv::Mat> images;
  AugParams aug_params;
  int64_t image_size = 0;
  SharedRng* rng = nullptr;  // owned by the data object, shared by every copy
  bool has_images = false;
  int64_t max_seq_length = 0;
  std::vector<at::Tensor> tokens;  // {length, 2} per text: token ids, attention mask
  bool has_text = false;
  size_t rows = 0;
  size_t columns = 0;
  size_t label_columns = 0;
  at::Tensor tabular;        // {rows, columns}
  at::Tensor column_values;  // {1, columns}
  bool has_tabular = false;
  bool has_column_values = false;
  VdParamMap params;
  at::Tensor labels;      // {rows, label_columns}
  at::Tensor survival;    // {rows, 1}
  at::Tensor row_values;  // {rows, 1}
  size_t sample_count = 0;
  bool index_target = false;
  bool has_labels = false;
  bool has_survival = false;
  bool has_row_values = false;
  int status = 0;
  std::unordered_map<unsigned, VdProgressCallback> callbacks;

 private:
  // Rows of a text's token tensor that an example hands on: all of them up to max_seq_length,
  // else max_seq_length rows from a start drawn with rand().
  at::Tensor token_window(const at::Tensor& rows_of_text) const;

  // One target row per sample listed in `picked` (64-bit sample indexes), in its order.
  at::Tensor stacked_target(const at::Tensor& picked) const;

  // The augmented example of stored image `index`, seeded from the shared generator.
  cv::Mat augmented_example(size_t index);

  // `image`'s normalised planes (see aug_data) written to the 3 x rows x cols floats at `planes`.
  // Refuses (std::invalid_argument) an image that is not 8-bit with three channels.
  static void normalise_into(const cv::Mat& image, float* planes);

  // The random deformation of one stored image into a `size` × `size` 8-bit three-channel image,
  // drawing only from `rng`.
  static cv::Mat augment_image(const cv::Mat& image, uint64_t size, const AugParams& params, cv::RNG& rng);
};
