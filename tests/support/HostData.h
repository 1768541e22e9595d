#pragma once
// Data sets and trainers driven through the exported functions, as a host drives them. A set
// owns the arrays its record points into, which must outlive its loaders.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Vandel.h"

namespace vandel::testing {

struct HostSet {
  HostSet();
  ~HostSet();
  HostSet(const HostSet&) = delete;
  HostSet& operator=(const HostSet&) = delete;

  void set(const std::string& key, const std::string& value);
  // VdDataSetNum(classes, rows) and VdBuildLoader; returns the build's result.
  // Fixes "Seed" to 1 unless the test set another.
  int build(size_t classes, bool shuffle, int batch_size = 32, int workers = 0);
  std::string error() const;

  size_t classes = 0;  // as the last build set it

  std::vector<float> tabular;
  std::vector<float> labels;
  std::vector<float> row_values;
  std::vector<float> column_values;
  std::vector<std::vector<std::vector<unsigned char>>> images;
  std::vector<std::vector<int>> image_sizes;
  std::vector<std::string> texts;
  VdDataStruct record;
  VdDataHandle* handle = nullptr;
};

// `rows` rows of `columns` standard-normal values; the label is the index of the largest of the
// first `classes` columns, so a linear model can learn it.
std::unique_ptr<HostSet> tabular_classes(size_t rows, size_t columns, size_t classes, unsigned seed);

// `count` in-memory images of side × side, one flat colour per class (class i: channel i % 3
// bright) with seeded noise; labels cycle through the classes.
std::unique_ptr<HostSet> image_classes(size_t count, size_t classes, int side, unsigned seed);

// `count` sentences of 4 to 8 words, each drawn from one of two word lists (with filler words
// shared by both); the label, alternating 0 and 1, is the list.
std::unique_ptr<HostSet> text_classes(size_t count, unsigned seed);

// `count` sentences of text_classes, read with the word-piece vocabulary at `vocabulary` ("token
// id" lines) into rows of `length` tokens; the set is not built yet.
std::unique_ptr<HostSet> word_piece_texts(size_t count, unsigned seed, const std::string& vocabulary, int length);

// Writes the word-piece vocabulary of "token id" lines for the one-token-per-line file at
// `one_per_line` (the id of a token is its line number from 0) to `path`, and returns `path`.
std::string write_id_vocabulary(const std::string& one_per_line, const std::string& path);

// Rows of a linear mixed model over `subjects` subjects: columns x1, x2, w (standard normal) and
// the subject id s, response y = 1 + 2 x1 - 1.5 x2 + a_s + b_s w + e with subject effects a_s,
// b_s of variance `ratio` and noise e of variance 1. Each subject has `train_rows` rows in
// `train` and `held_out_rows` further rows in `held_out`; rows cycle through the subjects.
struct SubjectSets {
  std::unique_ptr<HostSet> train;
  std::unique_ptr<HostSet> held_out;
};
SubjectSets subject_sets(size_t subjects, size_t train_rows, size_t held_out_rows, float ratio, unsigned seed);

struct HostTrainer {
  HostTrainer();
  ~HostTrainer();
  HostTrainer(const HostTrainer&) = delete;
  HostTrainer& operator=(const HostTrainer&) = delete;

  void set(const std::string& key, const std::string& value);
  std::string get(const std::string& key) const;  // computed keys such as "embed_size"
  // VdPrepareModel on `data`. Like a host that sizes its one response by its class count, it sets
  // "Response Size" to the class count of the set's last build unless the test set it.
  int prepare(HostSet& data);
  std::string error() const;

  VdTrainerHandle* handle = nullptr;
  VdModelSummary rows;

 private:
  bool response_size_set_ = false;
};

// A callback that records every message and answers `answer` from message `from_call` on
// (counting from 1); 0 before.
struct MessageLog {
  std::vector<std::vector<std::string>> messages;
  int answer = 0;
  size_t from_call = 1;
  VdProgressCallback callback();
};

// VdPrepareModel on `train`, then VdTrain of one epoch with `test` as the final pass into vectors
// sized by its rows, "embed_size" and the class count: both succeed, and every value is written
// and finite (gtest failures otherwise). Shows a trainer usable once it is set right.
void expect_prepares_and_trains(HostTrainer& trainer, HostSet& train, HostSet& test);

// The engine writes its summary rows and progress line ends to standard output; tests capture it
// to read it. gtest writes failures there too, so a failed test gets the capture back on stderr.
void begin_console_capture();
std::string end_console_capture();

}  // namespace vandel::testing
