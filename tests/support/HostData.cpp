/*
 * Makes small data sets from seeded random values and drives data and trainer handles through the
 * exported Vd functions. The makers fill the vectors of a heap-allocated HostSet and point its
 * record at them; build then hands rows, class count and loader settings to the engine.
 * HostTrainer::prepare joins a trainer to a set that has been built, whose class count becomes the
 * default response size. The last functions check a whole run and capture console output.
 */
#include "HostData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>

namespace vandel::testing {

// EXPECT rather than ASSERT: a fatal gtest assertion returns from its function, which a
// constructor does not allow.
HostSet::HostSet() { EXPECT_EQ(VdGetDataHandle(&handle), 0); }
HostSet::~HostSet() { VdFreeDataHandle(handle); }

void HostSet::set(const std::string& key, const std::string& value) {
  ASSERT_EQ(VdDataSetParam(handle, &key, &value), 0) << error();
}

int HostSet::build(size_t classes, bool shuffle, int batch_size, int workers) {
  set("Batch Size", std::to_string(batch_size));
  set("Worker Count", std::to_string(workers));
  // A "Seed" of 0 takes the clock: tests that train fix it, so that a run is the same every time.
  std::string seed;
  const std::string key = "Seed";
  VdDataGetParam(handle, &key, &seed);
  if (seed == "0") set("Seed", "1");
  VdDataSetNum(handle, classes, record.rows);
  // Kept before the build call, so HostTrainer::prepare sees this count even when the build is
  // refused.
  this->classes = classes;
  record.shuffle = shuffle;
  return VdBuildLoader(handle, &record, [](std::vector<std::string>) { return 0; });
}

std::string HostSet::error() const {
  std::string text;
  VdDataGetException(handle, &text);
  return text;
}

// Needs 1 <= classes <= columns, as max_element looks at the first `classes` values of a row. With
// 3 classes, the row 0.2, 1.1, -0.5, 2.0 gets label 1: the fourth value is no candidate.
std::unique_ptr<HostSet> tabular_classes(size_t rows, size_t columns, size_t classes, unsigned seed) {
  auto set = std::make_unique<HostSet>();
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  set->tabular.resize(rows * columns);
  for (auto& value : set->tabular) value = normal(generator);
  for (size_t r = 0; r < rows; ++r) {
    const auto* row = set->tabular.data() + r * columns;
    set->labels.push_back(static_cast<float>(std::max_element(row, row + classes) - row));
  }
  // The record holds addresses of the set's own vectors; the set lives on the heap, so returning
  // the unique_ptr leaves them valid.
  set->record.rows = rows;
  set->record.columns = columns;
  set->record.label_columns = 1;
  set->record.tabular = &set->tabular;
  set->record.labels = &set->labels;
  return set;
}

std::unique_ptr<HostSet> image_classes(size_t count, size_t classes, int side, unsigned seed) {
  auto set = std::make_unique<HostSet>();
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  const auto pixels = static_cast<size_t>(side) * static_cast<size_t>(side);
  for (size_t i = 0; i < count; ++i) {
    const size_t label = i % classes;
    std::vector<std::vector<unsigned char>> planes(3, std::vector<unsigned char>(pixels));
    for (size_t p = 0; p < 3; ++p) {
      // Class i lights channel i % 3, at a level that also tells classes i and i + 3 apart.
      const int level = p == label % 3 ? 120 + static_cast<int>(label / 3) * 60 : 30;
      // Class 4 has channel 1 at 180 and the others at 30. Class 6 reaches 240, where noise can
      // pass 255, hence the clamp; from class 9 on the bright channel is 255 throughout, so at
      // most 12 classes stay distinct.
      for (auto& value : planes[p]) value = static_cast<unsigned char>(std::clamp(level + noise(generator), 0, 255));
    }
    set->images.push_back(std::move(planes));
    set->image_sizes.push_back({side, side});
    set->labels.push_back(static_cast<float>(label));
  }
  set->record.images = &set->images;
  set->record.image_sizes = &set->image_sizes;
  set->record.rows = count;
  set->record.label_columns = 1;
  set->record.labels = &set->labels;
  return set;
}

std::unique_ptr<HostSet> text_classes(size_t count, unsigned seed) {
  static const std::vector<std::vector<std::string>> words = {
      {"apple", "banana", "cherry", "grape", "lemon", "orange", "peach", "pear", "plum"},
      {"car", "truck", "train", "plane", "boat", "bus", "bicycle", "ship", "taxi"}};
  static const std::vector<std::string> fillers = {"the", "a", "is", "and", "very", "my", "big", "red"};
  auto set = std::make_unique<HostSet>();
  std::mt19937 generator(seed);
  // The upper bound 8 of `word` is the last index of both nine-word lists and must follow their
  // length.
  std::uniform_int_distribution<size_t> length(4, 8), word(0, 8), filler(0, fillers.size() - 1);
  // At 0.4 a four-word sentence is all filler in about 2.6% of cases (0.4^4), so a few labels
  // cannot be told from the text.
  std::bernoulli_distribution use_filler(0.4);
  for (size_t i = 0; i < count; ++i) {
    const size_t label = i % 2;
    std::string sentence;
    for (size_t n = length(generator), w = 0; w < n; ++w) {
      // Capitals and a comma now and then: the pipeline lower-cases and splits punctuation.
      std::string next = use_filler(generator) ? fillers[filler(generator)] : words[label][word(generator)];
      if (w == 0) next[0] = static_cast<char>(next[0] - 'a' + 'A');
      sentence += (w ? (w % 3 == 0 ? ", " : " ") : "") + next;
    }
    set->texts.push_back(sentence);
    set->labels.push_back(static_cast<float>(label));
  }
  set->record.texts = &set->texts;
  set->record.rows = count;
  set->record.label_columns = 1;
  set->record.labels = &set->labels;
  return set;
}

std::unique_ptr<HostSet> word_piece_texts(size_t count, unsigned seed, const std::string& vocabulary, int length) {
  auto set = text_classes(count, seed);
  set->set("Tokenizer Type", "WordPiece");
  set->set("Tokenizer Path", vocabulary);
  set->set("Max Seq Length", std::to_string(length));
  return set;
}

std::string write_id_vocabulary(const std::string& one_per_line, const std::string& path) {
  std::ifstream in(one_per_line);
  if (!in) throw std::runtime_error("missing vocabulary fixture " + one_per_line);
  std::ofstream out(path);
  std::string token;
  for (int id = 0; std::getline(in, token); ++id) out << token << ' ' << id << '\n';
  return path;
}

SubjectSets subject_sets(size_t subjects, size_t train_rows, size_t held_out_rows, float ratio, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  std::vector<std::pair<float, float>> effects(subjects);
  // Scaling by sqrt(ratio) gives variance `ratio`: 4 means a standard deviation of 2. Drawn once,
  // outside make, so both sets share each subject's effects.
  for (auto& e : effects) e = {std::sqrt(ratio) * normal(generator), std::sqrt(ratio) * normal(generator)};
  const auto make = [&](size_t per_subject) {
    auto set = std::make_unique<HostSet>();
    const size_t rows = subjects * per_subject;
    for (size_t r = 0; r < rows; ++r) {
      const size_t s = r % subjects;
      const float x1 = normal(generator), x2 = normal(generator), w = normal(generator);
      set->tabular.insert(set->tabular.end(), {x1, x2, w, static_cast<float>(s)});
      set->labels.push_back(1.0f + 2.0f * x1 - 1.5f * x2 + effects[s].first + effects[s].second * w +
                            normal(generator));
    }
    set->record.rows = rows;
    set->record.columns = 4;
    set->record.label_columns = 1;
    set->record.tabular = &set->tabular;
    set->record.labels = &set->labels;
    return set;
  };
  SubjectSets sets;
  // Both calls draw from one generator: the held-out rows continue its sequence, and swapping the
  // calls would change both sets.
  sets.train = make(train_rows);
  sets.held_out = make(held_out_rows);
  return sets;
}

HostTrainer::HostTrainer() { EXPECT_EQ(VdGetTrainerHandle(&handle), 0); }
HostTrainer::~HostTrainer() { VdFreeTrainerHandle(handle); }

void HostTrainer::set(const std::string& key, const std::string& value) {
  // Noted before the engine answers, so even a refused value keeps prepare from putting in its
  // own.
  if (key == "Response Size") response_size_set_ = true;
  ASSERT_EQ(VdTrainerSetParam(handle, &key, &value), 0) << error();
}

std::string HostTrainer::get(const std::string& key) const {
  std::string value;
  VdTrainerGetParam(handle, &key, &value);
  return value;
}

int HostTrainer::prepare(HostSet& data) {
  // Goes round set(), leaving the flag false, so a later prepare with another set takes that set's
  // class count.
  if (!response_size_set_) {
    const std::string key = "Response Size", value = std::to_string(data.classes);
    VdTrainerSetParam(handle, &key, &value);
  }
  return VdPrepareModel(handle, data.handle, &rows);
}

std::string HostTrainer::error() const {
  std::string text;
  VdTrainerGetException(handle, &text);
  return text;
}

// The callback holds `this`: the log must stay in place while it is in use. The size is compared
// after the push, so from_call 3 with answer 1 gives 0, 0, 1, 1.
VdProgressCallback MessageLog::callback() {
  return [this](std::vector<std::string> message) {
    messages.push_back(std::move(message));
    return messages.size() >= from_call ? answer : 0;
  };
}

void expect_prepares_and_trains(HostTrainer& trainer, HostSet& train, HostSet& test) {
  trainer.set("Epochs", "1");
  ASSERT_EQ(trainer.prepare(train), 0) << trainer.error();
  const size_t rows = test.record.rows;
  // Read once the model is prepared, as it is a computed value. With width 8, 10 rows and 3
  // classes the float vectors hold 80 and 30 values, all NAN so that an unwritten one fails the
  // finite check.
  const size_t width = std::stoul(trainer.get("embed_size"));
  std::vector<long> targets(rows);
  std::vector<float> embeddings(rows * width, NAN), predictions(rows * train.classes, NAN);
  std::vector<unsigned char> unused;
  MessageLog log;
  ASSERT_EQ(VdTrain(trainer.handle, train.handle, nullptr, test.handle, &targets, &embeddings, &unused, &predictions,
                    log.callback()),
            0)
      << trainer.error();
  const auto finite = [](const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
  };
  EXPECT_TRUE(finite(embeddings));
  EXPECT_TRUE(finite(predictions));
}

void begin_console_capture() { ::testing::internal::CaptureStdout(); }

std::string end_console_capture() {
  // Ends the capture, which must happen before the next one begins, as gtest allows one at a time.
  auto text = ::testing::internal::GetCapturedStdout();
  if (::testing::Test::HasFailure()) std::cerr << text;
  return text;
}

}  // namespace vandel::testing
