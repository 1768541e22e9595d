/*
 * Calls the exported functions through their handles and checks three things together: the result
 * code, the text kept on the object, and the caller's own buffers. The first tests cover plain
 * use, null or empty arguments and empty callbacks, all within the test process. The middle part
 * is table driven: a row of kCases names an outer call and a nested one, run() builds a fresh
 * World, makes the nested call from the outer call's callback and collects whatever did not hold
 * as text. Each row runs in a child process, so its verdict travels back as an exit code and
 * stderr output. The last tests check how an options record is filled in and its paths rewritten.
 */
#include "Vandel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostData.h"
#include "TempDir.h"
#include "engine/Handles.h"

namespace {

// Reads the text through the exported getter instead of the object, so each use also checks that
// the getter gives 0. A failed read marks the test failed but does not stop it.
std::string data_error(VdDataHandle* handle) {
  std::string text;
  EXPECT_EQ(VdDataGetException(handle, &text), 0);
  return text;
}

// A new object reports the literal text "None", not an empty string, while it has no error.
// Creation is checked with ASSERT because the later lines use both handles.
TEST(Handles, CreateUseAndFree) {
  VdDataHandle* data = nullptr;
  VdTrainerHandle* trainer = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(trainer, nullptr);

  EXPECT_EQ(data_error(data), "None");
  std::string text;
  EXPECT_EQ(VdTrainerGetException(trainer, &text), 0);
  EXPECT_EQ(text, "None");

  // Keys and values cross the interface as pointers to std::string, so each needs a named object
  // that outlives the call; a literal cannot be passed directly.
  const std::string batch = "Batch Size";
  EXPECT_EQ(VdDataGetParam(data, &batch, &text), 0);
  EXPECT_EQ(text, "128");

  EXPECT_EQ(VdFreeDataHandle(data), 0);
  EXPECT_EQ(VdFreeTrainerHandle(trainer), 0);
}

// The text is that of the last failure, not of the last call: two successful writes and two reads
// leave it as it was. A host must therefore look at the result code first, since an old text does
// not mean that the latest call failed.
TEST(Handles, LastErrorSurvivesLaterSuccessfulCalls) {
  VdDataHandle* data = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  const std::string bad = "No Such Key", good = "Seed", value = "5";
  EXPECT_EQ(VdDataSetParam(data, &bad, &value), 1);
  EXPECT_EQ(data_error(data), "Data parameter No Such Key not found.");
  EXPECT_EQ(VdDataSetParam(data, &good, &value), 0);
  EXPECT_EQ(VdDataSetNum(data, 10, 60000), 0);
  EXPECT_EQ(data_error(data), "Data parameter No Such Key not found.");
  EXPECT_EQ(data_error(data), "Data parameter No Such Key not found.");  // reading does not clear
  VdFreeDataHandle(data);
}

TEST(Handles, TrainerExportsReachTheObject) {
  VdTrainerHandle* trainer = nullptr;
  ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
  // The refused key differs from the "Batch Size" used above in its lower-case s, and the text
  // quotes it exactly as it was passed.
  const std::string image_model = "Image Model", seven = "7", bad = "Batch size";
  EXPECT_EQ(VdTrainerSetParam(trainer, &image_model, &seven), 0);
  // The write of "7" gives 0 yet the field holds 4, so a result of 0 does not promise that the
  // number was stored as given.
  EXPECT_EQ(trainer->object->image_model, 4);
  EXPECT_EQ(VdTrainerSetParam(trainer, &bad, &seven), 1);
  // The marker shows whether the getter wrote at all. For this key it gives 0 and leaves the
  // string alone, so a caller cannot take 0 as proof that the output was filled.
  std::string text = "untouched";
  EXPECT_EQ(VdTrainerGetParam(trainer, &image_model, &text), 0);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(VdTrainerGetException(trainer, &text), 0);
  EXPECT_EQ(text, "Trainer parameter Batch size not found.");
  VdFreeTrainerHandle(trainer);
}

TEST(Handles, NullOrEmptyHandlesGiveOneAndNeverCrash) {
  std::string text = "untouched";
  const std::string key = "Seed", value = "1";
  EXPECT_EQ(VdGetDataHandle(nullptr), 1);
  EXPECT_EQ(VdGetTrainerHandle(nullptr), 1);
  EXPECT_EQ(VdDataGetException(nullptr, &text), 1);
  EXPECT_EQ(VdTrainerGetException(nullptr, &text), 1);
  EXPECT_EQ(VdDataSetParam(nullptr, &key, &value), 1);
  EXPECT_EQ(VdTrainerSetParam(nullptr, &key, &value), 1);
  EXPECT_EQ(VdDataGetParam(nullptr, &key, &text), 1);
  EXPECT_EQ(VdTrainerGetParam(nullptr, &key, &text), 1);
  EXPECT_EQ(VdDataSetNum(nullptr, 1, 1), 1);
  // Freeing null counts as success, unlike the other calls here that get null and give 1, so a
  // host may free a handle it never obtained.
  EXPECT_EQ(VdFreeDataHandle(nullptr), 0);
  EXPECT_EQ(VdFreeTrainerHandle(nullptr), 0);
  // One check covers the four getters above that were handed this string: a refused read must not
  // touch the caller's output.
  EXPECT_EQ(text, "untouched");

  // These records live on the stack and own no object, so they are not passed to the free
  // functions.
  VdDataHandle empty_data;  // a record whose object is gone
  VdTrainerHandle empty_trainer;
  EXPECT_EQ(VdDataSetParam(&empty_data, &key, &value), 1);
  EXPECT_EQ(VdDataGetException(&empty_data, &text), 1);
  EXPECT_EQ(VdTrainerSetParam(&empty_trainer, &key, &value), 1);
  EXPECT_EQ(VdTrainerGetParam(&empty_trainer, &key, &text), 1);
}

TEST(Handles, NullArgumentPointersAreRefusedWithAText) {
  VdDataHandle* data = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  const std::string key = "Seed";
  EXPECT_EQ(VdDataSetParam(data, &key, nullptr), 1);
  EXPECT_EQ(data_error(data), "Expected a value, got a null pointer.");
  // The key and the output are both null here, so only the result is checked and not which of the
  // two is reported.
  EXPECT_EQ(VdDataGetParam(data, nullptr, nullptr), 1);
  EXPECT_EQ(VdDataGetException(data, nullptr), 1);
  VdFreeDataHandle(data);
}

// The exported functions alone check the pointers they hand on: each refusal names the argument.
TEST(Handles, NullTrainerArgumentsAreRefusedByTheExportedFunctions) {
  VdDataHandle* data = nullptr;
  VdTrainerHandle* trainer = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
  // The trainer is never prepared, the sets are never built and the buffers stay empty. The
  // expected texts still name the null argument, so that check has to win over any complaint about
  // the state of the others.
  VdModelSummary rows;
  std::vector<long> targets;
  std::vector<float> floats;
  const VdProgressCallback progress = [](const std::vector<std::string>&) { return 0; };
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string error;
  };
  // The two cases that share a text, the first and the last, are not neighbours. Each case
  // therefore expects a text different from the one before it, and a text left over from the
  // previous refusal would fail the comparison.
  const Case cases[] = {
      {"prepare without data", [&] { return VdPrepareModel(trainer, nullptr, &rows); },
       "Expected a data handle, got a null one."},
      {"prepare without rows", [&] { return VdPrepareModel(trainer, data, nullptr); },
       "Expected a model summary table, got a null pointer."},
      {"train without a training set",
       [&] { return VdTrain(trainer, nullptr, nullptr, data, &targets, &floats, nullptr, &floats, progress); },
       "Expected a training data handle, got a null one."},
      {"train without a test set",
       [&] { return VdTrain(trainer, data, nullptr, nullptr, &targets, &floats, nullptr, &floats, progress); },
       "Expected a test data handle, got a null one."},
      {"predict without data", [&] { return VdPredict(trainer, nullptr, &floats, false, progress); },
       "Expected a data handle, got a null one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), 1);
    std::string text;
    EXPECT_EQ(VdTrainerGetException(trainer, &text), 0);
    EXPECT_EQ(text, c.error);
  }
  VdFreeDataHandle(data);
  VdFreeTrainerHandle(trainer);
}

// An empty callback is refused, naming it, where the call first reports (libtorch's std::function
// would say only "bad_function_call"); a build that never reports takes it.
TEST(Handles, AnEmptyCallbackIsRefusedNamingItWhenTheCallFirstReports) {
  const std::string refusal = "Expected a progress callback, got an empty one.";
  const VdProgressCallback empty;
  auto images = vandel::testing::image_classes(4, 2, 28, 1);
  images->set("Seed", "1");
  images->record.shuffle = true;
  // The exported function is called directly because the test has to pass its own empty callback;
  // the shuffle flag is set by hand on the record for the same reason.
  EXPECT_EQ(VdBuildLoader(images->handle, &images->record, empty), 1);
  EXPECT_EQ(images->error(), refusal);
  // The same set must build once it gets a working callback, which shows that the refusal left it
  // usable.
  ASSERT_EQ(images->build(2, true, 2), 0) << images->error();

  auto rows = vandel::testing::tabular_classes(16, 4, 2, 1);
  // Building this tabular set sends no message, so the empty callback is never needed and the
  // result is 0.
  EXPECT_EQ(VdBuildLoader(rows->handle, &rows->record, empty), 0) << rows->error();
  ASSERT_EQ(rows->build(2, true, 4), 0);
  vandel::testing::HostTrainer trainer;
  trainer.set("Do Image Model", "false");
  trainer.set("Input Size", "4");
  trainer.set("Epochs", "1");
  vandel::testing::begin_console_capture();
  ASSERT_EQ(trainer.prepare(*rows), 0) << trainer.error();
  // Room for 16 rows: 16 targets, 16 * 16 = 256 embedding values and 16 * 2 = 32 predictions, one
  // for each row and class.
  std::vector<long> targets(16);
  std::vector<float> embeddings(16 * 16), predictions(16 * 2);
  // The set serves as both training and test set, and there is no validation set. The text checked
  // below shows that the callback was the reason for the refusal, not the null arguments.
  EXPECT_EQ(
      VdTrain(trainer.handle, rows->handle, nullptr, rows->handle, &targets, &embeddings, nullptr, &predictions, empty),
      1);
  vandel::testing::end_console_capture();
  EXPECT_EQ(trainer.error(), refusal);
  std::vector<float> out(16 * 2);
  EXPECT_EQ(VdPredict(trainer.handle, rows->handle, &out, false, empty), 1);
  EXPECT_EQ(trainer.error(), refusal);
  // Both refusals above must leave the trainer usable: the same call with a real callback goes
  // through.
  EXPECT_EQ(VdPredict(trainer.handle, rows->handle, &out, false, [](std::vector<std::string>) { return 0; }), 0)
      << trainer.error();
}

TEST(Handles, ManyHandlesCreateAndFreeCleanly) {
  // Under the sanitizer build this shows that freeing releases the record and its object.
  for (int i = 0; i < 200; ++i) {
    VdDataHandle* data = nullptr;
    VdTrainerHandle* trainer = nullptr;
    ASSERT_EQ(VdGetDataHandle(&data), 0);
    ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
    // Writing a different seed in every round proves that each new handle has a live object behind
    // it, not just a record.
    const std::string key = "Seed", value = std::to_string(i);
    ASSERT_EQ(VdDataSetParam(data, &key, &value), 0);
    ASSERT_EQ(VdTrainerSetParam(trainer, &key, &value), 0);
    ASSERT_EQ(VdFreeDataHandle(data), 0);
    ASSERT_EQ(VdFreeTrainerHandle(trainer), 0);
  }
}

// Calls made from inside a host's callback. A running call (VdBuildLoader, VdTrain, VdPredict)
// calls the host back; the host may call the engine again on the running call's own objects. Each
// case runs in a child process of its own, so that a crash fails the case and not the suite: the
// child runs the outer call, makes the nested call from the outer call's first message, and exits
// with 0 when every check holds (the nested call's result and text, the outer call's own result and
// outputs, and the objects working afterwards), else with 1 after writing what failed to stderr.
namespace reentry {

using vandel::testing::HostSet;
using vandel::testing::HostTrainer;

enum class Outer { BuildLoader, Train, Predict };
// The order matters: case_name uses the enumerator's integer as an index into its suffix table, so
// Data is 0, Valid is 1 and Test is 2.
enum class Set { Data, Valid, Test };  // the outer call's data set (the training set of VdTrain), ...
enum class Trainer { Outer, Spare };   // the outer call's trainer, or a second trainer on the same sets

// The name goes word for word into the expected refusal text, and without its first two letters
// into the test name.
const char* outer_name(Outer outer) {
  return outer == Outer::BuildLoader ? "VdBuildLoader" : outer == Outer::Train ? "VdTrain" : "VdPredict";
}

// The objects of one case: tabular sets of 3 classes and two MLPs for VdTrain and VdPredict, an
// image set of 2 classes (whose build reports at its first image) and a LeNet for VdBuildLoader.
struct World {
  // Setup failures are added to the problem text and do not stop the constructor; run() looks at
  // that text before it goes on. The validation and test sets are tabular even when the outer call
  // builds images.
  explicit World(Outer kind) : outer(kind) {
    const bool images = kind == Outer::BuildLoader;
    data = images ? vandel::testing::image_classes(8, 2, 28, 3) : vandel::testing::tabular_classes(64, 6, 3, 3);
    valid = vandel::testing::tabular_classes(32, 6, 3, 4);
    test = vandel::testing::tabular_classes(32, 6, 3, 5);
    expect(data->build(images ? 2 : 3, true, 16) == 0, "the data set builds: " + data->error());
    expect(valid->build(3, false, 16) == 0, "the validation set builds");
    expect(test->build(3, false, 16) == 0, "the test set builds");
    // Both trainers get the same settings and are prepared on the same set, so the spare one can
    // take the outer trainer's place in a nested call.
    for (auto* trainer : {&outer_trainer, &spare}) {
      if (!images) {
        trainer->set("Do Image Model", "false");
        // Has to equal the 6 columns of the tabular sets. The layer size of 8 below is also the
        // embedding width that run_outer allows for each row.
        trainer->set("Input Size", "6");
        trainer->set("Layer Sizes", "8");
      }
      trainer->set("Epochs", "1");
      expect(trainer->prepare(*data) == 0, "a trainer prepares: " + trainer->error());
    }
    width = images ? 2 : 3;
  }

  // Collects failures as text in place of gtest checks, because the child reports only through its
  // stderr and exit code. An empty string at the end means that everything held.
  void expect(bool holds, const std::string& what) {
    if (!holds) problems += what + "\n";
  }

  // The pointer is borrowed; the World keeps ownership and must outlive it.
  HostSet* set(Set which) { return which == Set::Data ? data.get() : which == Set::Valid ? valid.get() : test.get(); }
  HostTrainer& trainer(Trainer which) { return which == Trainer::Outer ? outer_trainer : spare; }

  // `count` outputs, each NaN until written.
  static std::vector<float> unwritten(size_t count) {
    // NaN serves as the mark because all_finite rejects it, so an output that was skipped shows
    // up, whereas a zero would pass for a real prediction.
    return std::vector<float>(count, std::numeric_limits<float>::quiet_NaN());
  }
  static bool all_finite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
  }

  // VdPredict of `on` over `over`, every output written and finite.
  bool predicts(HostTrainer& on, HostSet& over) {
    auto out = unwritten(over.record.rows * width);
    return VdPredict(on.handle, over.handle, &out, false, [](std::vector<std::string>) { return 0; }) == 0 &&
           all_finite(out);
  }

  // The outer call with `progress`; its outputs are checked here.
  int run_outer(const VdProgressCallback& progress) {
    // A build has no output buffers, so its result code is all there is to check.
    if (outer == Outer::BuildLoader) return VdBuildLoader(data->handle, &data->record, progress);
    if (outer == Outer::Predict) {
      auto out = unwritten(data->record.rows * width);
      const int result = VdPredict(outer_trainer.handle, data->handle, &out, false, progress);
      // Outputs are judged only when the call succeeded; after a failure they may rightly still be
      // NaN, and the caller checks the result code itself.
      expect(result != 0 || all_finite(out), "VdPredict wrote every output");
      return result;
    }
    // The buffers follow the test set, not the training set: with 32 rows that makes 32 targets,
    // 32 * 8 = 256 embedding values and 32 * 3 = 96 predictions. Targets are integers and have no
    // NaN, so -1 marks those not yet written.
    std::vector<long> targets(test->record.rows, -1);
    auto embeddings = unwritten(test->record.rows * 8), predictions = unwritten(test->record.rows * 3);
    std::vector<unsigned char> unused;
    const int result = VdTrain(outer_trainer.handle, data->handle, valid->handle, test->handle, &targets, &embeddings,
                               &unused, &predictions, progress);
    expect(result != 0 || (all_finite(embeddings) && all_finite(predictions)), "VdTrain wrote every output");
    // The result is part of the loop condition, so a failed training compares no targets.
    // Comparing row by row also proves that targets come back in the order of the test set,
    // although the training set was built with different settings.
    for (size_t r = 0; result == 0 && r < targets.size(); ++r)
      expect(targets[r] == static_cast<long>(test->labels[r]), "VdTrain wrote target " + std::to_string(r));
    return result;
  }

  Outer outer;
  // Members are destroyed in reverse order, so the trainers below go before the sets they were
  // prepared on.
  std::unique_ptr<HostSet> data, valid, test;
  HostTrainer outer_trainer, spare;
  // Outputs for each row: 2 for the image set, 3 for the tabular ones. Prediction buffers are
  // sized with it.
  size_t width = 0;
  vandel::testing::TempDir files;
  std::string problems;
};

// Unlike data_error this makes no gtest check, as it runs in the child. A failed read gives
// whatever the string holds, which is empty at the start, and that differs from both "None" and a
// refusal.
std::string text_of(VdDataHandle* handle) {
  std::string text;
  VdDataGetException(handle, &text);
  return text;
}

std::string text_of(VdTrainerHandle* handle) {
  std::string text;
  VdTrainerGetException(handle, &text);
  return text;
}

// An exported call as the callback makes it, on the world's objects: its name, whether its first
// argument is the data set (else the trainer), and the call. A call that frees a handle clears it
// in the world, whose objects then no longer free it.
struct Call {
  const char* name;
  bool on_data;
  std::function<int(World&, HostSet&, HostTrainer&)> make;
};

// The table is built on first use and lives until the program ends, so the references that
// call_named hands out stay valid.
const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"VdDataGetException", true,
       [](World&, HostSet& d, HostTrainer&) {
         std::string text;
         return VdDataGetException(d.handle, &text);
       }},
      {"VdDataGetParam", true,
       [](World&, HostSet& d, HostTrainer&) {
         const std::string key = "Batch Size";
         std::string value;
         return VdDataGetParam(d.handle, &key, &value);
       }},
      {"VdDataSetParam", true,
       [](World&, HostSet& d, HostTrainer&) {
         const std::string key = "Seed", value = "3";
         return VdDataSetParam(d.handle, &key, &value);
       }},
      {"VdDataSetNum", true, [](World&, HostSet& d, HostTrainer&) { return VdDataSetNum(d.handle, 5, 10); }},
      {"VdGetDataFromFiles", true,
       [](World& w, HostSet& d, HostTrainer&) {
         // Every row that uses this call expects a refusal, so what the folder holds plays no part
         // in the outcome.
         const std::string folder = w.files.file("tree");
         VdDataSamples samples;
         return VdGetDataFromFiles(d.handle, &folder, &samples);
       }},
      {"VdBuildLoader", true,
       [](World&, HostSet& d, HostTrainer&) {
         return VdBuildLoader(d.handle, &d.record, [](std::vector<std::string>) { return 0; });
       }},
      {"VdFreeDataHandle", true,
       [](World&, HostSet& d, HostTrainer&) {
         const int result = VdFreeDataHandle(d.handle);
         // Clearing the handle does two jobs: it keeps the World from freeing it again, and it
         // tells run() to leave this object out of the later checks.
         d.handle = nullptr;
         return result;
       }},
      {"VdTrainerGetException", false,
       [](World&, HostSet&, HostTrainer& t) {
         std::string text;
         return VdTrainerGetException(t.handle, &text);
       }},
      {"VdTrainerGetParam", false,
       [](World&, HostSet&, HostTrainer& t) {
         const std::string key = "embed_size";
         std::string value;
         return VdTrainerGetParam(t.handle, &key, &value);
       }},
      {"VdTrainerSetParam", false,
       [](World&, HostSet&, HostTrainer& t) {
         const std::string key = "Epochs", value = "2";
         return VdTrainerSetParam(t.handle, &key, &value);
       }},
      {"VdPrepareModel", false,
       [](World&, HostSet& d, HostTrainer& t) {
         VdModelSummary rows;
         return VdPrepareModel(t.handle, d.handle, &rows);
       }},
      {"VdTrain", false,
       [](World& w, HostSet& d, HostTrainer& t) {
         std::vector<long> targets(d.record.rows);
         std::vector<float> embeddings(d.record.rows * 8), predictions(d.record.rows * w.width);
         // One set is given as both training and test set. If the trainer is free but the set is
         // in use, the refusal names the training data.
         return VdTrain(t.handle, d.handle, nullptr, d.handle, &targets, &embeddings, nullptr, &predictions,
                        [](std::vector<std::string>) { return 0; });
       }},
      {"VdPredict", false,
       [](World& w, HostSet& d, HostTrainer& t) {
         std::vector<float> out(d.record.rows * w.width);
         return VdPredict(t.handle, d.handle, &out, false, [](std::vector<std::string>) { return 0; });
       }},
      {"VdPredict1", false,
       [](World&, HostSet&, HostTrainer& t) {
         // Matches the tabular trainers: 6 input values and 3 class outputs.
         std::vector<float> in(6, 0.5f), out(3);
         return VdPredict1(t.handle, &in, 6, &out);
       }},
      {"VdSaveModel", false,
       [](World& w, HostSet&, HostTrainer& t) {
         const std::string folder = w.files.path().string(), prefix = "nested";
         return VdSaveModel(t.handle, &folder, &prefix);
       }},
      {"VdLoadModel", false,
       [](World& w, HostSet&, HostTrainer& t) {
         // Each case has a fresh World and makes a single nested call, so nothing was saved under
         // this prefix. The rows expect the refusal for the trainer in use, not a complaint about
         // files.
         const std::string folder = w.files.path().string(), prefix = "nested";
         return VdLoadModel(t.handle, &folder, &prefix);
       }},
      {"VdFreeTrainerHandle", false,
       [](World&, HostSet&, HostTrainer& t) {
         const int result = VdFreeTrainerHandle(t.handle);
         t.handle = nullptr;
         return result;
       }},
  };
  return all;
}

// A misspelt name in the table throws instead of being skipped, so that row fails.
const Call& call_named(const std::string& name) {
  for (const auto& c : calls())
    if (name == c.name) return c;
  throw std::invalid_argument("no exported call " + name);
}

// The set and trainer fields choose what the nested call is handed, not what the outer call uses.
// A call that takes only one of them ignores the other.
struct Case {
  Outer outer;
  const char* call;
  Set set;
  Trainer trainer;
  const char* refused;  // the argument the refusal names; nullptr: the call goes ahead with result 0
};

// What the nested call of `c` did and what the objects do afterwards; empty when all holds.
std::string run(const Case& c) {
  World w(c.outer);
  if (!w.problems.empty()) return w.problems;
  const Call& call = call_named(c.call);
  // These refer to the host wrappers, not to the handles, so they remain valid after a nested call
  // has freed the handle inside.
  HostSet& set = *w.set(c.set);
  HostTrainer& trainer = w.trainer(c.trainer);
  // Where a refusal lands: the object of the nested call's first argument.
  const auto text = [&] { return call.on_data ? text_of(set.handle) : text_of(trainer.handle); };
  // For a nested VdPredict on the trainer of a running VdTrain this gives "VdPredict refused: the
  // trainer is in use by VdTrain; call it again after that returns." The comparison is exact, so a
  // change of wording in the engine must be made here too.
  const std::string refusal = c.refused ? std::string(c.call) + " refused: the " + c.refused + " is in use by " +
                                              outer_name(c.outer) + "; call it again after that returns."
                                        : "";
  // The value -1 means the nested call has not been made. If the outer call never reports, it
  // stays -1 and the check after the call fails, so a case cannot pass without having nested
  // anything.
  int nested = -1;
  std::string nested_text;
  const int outer = w.run_outer([&](std::vector<std::string>) {
    // Only the first message makes the nested call; later ones just return 0. The nested call
    // brings its own callback from the table, so this one is not entered again through it.
    if (nested == -1) {
      nested = call.make(w, set, trainer);
      // The text is read while the outer call is still running, to show that the host can learn
      // the reason at once. It is read only for refusals, because a call that goes ahead may have
      // freed the handle.
      if (c.refused) nested_text = text();
    }
    return 0;
  });
  w.expect(nested == (c.refused ? 1 : 0), "the nested call gave " + std::to_string(nested));
  w.expect(nested_text == refusal, "the nested call's text: " + nested_text);
  // This must hold even when the nested call freed one of the outer call's objects: the running
  // call still finishes, and run_outer has by then checked its outputs.
  w.expect(outer == 0, std::string("the outer call gave ") + std::to_string(outer));

  // The outer call's objects keep their own texts: the refusal where it landed, "None" elsewhere.
  const auto alive = [](const auto* host) { return host->handle != nullptr; };
  for (auto* each : {w.data.get(), w.valid.get(), w.test.get()})
    if (alive(each)) {
      const bool landed = c.refused && call.on_data && each == &set;
      w.expect(text_of(each->handle) == (landed ? refusal : "None"), "a data set's text: " + text_of(each->handle));
    }
  for (auto* each : {&w.outer_trainer, &w.spare})
    if (alive(each)) {
      // The text belongs to the object of the first argument, not to the one that is named. When
      // the spare trainer's VdTrain is refused over the training data, the spare trainer carries
      // the text and the data set still says "None".
      const bool landed = c.refused && !call.on_data && each == &trainer;
      w.expect(text_of(each->handle) == (landed ? refusal : "None"), "a trainer's text: " + text_of(each->handle));
    }

  // Afterwards every object that is left takes changes again: the sets build, the trainers predict.
  for (auto* each : {w.data.get(), w.valid.get(), w.test.get()})
    if (alive(each))
      w.expect(VdBuildLoader(each->handle, &each->record, [](std::vector<std::string>) { return 0; }) == 0,
               "a data set builds afterwards: " + each->error());
  // Predicts on the outer call's set, or on the test set if that one was freed. In a VdBuildLoader
  // case there is no such fallback, since the trainers were prepared on images and the test set is
  // tabular; the prediction is then left out.
  HostSet* predicted = alive(w.data.get())                                    ? w.data.get()
                       : c.outer != Outer::BuildLoader && alive(w.test.get()) ? w.test.get()
                                                                              : nullptr;
  for (auto* each : {&w.outer_trainer, &w.spare})
    if (alive(each) && predicted)
      w.expect(w.predicts(*each, *predicted), "a trainer predicts afterwards: " + each->error());
  // The repeat needs all the outer call's objects, so cases that freed one of them leave it out.
  if (alive(&w.outer_trainer) && alive(w.data.get()) && alive(w.valid.get()) && alive(w.test.get()))
    w.expect(w.run_outer([](std::vector<std::string>) { return 0; }) == 0, "the outer call runs again");
  return w.problems;
}

// The rows follow one pattern. Reading a parameter or text, saving and freeing go ahead during a
// running call; changing an object in use is refused. A spare trainer may prepare or predict on a
// set in use but may not train on it. When trainer and set are both in use, the refusal names the
// trainer.
const Case kCases[] = {
    // From inside VdTrain: the trainer and all three sets are in use.
    {Outer::Train, "VdDataGetException", Set::Data, Trainer::Outer, nullptr},
    {Outer::Train, "VdDataGetParam", Set::Data, Trainer::Outer, nullptr},
    {Outer::Train, "VdDataSetParam", Set::Data, Trainer::Outer, "data set"},
    {Outer::Train, "VdDataSetNum", Set::Data, Trainer::Outer, "data set"},
    {Outer::Train, "VdGetDataFromFiles", Set::Data, Trainer::Outer, "data set"},
    {Outer::Train, "VdBuildLoader", Set::Data, Trainer::Outer, "data set"},
    {Outer::Train, "VdBuildLoader", Set::Valid, Trainer::Outer, "data set"},
    {Outer::Train, "VdBuildLoader", Set::Test, Trainer::Outer, "data set"},
    {Outer::Train, "VdFreeDataHandle", Set::Data, Trainer::Outer, nullptr},
    {Outer::Train, "VdFreeDataHandle", Set::Valid, Trainer::Outer, nullptr},
    {Outer::Train, "VdFreeDataHandle", Set::Test, Trainer::Outer, nullptr},
    {Outer::Train, "VdTrainerGetException", Set::Data, Trainer::Outer, nullptr},
    {Outer::Train, "VdTrainerGetParam", Set::Data, Trainer::Outer, nullptr},
    {Outer::Train, "VdTrainerSetParam", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Train, "VdPrepareModel", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Train, "VdPrepareModel", Set::Data, Trainer::Spare, nullptr},
    {Outer::Train, "VdTrain", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Train, "VdTrain", Set::Data, Trainer::Spare, "training data"},
    {Outer::Train, "VdPredict", Set::Test, Trainer::Outer, "trainer"},
    {Outer::Train, "VdPredict", Set::Data, Trainer::Spare, nullptr},
    {Outer::Train, "VdPredict1", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Train, "VdSaveModel", Set::Data, Trainer::Outer, nullptr},
    {Outer::Train, "VdLoadModel", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Train, "VdFreeTrainerHandle", Set::Data, Trainer::Outer, nullptr},
    // From inside VdPredict: the trainer is in use, its set is read.
    {Outer::Predict, "VdDataGetException", Set::Data, Trainer::Outer, nullptr},
    {Outer::Predict, "VdDataGetParam", Set::Data, Trainer::Outer, nullptr},
    {Outer::Predict, "VdDataSetParam", Set::Data, Trainer::Outer, "data set"},
    {Outer::Predict, "VdDataSetNum", Set::Data, Trainer::Outer, "data set"},
    {Outer::Predict, "VdGetDataFromFiles", Set::Data, Trainer::Outer, "data set"},
    {Outer::Predict, "VdBuildLoader", Set::Data, Trainer::Outer, "data set"},
    {Outer::Predict, "VdFreeDataHandle", Set::Data, Trainer::Outer, nullptr},
    {Outer::Predict, "VdTrainerGetException", Set::Data, Trainer::Outer, nullptr},
    {Outer::Predict, "VdTrainerGetParam", Set::Data, Trainer::Outer, nullptr},
    {Outer::Predict, "VdTrainerSetParam", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Predict, "VdPrepareModel", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Predict, "VdPrepareModel", Set::Data, Trainer::Spare, nullptr},
    {Outer::Predict, "VdTrain", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Predict, "VdTrain", Set::Data, Trainer::Spare, "training data"},
    {Outer::Predict, "VdPredict", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Predict, "VdPredict", Set::Data, Trainer::Spare, nullptr},
    {Outer::Predict, "VdPredict1", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Predict, "VdSaveModel", Set::Data, Trainer::Outer, nullptr},
    {Outer::Predict, "VdLoadModel", Set::Data, Trainer::Outer, "trainer"},
    {Outer::Predict, "VdFreeTrainerHandle", Set::Data, Trainer::Outer, nullptr},
    // From inside VdBuildLoader: the set is in use; a trainer may read its earlier dataset.
    {Outer::BuildLoader, "VdDataGetException", Set::Data, Trainer::Spare, nullptr},
    {Outer::BuildLoader, "VdDataGetParam", Set::Data, Trainer::Spare, nullptr},
    {Outer::BuildLoader, "VdDataSetParam", Set::Data, Trainer::Spare, "data set"},
    {Outer::BuildLoader, "VdDataSetNum", Set::Data, Trainer::Spare, "data set"},
    {Outer::BuildLoader, "VdGetDataFromFiles", Set::Data, Trainer::Spare, "data set"},
    {Outer::BuildLoader, "VdBuildLoader", Set::Data, Trainer::Spare, "data set"},
    {Outer::BuildLoader, "VdFreeDataHandle", Set::Data, Trainer::Spare, nullptr},
    {Outer::BuildLoader, "VdPrepareModel", Set::Data, Trainer::Spare, nullptr},
    {Outer::BuildLoader, "VdTrain", Set::Data, Trainer::Spare, "training data"},
    {Outer::BuildLoader, "VdPredict", Set::Data, Trainer::Spare, nullptr},
};

// gtest finds this overload by the argument's type and uses it to show the parameter; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.call << " from inside " << outer_name(c.outer); }

class NestedCall : public ::testing::TestWithParam<Case> {};

TEST_P(NestedCall, IsRefusedOrGoesAheadAndTheRunningCallEndsWithItsOwnResult) {
  // In this style the child starts the test program afresh and runs only this test, instead of
  // going on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The World is created and destroyed inside run(), so all of it happens in the child. _Exit
  // skips the normal shutdown and need not flush streams, hence the explicit flush before it. The
  // last matcher accepts any stderr output; only the exit code decides.
  EXPECT_EXIT(
      {
        const auto problems = run(GetParam());
        std::fputs(problems.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// Builds names such as Train_BuildLoaderValidation or Predict_TrainOfAnotherTrainer. They must be
// unique within the suite and may hold only letters, digits and underscores. The trainer suffix is
// dropped for VdBuildLoader, whose rows all use the spare trainer, so it would tell nothing apart.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  const char* sets[] = {"", "Validation", "Test"};
  std::string name = std::string(outer_name(c.outer)).substr(2) + "_" + std::string(c.call).substr(2) +
                     sets[static_cast<int>(c.set)] +
                     (c.trainer == Trainer::Spare && c.outer != Outer::BuildLoader ? "OfAnotherTrainer" : "");
  return name;
}

INSTANTIATE_TEST_SUITE_P(FromInsideACallback, NestedCall, ::testing::ValuesIn(kCases), case_name);

}  // namespace reentry

class UpdateOptionsTest : public vandel::testing::TempDirTest {};

TEST_F(UpdateOptionsTest, CreatesTheSaveFolderAndMakesPathsCanonical) {
  const auto checkpoint = dir() / "model_optim.pt";
  // The file must exist before the call, because a canonical path can be formed only for something
  // that exists. The save folder is left out on purpose, two levels deep, for the call to create.
  vandel::testing::write_file(checkpoint, "x");
  VdOptions options;
  // The extra "." makes the path differ from its canonical form, so a call that left the string
  // alone would fail the comparison.
  options.save_dir = (dir() / "." / "saves" / "run1").string();
  options.checkpoint = (dir() / "." / "model_optim.pt").string();
  ASSERT_EQ(VdUpdateOptions(&options), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "saves" / "run1"));
  EXPECT_EQ(options.save_dir, std::filesystem::canonical(dir() / "saves" / "run1").string());
  EXPECT_EQ(options.checkpoint, std::filesystem::canonical(checkpoint).string());
  // The expected device follows from what libtorch reports on the machine, so the test holds with
  // or without a GPU.
  EXPECT_EQ(options.cuda_available, torch::cuda::is_available());
  EXPECT_EQ(options.device, options.cuda_available ? "cuda:0" : "cpu");
}

// An empty checkpoint means that none was given: it must neither fail the call nor be turned into
// a path such as the current folder.
TEST_F(UpdateOptionsTest, EmptyCheckpointStaysEmpty) {
  VdOptions options;
  options.save_dir = dir().string();
  ASSERT_EQ(VdUpdateOptions(&options), 0);
  EXPECT_TRUE(options.checkpoint.empty());
  EXPECT_EQ(VdUpdateOptions(nullptr), 1);
}

}  // namespace
