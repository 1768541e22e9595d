#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Deadline.h"
#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "VdLog.h"
#include "ZipEdit.h"
#include "engine/Handles.h"
#include "models/MLP.h"
#include "optim/SGD_AGC.h"

namespace vandel {
namespace {

using testing::HostSet;
using testing::HostTrainer;
namespace fs = std::filesystem;

using Settings = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

VdTrainer& trainer_of(HostTrainer& host) { return *host.handle->object; }

const fs::path kFixtures = fs::path(VANDEL_FIXTURES_DIR) / "checkpoints";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry of a folder (links as links) with the bytes of the regular files.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder))
    entries[entry.path().filename().string()] = entry.is_regular_file() ? read_bytes(entry.path()) : "<not a file>";
  return entries;
}

// The names of the entries that differ between two folders' contents, for a short failure text.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string names;
  for (const auto& [name, bytes] : a)
    if (!b.count(name) || b.at(name) != bytes) names += name + " ";
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) names += name + " ";
  return names;
}

// The engine's log records, "<level> <message>" a line, while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(text_)) {
    sink_->set_pattern("%l %v");
    spdlog::drop(log::kLoggerName);
    spdlog::register_logger(std::make_shared<spdlog::logger>(log::kLoggerName, sink_));
  }
  ~LogCapture() { spdlog::drop(log::kLoggerName); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

class Checkpoint : public testing::TempDirTest {
 protected:
  void SetUp() override { testing::begin_console_capture(); }
  void TearDown() override { testing::end_console_capture(); }

  // A tabular MLP trainer, not yet assembled; `settings` come last.
  static std::unique_ptr<HostTrainer> unprepared_mlp(const std::string& load_path, const Settings& settings) {
    auto trainer = std::make_unique<HostTrainer>();
    trainer->set("Do Image Model", "false");
    trainer->set("Input Size", "6");
    trainer->set("Layer Sizes", "10 8");
    trainer->set("Model Load Path", load_path);
    for (const auto& [key, value] : settings) trainer->set(key, value);
    return trainer;
  }

  // A tabular MLP trainer over `data`, assembled; `settings` come last.
  std::unique_ptr<HostTrainer> mlp(HostSet& data, const std::string& load_path = "", const Settings& settings = {}) {
    auto trainer = unprepared_mlp(load_path, settings);
    EXPECT_EQ(trainer->prepare(data), 0) << trainer->error();
    return trainer;
  }

  std::vector<float> predict(HostTrainer& trainer, HostSet& data) {
    std::vector<float> out(data.record.rows * 3, -1.0f);
    EXPECT_EQ(VdPredict(trainer.handle, data.handle, &out, false, [](std::vector<std::string>) { return 0; }), 0)
        << trainer.error();
    return out;
  }

  // Moves every trained tensor away from its value.
  static void perturb(VdTrainer& trainer) {
    torch::NoGradGuard no_grad;
    for (auto& parameter : trainer.train_params) parameter.add_(1.0);
  }

  std::string dir_text() const { return dir().string(); }
};

TEST_F(Checkpoint, SaveWritesTheFilesOfThePartsPresent) {
  auto data = testing::image_classes(6, 2, 28, 1);
  ASSERT_EQ(data->build(2, false), 0);
  HostTrainer trainer;
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  const std::string prefix = "run1";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trainer.handle, &where, &prefix), 0) << trainer.error();
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(dir())) written.insert(entry.path().filename().string());
  EXPECT_EQ(written, (std::set<std::string>{"run1_optim.pt", "run1_inet.pt", "run1_linp.pt"}));
}

TEST_F(Checkpoint, ScriptBodyWithATabularModelWritesNoFileForThePoolingHead) {
  const auto body = file("body.pt");
  testing::save_script_module(body, "Body", {{"weight", torch::randn({4, 3})}},
                              "def forward(self, x):\n"
                              "  return torch.einsum('oc,bchw->bohw', self.weight, x)\n");
  auto data = testing::image_classes(6, 2, 28, 1);
  ASSERT_EQ(data->build(2, false), 0);
  HostTrainer trainer;
  trainer.set("Image Model", "4");
  trainer.set("Pretrained Path", body);
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  fs::create_directory(dir() / "set");
  const std::string prefix = "run1";
  const auto where = (dir() / "set").string();
  ASSERT_EQ(VdSaveModel(trainer.handle, &where, &prefix), 0) << trainer.error();
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(dir() / "set")) written.insert(entry.path().filename().string());
  EXPECT_EQ(written, (std::set<std::string>{"run1_optim.pt", "run1_jnet.pt", "run1_tnet.pt", "run1_linp.pt"}));

  // The reloaded body's values reach the body the optimizer holds.
  auto& t = trainer_of(trainer);
  const auto held = t.train_params.front();
  const auto stored = held.clone();
  {
    torch::NoGradGuard no_grad;
    held.add_(1.0);
  }
  ASSERT_EQ(VdLoadModel(trainer.handle, &where, &prefix), 0) << trainer.error();
  EXPECT_TRUE(torch::equal(t.train_params.front(), stored));
  EXPECT_TRUE(torch::equal(t.script_net->attr("weight").toTensor(), stored));
}

TEST_F(Checkpoint, SavePerturbLoadRestoresOutputsAndOptimizerState) {
  auto data = testing::tabular_classes(40, 6, 3, 2);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  auto& t = trainer_of(*trainer);
  // One optimizer step gives Adam state worth saving.
  t.optimizer->zero_grad();
  for (auto& p : t.train_params) p.mutable_grad() = torch::ones_like(p);
  t.optimizer->step();
  const auto before = predict(*trainer, *data);
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0) << trainer->error();

  perturb(t);
  EXPECT_NE(predict(*trainer, *data), before);
  ASSERT_EQ(VdLoadModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  EXPECT_EQ(predict(*trainer, *data), before);

  // The optimizer state came back too: the same step from the same state gives the same values.
  auto second = mlp(*data);
  ASSERT_EQ(VdLoadModel(second->handle, &where, &prefix), 0) << second->error();
  for (auto* one : {&t, &trainer_of(*second)}) {
    for (auto& p : one->train_params) p.mutable_grad() = torch::ones_like(p);
    one->optimizer->step();
  }
  for (size_t i = 0; i < t.train_params.size(); ++i)
    EXPECT_TRUE(torch::equal(t.train_params[i], trainer_of(*second).train_params[i])) << i;
}

// The image body of EfficientNet-B0, which assembly keeps in channels-last memory format.
std::unique_ptr<HostTrainer> efficientnet(HostSet& data) {
  auto trainer = std::make_unique<HostTrainer>();
  trainer->set("Image Model", "2");
  trainer->set("Response Size", "2");
  EXPECT_EQ(trainer->prepare(data), 0) << trainer->error();
  return trainer;
}

torch::nn::Module& body_of(HostTrainer& trainer) { return *trainer_of(trainer).image_net.ptr(); }

bool stem_is_channels_last(HostTrainer& trainer) {
  const auto stem = body_of(trainer).named_parameters()["conv_stem.weight"];
  return stem.is_contiguous(torch::MemoryFormat::ChannelsLast) && !stem.is_contiguous();
}

void make_contiguous(HostTrainer& trainer) {
  torch::NoGradGuard no_grad;
  for (auto& p : body_of(trainer).parameters()) p.set_data(p.contiguous());
}

using StoredTensors = std::map<std::string, at::Tensor>;

// Every parameter and buffer of a module file by its dotted name.
StoredTensors stored_in(const std::string& path) {
  const auto module = torch::jit::load(path);
  StoredTensors stored;
  for (const auto& item : module.named_parameters()) stored.emplace(item.name, item.value);
  for (const auto& item : module.named_buffers()) stored.emplace(item.name, item.value);
  return stored;
}

// The memory format is no part of a checkpoint's content: a body kept channels-last writes the
// keys, shapes and values its contiguous twin writes, and either file loads into either layout,
// which keeps its own, with the same outputs. Adam's moments follow their parameters' layout and
// load across layouts as well.
TEST_F(Checkpoint, AChannelsLastBodyWritesAndReadsWhatItsContiguousTwinDoes) {
  auto data = testing::image_classes(6, 2, 28, 5);
  ASSERT_EQ(data->build(2, false), 0);
  auto trained = efficientnet(*data);
  ASSERT_TRUE(stem_is_channels_last(*trained));
  auto& t = trainer_of(*trained);
  t.optimizer->zero_grad();
  for (auto& p : t.train_params) p.mutable_grad() = torch::ones_like(p);
  t.optimizer->step();
  const auto expected = predict(*trained, *data);
  const auto where = dir_text();
  const std::string channels_last_prefix = "cl";
  const std::string contiguous_prefix = "plain";
  ASSERT_EQ(VdSaveModel(trained->handle, &where, &channels_last_prefix), 0) << trained->error();
  make_contiguous(*trained);
  ASSERT_EQ(VdSaveModel(trained->handle, &where, &contiguous_prefix), 0) << trained->error();

  const auto written = stored_in(file("cl_inet.pt"));
  const auto twin = stored_in(file("plain_inet.pt"));
  ASSERT_EQ(written.size(), twin.size());
  ASSERT_EQ(written.size(), 212u + 147u);
  for (const auto& [name, value] : twin) {
    const auto found = written.find(name);
    ASSERT_NE(found, written.end()) << name;
    EXPECT_EQ(found->second.sizes(), value.sizes()) << name;
    EXPECT_TRUE(torch::equal(found->second, value)) << name;
  }

  std::vector<at::Tensor> stepped;  // the parameters one step on from the written state
  for (const auto& prefix : {channels_last_prefix, contiguous_prefix}) {
    for (const bool contiguous : {false, true}) {
      SCOPED_TRACE(prefix + (contiguous ? " into a contiguous body" : " into a channels-last body"));
      auto loaded = efficientnet(*data);
      if (contiguous) make_contiguous(*loaded);
      ASSERT_EQ(VdLoadModel(loaded->handle, &where, &prefix), 0) << loaded->error();
      EXPECT_EQ(stem_is_channels_last(*loaded), !contiguous);
      const auto outputs = predict(*loaded, *data);
      ASSERT_EQ(outputs.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(outputs[i], expected[i], 1e-5) << i;
      auto& l = trainer_of(*loaded);
      for (auto& p : l.train_params) p.mutable_grad() = torch::ones_like(p);
      l.optimizer->step();
      if (stepped.empty()) {
        for (const auto& p : l.train_params) stepped.push_back(p.detach().clone());
        continue;
      }
      ASSERT_EQ(l.train_params.size(), stepped.size());
      for (size_t i = 0; i < stepped.size(); ++i) EXPECT_TRUE(torch::equal(l.train_params[i], stepped[i])) << i;
    }
  }
}

TEST_F(Checkpoint, LoadNeedsEveryFileBeforeReadingAny) {
  auto data = testing::tabular_classes(20, 6, 3, 3);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0);
  fs::remove(dir() / "m_linp.pt");
  perturb(trainer_of(*trainer));
  const auto perturbed = predict(*trainer, *data);
  EXPECT_EQ(VdLoadModel(trainer->handle, &where, &prefix), 1);
  EXPECT_NE(trainer->error().find("m_linp.pt"), std::string::npos) << trainer->error();
  EXPECT_EQ(predict(*trainer, *data), perturbed);  // nothing was read
}

TEST_F(Checkpoint, ReloadAtAssemblyAndShapeMismatch) {
  auto data = testing::tabular_classes(20, 6, 3, 4);
  ASSERT_EQ(data->build(3, false), 0);
  auto trained = mlp(*data);
  const auto expected = predict(*trained, *data);
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trained->handle, &where, &prefix), 0);

  auto reloaded = mlp(*data, file("m"));
  EXPECT_EQ(predict(*reloaded, *data), expected);

  // Only the final layer's file: the tabular model keeps its fresh values.
  fs::remove(dir() / "m_tnet.pt");
  auto partly = mlp(*data, file("m"));
  EXPECT_TRUE(torch::equal((*trainer_of(*partly).out_linear)->weight, (*trainer_of(*trained).out_linear)->weight));

  // A trainer of another width refuses the stored final layer instead of taking its shape.
  HostTrainer other;
  other.set("Do Image Model", "false");
  other.set("Input Size", "6");
  other.set("Layer Sizes", "10 4");
  other.set("Tabular Model", "5");
  other.set("Model Load Path", file("m"));
  EXPECT_EQ(other.prepare(*data), 1);
  EXPECT_NE(other.error().find("shape"), std::string::npos) << other.error();
}

// A model trained and saved in one process, loaded in another. The writing step runs in a child
// process started from this test binary, with the folder to write into in VANDEL_HANDOFF_DIR;
// run on its own it writes into its own folder.
TEST_F(Checkpoint, HandOffWriterTrainsAndSaves) {
  const char* handoff = std::getenv("VANDEL_HANDOFF_DIR");
  const std::string where = handoff ? handoff : dir_text();
  auto data = testing::tabular_classes(60, 6, 3, 31);
  ASSERT_EQ(data->build(3, true), 0);
  auto trainer = mlp(*data);
  trainer->set("Epochs", "2");
  trainer->set("Response Size", "3");
  std::vector<long> targets(60);
  std::vector<float> embeddings(60 * 8), predictions(60 * 3);
  std::vector<unsigned char> unused;
  auto test = testing::tabular_classes(60, 6, 3, 31);
  ASSERT_EQ(test->build(3, false), 0);
  ASSERT_EQ(VdTrain(trainer->handle, data->handle, nullptr, test->handle, &targets, &embeddings, &unused, &predictions,
                    [](std::vector<std::string>) { return 0; }),
            0)
      << trainer->error();
  const std::string prefix = "handoff";
  ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  const auto outputs = predict(*trainer, *data);
  std::ofstream(fs::path(where) / "outputs.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(outputs.data()),
             static_cast<std::streamsize>(outputs.size() * sizeof(float)));
  EXPECT_TRUE(fs::exists(fs::path(where) / "handoff_tnet.pt"));
}

TEST_F(Checkpoint, HandOffReaderPredictsWhatTheWriterPredicted) {
  const auto self = fs::read_symlink("/proc/self/exe").string();
  // Without the sharding settings this process may run under: a child that inherited them would
  // run the writer only if it fell into this process's shard.
  const std::string command =
      "env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_STATUS_FILE VANDEL_HANDOFF_DIR='" + dir_text() +
      "' '" + self + "' --gtest_filter=Checkpoint.HandOffWriterTrainsAndSaves > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<float> expected(60 * 3);
  std::ifstream(dir() / "outputs.bin", std::ios::binary)
      .read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size() * sizeof(float)));

  auto data = testing::tabular_classes(60, 6, 3, 31);  // the same rows as the writer's
  ASSERT_EQ(data->build(3, true), 0);
  auto trainer = mlp(*data);
  const std::string prefix = "handoff";
  const auto where = dir_text();
  ASSERT_EQ(VdLoadModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  EXPECT_EQ(predict(*trainer, *data), expected);
}

// A set of an MLP of one hidden layer of 16 loaded into a trainer of "32 16", both with Adam: the
// tabular model's file is named with the shapes that do not fit, before the optimizer's file (whose
// state follows the same misfit) is looked at, by VdLoadModel and at assembly.
TEST_F(Checkpoint, ASetOfAnotherNetworkIsNamedByItsNetworkFileAndShapesBeforeTheOptimizer) {
  auto data = testing::tabular_classes(64, 6, 3, 14);
  ASSERT_EQ(data->build(3, false), 0);
  auto narrow = mlp(*data, "", {{"Layer Sizes", "16"}});
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(narrow->handle, &where, &prefix), 0) << narrow->error();
  // The first layer is [16, 6] in the set and [32, 6] in the trainer.
  const auto expected = "Cannot read the checkpoint file " + file("m_tnet.pt") +
                        ": its entry MLP.1.weight has the shape [16, 6]; the model expects [32, 6].";
  auto wide = mlp(*data, "", {{"Layer Sizes", "32 16"}});
  EXPECT_EQ(VdLoadModel(wide->handle, &where, &prefix), 1);
  EXPECT_EQ(wide->error(), expected);
  auto at_assembly = unprepared_mlp(file("m"), {{"Layer Sizes", "32 16"}});
  EXPECT_EQ(at_assembly->prepare(*data), 1);
  EXPECT_EQ(at_assembly->error(), expected);
}

TEST_F(Checkpoint, SaveAndLoadNeedAPreparedModel) {
  HostTrainer trainer;
  const std::string prefix = "m";
  const auto where = dir_text();
  EXPECT_EQ(VdSaveModel(trainer.handle, &where, &prefix), 1);
  EXPECT_EQ(VdLoadModel(trainer.handle, &where, &prefix), 1);
  EXPECT_NE(trainer.error(), "None");
}

// An optimizer that is none of the kinds the trainer builds is saved as libtorch saves it, and a
// load says it cannot read it, naming it as unknown, and changes nothing.
TEST_F(Checkpoint, AnOptimizerOfAnUnknownKindIsNamedAsUnknown) {
  auto data = testing::tabular_classes(20, 6, 3, 13);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  auto& t = trainer_of(*trainer);
  t.optimizer = std::make_shared<torch::optim::RMSprop>(t.train_params, torch::optim::RMSpropOptions(0.01));
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  perturb(t);
  const auto perturbed = predict(*trainer, *data);
  EXPECT_EQ(VdLoadModel(trainer->handle, &where, &prefix), 1);
  EXPECT_EQ(trainer->error(), "Cannot read the optimizer state in " + file("m_optim.pt") +
                                  ": the trainer's optimizer is of an unknown kind.");
  EXPECT_EQ(predict(*trainer, *data), perturbed);
}

TEST_F(Checkpoint, ATextBodyComesBackIntoTheTensorsTheOptimizerHolds) {
  const auto vocabulary = file("vocab.txt");
  testing::write_file(vocabulary, "[CLS] 101\n[SEP] 102\ntorch 1\ndeep 2\n");
  const auto body = file("embedding.pt");
  testing::save_script_module(body, "EmbeddingBody", {{"weight", torch::randn({128, 3})}},
                              "def forward(self, ids):\n  return (torch.embedding(self.weight, ids),)\n");
  auto data = testing::text_classes(8, 5);
  data->set("Tokenizer Type", "WordPiece");
  data->set("Tokenizer Path", vocabulary);
  ASSERT_EQ(data->build(2, false), 0) << data->error();
  auto text_trainer = [&](const std::string& load_path) {
    auto trainer = std::make_unique<HostTrainer>();
    trainer->set("Do Image Model", "false");
    trainer->set("Do Text Model", "true");
    trainer->set("Pretrained Path", body);
    trainer->set("Tokenizer Type", "WordPiece");
    trainer->set("Tokenizer Path", vocabulary);
    trainer->set("Max Seq Length", "6");
    trainer->set("Tabular Model", "5");
    trainer->set("Layer Sizes", "3");
    trainer->set("Model Load Path", load_path);
    EXPECT_EQ(trainer->prepare(*data), 0) << trainer->error();
    return trainer;
  };
  auto weight_of = [](HostTrainer& trainer) { return trainer_of(trainer).script_net->attr("weight").toTensor(); };

  auto trained = text_trainer("");
  perturb(trainer_of(*trained));
  const std::string prefix = "t";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trained->handle, &where, &prefix), 0) << trained->error();
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(dir())) written.insert(entry.path().filename().string());
  EXPECT_TRUE(written.count("t_jnet.pt")) << "the TorchScript body has its file";

  auto reloaded = text_trainer(file("t"));
  auto loaded = text_trainer("");
  ASSERT_EQ(VdLoadModel(loaded->handle, &where, &prefix), 0) << loaded->error();
  for (auto* trainer : {reloaded.get(), loaded.get()}) {
    auto& t = trainer_of(*trainer);
    const auto weight = weight_of(*trainer);
    EXPECT_TRUE(torch::equal(weight, weight_of(*trained)));
    // The body the forward pass uses is the one that is trained and stepped.
    const auto is_it = [&](const at::Tensor& p) { return p.unsafeGetTensorImpl() == weight.unsafeGetTensorImpl(); };
    EXPECT_TRUE(std::any_of(t.train_params.begin(), t.train_params.end(), is_it));
    const auto& stepped = t.optimizer->param_groups().at(0).params();
    EXPECT_TRUE(std::any_of(stepped.begin(), stepped.end(), is_it));
    const auto before = weight.clone();
    weight.requires_grad_(true);
    for (auto& p : t.train_params)
      if (p.requires_grad()) p.mutable_grad() = torch::ones_like(p);
    t.optimizer->step();
    EXPECT_FALSE(torch::equal(weight_of(*trainer), before));
  }
}

// A write past the process's file-size limit fails in write(2) with EFBIG, as a write onto a full
// device fails with ENOSPC: the failure comes from the file itself, wherever the engine writes it.
// SIGXFSZ, which would end the process, is ignored while the limit holds.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

TEST_F(Checkpoint, ASaveThatCannotBeWrittenReturns1AndLeavesTheEarlierSet) {
  auto data = testing::tabular_classes(20, 6, 3, 5);
  ASSERT_EQ(data->build(3, false), 0);
  // SGD with adaptive clipping keeps no state here: its file is smaller than the tabular model's.
  auto trainer = mlp(*data, "", {{"Optimizer", "3"}});
  const auto expected = predict(*trainer, *data);
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  const auto good = folder_bytes(dir());
  const auto optim_size = good.at("m_optim.pt").size();
  const auto tnet_size = good.at("m_tnet.pt").size();
  ASSERT_LT(optim_size, tnet_size);

  // The optimizer's file fits under the limit, the tabular model's does not.
  perturb(trainer_of(*trainer));
  int result = 0;
  {
    FileSizeLimit limit((optim_size + tnet_size) / 2);
    result = VdSaveModel(trainer->handle, &where, &prefix);
  }
  EXPECT_EQ(result, 1);
  EXPECT_NE(trainer->error().find(file("m_tnet.pt")), std::string::npos) << trainer->error();
  EXPECT_NE(trainer->error().find("File too large"), std::string::npos) << trainer->error();
  EXPECT_EQ(differences(folder_bytes(dir()), good), "") << "files were changed, or temporaries left";

  auto fresh = mlp(*data, "", {{"Optimizer", "3"}});
  ASSERT_EQ(VdLoadModel(fresh->handle, &where, &prefix), 0) << fresh->error();
  EXPECT_EQ(predict(*fresh, *data), expected);
}

TEST_F(Checkpoint, ASaveIntoAMissingFolderNamesTheFileAndTheReason) {
  auto data = testing::tabular_classes(20, 6, 3, 6);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  const std::string prefix = "m";
  const auto where = file("missing");
  EXPECT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 1);
  EXPECT_NE(trainer->error().find(file("missing/m_optim.pt")), std::string::npos) << trainer->error();
  EXPECT_NE(trainer->error().find("No such file or directory"), std::string::npos) << trainer->error();
  EXPECT_FALSE(fs::exists(file("missing")));
}

// A prefix whose file names come near or up to the folder's limit on name length (240 characters
// give names of up to 249 bytes): saving, twice over, writes exactly the set and leaves no
// temporary, and the set loads.
TEST_F(Checkpoint, APrefixUpToTheNameLimitSavesWithoutTemporariesAndLoads) {
  auto data = testing::tabular_classes(20, 6, 3, 12);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  perturb(trainer_of(*trainer));
  const auto limit = static_cast<size_t>(::pathconf(dir().c_str(), _PC_NAME_MAX));
  // "_optim.pt", the longest suffix of this set, has 9 characters.
  for (const size_t length : {size_t{240}, limit - 9}) {
    SCOPED_TRACE(length);
    const auto folder = dir() / std::to_string(length);
    fs::create_directory(folder);
    const std::string prefix(length, 'p');
    const auto where = folder.string();
    for (int save = 0; save < 2; ++save)
      ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0) << trainer->error();
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(folder)) written.insert(entry.path().filename().string());
    EXPECT_EQ(written, (std::set<std::string>{prefix + "_optim.pt", prefix + "_tnet.pt", prefix + "_linp.pt"}));
    auto fresh = mlp(*data);
    ASSERT_EQ(VdLoadModel(fresh->handle, &where, &prefix), 0) << fresh->error();
    EXPECT_EQ(predict(*fresh, *data), predict(*trainer, *data));
  }
}

// A set whose last file is a link to a full device: the save is refused before anything is
// written, so the files saved before stay byte for byte, and nothing is left beside them.
TEST_F(Checkpoint, ASaveOntoALinkToAFullDeviceReturns1AndLeavesTheEarlierFiles) {
  auto data = testing::tabular_classes(20, 6, 3, 7);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  fs::remove(file("m_linp.pt"));
  fs::create_symlink("/dev/full", file("m_linp.pt"));
  const auto earlier = folder_bytes(dir());

  perturb(trainer_of(*trainer));
  EXPECT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 1);
  EXPECT_NE(trainer->error().find(file("m_linp.pt")), std::string::npos) << trainer->error();
  EXPECT_NE(trainer->error().find("not a regular file"), std::string::npos) << trainer->error();
  EXPECT_EQ(differences(folder_bytes(dir()), earlier), "") << "files were changed, or temporaries left";
  EXPECT_TRUE(fs::is_symlink(file("m_linp.pt")));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// A set kept elsewhere behind links is written there: the links stay and point at the new files.
TEST_F(Checkpoint, ASaveThroughLinksWritesTheFilesTheyPointAt) {
  auto data = testing::tabular_classes(20, 6, 3, 8);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  fs::create_directory(file("store"));
  for (const char* suffix : {"_optim.pt", "_tnet.pt", "_linp.pt"}) {
    std::ofstream(file("store/m") + suffix) << "old";
    fs::create_symlink(file("store/m") + suffix, file("m") + suffix);
  }
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  for (const char* suffix : {"_optim.pt", "_tnet.pt", "_linp.pt"}) {
    EXPECT_TRUE(fs::is_symlink(file("m") + suffix)) << suffix;
    EXPECT_GT(fs::file_size(file("store/m") + suffix), 3u) << suffix;
  }
  EXPECT_EQ(folder_bytes(fs::path(file("store"))).size(), 3u) << "temporaries left";
  auto fresh = mlp(*data);
  ASSERT_EQ(VdLoadModel(fresh->handle, &where, &prefix), 0) << fresh->error();
  EXPECT_EQ(predict(*fresh, *data), predict(*trainer, *data));
}

// A folder in a file's place is refused before any file of the set is written.
TEST_F(Checkpoint, ASaveOntoAFolderNamesItAndWritesNothing) {
  auto data = testing::tabular_classes(20, 6, 3, 9);
  ASSERT_EQ(data->build(3, false), 0);
  auto trainer = mlp(*data);
  fs::create_directory(file("m_tnet.pt"));
  const std::string prefix = "m";
  const auto where = dir_text();
  EXPECT_EQ(VdSaveModel(trainer->handle, &where, &prefix), 1);
  EXPECT_NE(trainer->error().find(file("m_tnet.pt")), std::string::npos) << trainer->error();
  EXPECT_NE(trainer->error().find("Is a directory"), std::string::npos) << trainer->error();
  EXPECT_FALSE(fs::exists(file("m_optim.pt")));
  EXPECT_FALSE(fs::exists(file("m_linp.pt")));
}

// A load that returns 1 leaves the trainer exactly as it was: its state, its predictions and the
// run of a further VdTrain are those of a twin that never saw the call.
class RefusedLoad : public Checkpoint {
 protected:
  void SetUp() override {
    Checkpoint::SetUp();
    train_set = testing::tabular_classes(48, 6, 3, 21);
    ASSERT_EQ(train_set->build(3, true), 0);
    test_set = testing::tabular_classes(24, 6, 3, 22);
    ASSERT_EQ(test_set->build(3, false), 0);
  }

  std::unique_ptr<HostTrainer> trained(HostSet& data, const Settings& settings = {}) {
    auto trainer = mlp(data, "", settings);
    train(*trainer);
    return trainer;
  }

  std::vector<float> train(HostTrainer& trainer) {
    trainer.set("Epochs", "1");
    trainer.set("Response Size", "3");
    torch::manual_seed(5);  // the training set's batch order
    std::vector<long> targets(24);
    std::vector<float> embeddings(24 * 8), outputs(24 * 3);
    std::vector<unsigned char> unused;
    EXPECT_EQ(VdTrain(trainer.handle, train_set->handle, nullptr, test_set->handle, &targets, &embeddings, &unused,
                      &outputs, [](std::vector<std::string>) { return 0; }),
              0)
        << trainer.error();
    return outputs;
  }

  // The trainer's set as written into a new folder, file by file.
  std::map<std::string, std::string> state_of(HostTrainer& trainer) {
    const auto folder = dir() / ("state" + std::to_string(++saves));
    fs::create_directory(folder);
    const std::string prefix = "s";
    const auto where = folder.string();
    EXPECT_EQ(VdSaveModel(trainer.handle, &where, &prefix), 0) << trainer.error();
    return folder_bytes(folder);
  }

  void save(HostTrainer& trainer, const std::string& folder) {
    fs::create_directory(dir() / folder);
    const std::string prefix = "bad";
    const auto where = (dir() / folder).string();
    ASSERT_EQ(VdSaveModel(trainer.handle, &where, &prefix), 0) << trainer.error();
  }

  // The file `suffix` of the set saved into `folder`.
  fs::path bad(const std::string& folder, const std::string& suffix) const { return dir() / folder / ("bad" + suffix); }

  // A trained trainer and its twin, which loaded the trainer's set.
  void make_twins() {
    trainer = trained(*train_set);
    twin = mlp(*train_set);
    save(*trainer, "start");
    const std::string start_prefix = "bad";
    const auto start_folder = (dir() / "start").string();
    ASSERT_EQ(VdLoadModel(twin->handle, &start_folder, &start_prefix), 0) << twin->error();
  }

  // VdLoadModel of the set in `folder` returns 1 with an error text holding each of `parts` and
  // no C++ stack, and the trainer stays the twin's: both predict alike, go on alike, and stay twins
  // for a next call. The load runs under a deadline: a FIFO must not make it wait.
  void expect_refused(const std::string& folder, const std::vector<std::string>& parts) {
    const auto before = state_of(*trainer);
    const std::string prefix = "bad";
    const auto where = (dir() / folder).string();
    EXPECT_EQ(testing::within(1s, "VdLoadModel", [&] { return VdLoadModel(trainer->handle, &where, &prefix); }), 1);
    expect_error_text(*trainer, parts);
    EXPECT_EQ(differences(state_of(*trainer), before), "");
    EXPECT_EQ(predict(*trainer, *test_set), predict(*twin, *test_set));
    EXPECT_EQ(train(*trainer), train(*twin));
    EXPECT_EQ(predict(*trainer, *test_set), predict(*twin, *test_set));
  }

  // Assembly with "Model Load Path" the set in `folder` returns 1 with an error text holding each
  // of `parts`; the network stays as assembly built it, that of a twin assembled without the path,
  // and trains like it.
  void expect_refused_at_assembly(const std::string& folder, const std::vector<std::string>& parts) {
    auto refused = unprepared_mlp((dir() / folder / "bad").string(), {});
    torch::manual_seed(17);
    EXPECT_EQ(testing::within(1s, "assembly", [&] { return refused->prepare(*train_set); }), 1);
    expect_error_text(*refused, parts);
    torch::manual_seed(17);
    auto fresh = mlp(*train_set);
    EXPECT_EQ(predict(*refused, *test_set), predict(*fresh, *test_set));
    EXPECT_EQ(train(*refused), train(*fresh));
  }

  static void expect_error_text(HostTrainer& refused, const std::vector<std::string>& parts) {
    const auto error = refused.error();
    for (const auto& part : parts) EXPECT_NE(error.find(part), std::string::npos) << part << "\n" << error;
    EXPECT_EQ(error.find("frame #"), std::string::npos) << error;
  }

  std::unique_ptr<HostSet> train_set, test_set;
  std::unique_ptr<HostTrainer> trainer, twin;
  int saves = 0;
};

TEST_F(RefusedLoad, LeavesNetworksOptimizerAndTheNextRunAsTheyWere) {
  make_twins();
  // Another model: the same tensors, of other widths.
  save(*trained(*train_set, {{"Layer Sizes", "10 4"}}), "other");
  // The same model with other values: its last file cut short, or taken from a model with
  // another output width.
  auto same = trained(*train_set);
  save(*same, "truncated");
  fs::resize_file(dir() / "truncated/bad_linp.pt", fs::file_size(dir() / "truncated/bad_linp.pt") / 2);
  save(*same, "wide");
  auto four_classes = testing::tabular_classes(48, 6, 4, 23);
  ASSERT_EQ(four_classes->build(4, true), 0);
  save(*mlp(*four_classes), "four");
  fs::copy_file(dir() / "four/bad_linp.pt", dir() / "wide/bad_linp.pt", fs::copy_options::overwrite_existing);

  struct Case {
    const char* folder;
    const char* error;  // a part of the error text
  };
  for (const auto& c : {Case{"other", "has the shape [4, 10]; the model expects [8, 10]"},
                        Case{"truncated", "bad_linp.pt is not a checkpoint archive (cut short or damaged)."},
                        Case{"wide", "has the shape [4, 8]; the model expects [3, 8]"}}) {
    SCOPED_TRACE(c.folder);
    expect_refused(c.folder, {c.error});
  }
}

// A file that is no archive (cut to half its size, empty, a line of text) or a link to /dev/null
// is refused with its path and what is wrong with it.
TEST_F(RefusedLoad, AFileThatIsNoArchiveIsNamedWithWhatIsWrong) {
  make_twins();
  auto same = trained(*train_set);
  const char* const no_archive = " is not a checkpoint archive (cut short or damaged).";
  struct Case {
    const char* folder;
    std::function<void(const fs::path&)> spoil;
    const char* error;  // what follows the file's path
  };
  const Case cases[] = {
      {"half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }, no_archive},
      {"empty", [](const fs::path& file) { fs::resize_file(file, 0); }, no_archive},
      {"text", [](const fs::path& file) { testing::write_file(file, "a line of text\n"); }, no_archive},
      {"null",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink("/dev/null", file);
       },
       ": it is a character device, not a regular file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    save(*same, c.folder);
    const auto spoilt = bad(c.folder, "_tnet.pt");
    c.spoil(spoilt);
    expect_refused(c.folder, {spoilt.string() + c.error});
  }
}

// 64 bytes inverted inside a tensor of the tabular model's file, the archive's directory intact:
// the record's checksum shows it.
TEST_F(RefusedLoad, ATensorDamagedInsideItsFileIsRefusedByItsChecksum) {
  make_twins();
  auto same = trained(*train_set);
  save(*same, "inverted");
  const auto parameters = trainer_of(*same).tabular_net.ptr()->parameters();
  const auto largest = std::max_element(parameters.begin(), parameters.end(), [](const auto& a, const auto& b) {
                         return a.nbytes() < b.nbytes();
                       })->contiguous();
  ASSERT_GE(largest.nbytes(), 128u);
  const auto path = bad("inverted", "_tnet.pt");
  auto bytes = read_bytes(path);
  const auto at = bytes.find(std::string(static_cast<const char*>(largest.data_ptr()), largest.nbytes()));
  ASSERT_NE(at, std::string::npos);
  for (size_t i = 0; i < 64; ++i) bytes[at + 32 + i] = static_cast<char>(~bytes[at + 32 + i]);
  testing::write_file(path, bytes);
  expect_refused("inverted", {path.string() + " is damaged: its record archive/data/", "does not match its checksum."});
}

// A set saved, trained on and saved again under one prefix, with the first save's final layer put
// back (what a crash between two renames or a careless copy leaves): the file from the other save
// is named, by VdLoadModel and at assembly.
TEST_F(RefusedLoad, ASetMixedFromTwoSavesNamesTheFileOfTheOtherSave) {
  make_twins();
  auto same = trained(*train_set);
  save(*same, "first");
  train(*same);
  save(*same, "mixed");
  const auto linp = bad("mixed", "_linp.pt");
  fs::copy_file(linp, dir() / "second_linp.pt");
  fs::copy_file(bad("first", "_linp.pt"), linp, fs::copy_options::overwrite_existing);
  expect_refused("mixed", {linp.string() + " comes from another save than " + bad("mixed", "_optim.pt").string()});
  expect_refused_at_assembly("mixed",
                             {linp.string() + " comes from another save than " + bad("mixed", "_tnet.pt").string()});
  // Each save whole loads.
  fs::copy_file(dir() / "second_linp.pt", linp, fs::copy_options::overwrite_existing);
  const std::string prefix = "bad";
  for (const auto& folder : {dir() / "first", dir() / "mixed"}) {
    const auto where = folder.string();
    EXPECT_EQ(VdLoadModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  }
  EXPECT_EQ(predict(*trainer, *test_set), predict(*same, *test_set));
}

// The final layer's file a FIFO, or a link to /dev/zero: refused before it is opened for reading,
// so that the call neither waits for a writer nor reads without end; by VdLoadModel and at
// assembly, where a missing file is still left out without a word.
TEST_F(RefusedLoad, AFifoOrADeviceIsRefusedBeforeItIsOpened) {
  make_twins();
  auto same = trained(*train_set);
  struct Case {
    const char* folder;
    std::function<void(const fs::path&)> replace;
    const char* error;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file."},
      {"zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       "it is a character device, not a regular file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    save(*same, c.folder);
    const auto replaced = bad(c.folder, "_linp.pt");
    fs::remove(replaced);
    c.replace(replaced);
    const auto error = "Cannot open the checkpoint file " + replaced.string() + ": " + c.error;
    expect_refused(c.folder, {error});
    expect_refused_at_assembly(c.folder, {error});
  }
}

// SGD with adaptive clipping refuses momentum of another shape in its own words, which reach the
// host as they are.
TEST_F(RefusedLoad, SgdWithAdaptiveClippingRefusesMomentumOfAnotherShapeInItsOwnWords) {
  auto with_momentum = [&](const Settings& settings) {
    Settings all{{"Optimizer", "3"}};
    all.insert(all.end(), settings.begin(), settings.end());
    auto made = mlp(*train_set, "", all);
    static_cast<torch::optim::SGDAGCOptions&>(trainer_of(*made).optimizer->param_groups().at(0).options())
        .momentum(0.9);
    return made;
  };
  trainer = with_momentum({});
  train(*trainer);
  twin = with_momentum({});
  save(*trainer, "start");
  const std::string prefix = "bad";
  const auto start = (dir() / "start").string();
  ASSERT_EQ(VdLoadModel(twin->handle, &start, &prefix), 0) << twin->error();

  auto narrow = with_momentum({{"Layer Sizes", "10 4"}});
  train(*narrow);
  save(*narrow, "narrow");
  // The networks' files of the trainer's own width, so that only the momentum does not fit.
  for (const char* suffix : {"_tnet.pt", "_linp.pt"})
    fs::copy_file(bad("start", suffix), bad("narrow", suffix), fs::copy_options::overwrite_existing);
  expect_refused("narrow", {"Cannot read the optimizer state in " + bad("narrow", "_optim.pt").string() +
                                ": Expected a momentum buffer of shape [8, 10] for parameter ",
                            "got [4, 10]."});
  EXPECT_EQ(trainer->error().find("another kind"), std::string::npos) << trainer->error();
}

// A set of the MLP of the edits below (64 rows of 6 columns, 3 classes, Adam, one epoch), each
// file edited as an attacker would: inside data.pkl, the structure libtorch's reader rebuilds the
// stored tensors from, with the archive's checksums recomputed, so that only the check of what the
// structure says can refuse it.
class EditedSet : public RefusedLoad {
 protected:
  void SetUp() override {
    Checkpoint::SetUp();
    train_set = testing::tabular_classes(64, 6, 3, 41);
    ASSERT_EQ(train_set->build(3, true), 0);
    test_set = testing::tabular_classes(24, 6, 3, 42);
    ASSERT_EQ(test_set->build(3, false), 0);
  }

  // The set saved into `folder`, its file `suffix` with data.pkl edited by `edit`.
  template <typename Edit>
  fs::path save_edited(const std::string& folder, const std::string& suffix, Edit edit) {
    save(*trainer, folder);
    const auto path = bad(folder, suffix);
    testing::write_file(path, testing::with_record_edited(read_bytes(path), "/data.pkl", edit));
    return path;
  }
};

// The first place in `pickle` of `pattern`, which the test's edit needs.
size_t place_of(const std::string& pickle, const std::string& pattern) {
  const auto at = pickle.find(pattern);
  EXPECT_NE(at, std::string::npos) << ::testing::PrintToString(pattern);
  return at == std::string::npos ? 0 : at;
}

// A pickled tuple of strides whose last is 1, followed by requires_grad (true for a parameter,
// false for optimizer state): BININT1 1, TUPLE, NEWTRUE or NEWFALSE.
size_t last_stride_of_first_tensor(const std::string& pickle) {
  const auto parameter = pickle.find("K\x01t\x88");
  const auto state = pickle.find("K\x01t\x89");
  EXPECT_TRUE(parameter != std::string::npos || state != std::string::npos);
  return std::min(parameter, state) + 1;
}

// Every stored tensor is held to its record: one that reaches past it or overlaps itself, one
// whose storage names a record the archive lacks or gives it another size, and one of another
// element type are refused naming the file and the record, by VdLoadModel and at assembly, and
// leave the trainer as it was (it predicts and trains as its twin). The final layer's weight is
// [3, 8] with strides (8, 1) in storage 0 of 24 elements (96 bytes).
TEST_F(EditedSet, AStoredTensorThatDoesNotFitItsRecordIsRefusedNamingFileAndRecord) {
  make_twins();
  struct Case {
    const char* folder;
    const char* suffix;
    std::function<void(std::string&)> edit;
    std::vector<std::string> parts;  // of the text, after the file's path
  };
  const std::string structure = " is damaged: its record archive/data.pkl ";
  const Case cases[] = {
      {"optim_stride",
       "_optim.pt",
       [](std::string& p) { p[last_stride_of_first_tensor(p)] = '\xFE'; },
       {structure + "holds a tensor that reaches past its storage: sizes [",
        "254] and storage offset 0 reach element "}},
      {"tnet_stride",
       "_tnet.pt",
       [](std::string& p) { p[last_stride_of_first_tensor(p)] = '\xFE'; },
       {structure + "holds a tensor that reaches past its storage: sizes [",
        "254] and storage offset 0 reach element "}},
      // 2 × 8 + 7 × 254 = 1794.
      {"linp_stride",
       "_linp.pt",
       [](std::string& p) { p[last_stride_of_first_tensor(p)] = '\xFE'; },
       {structure + "holds a tensor that reaches past its storage: sizes [3, 8], strides [8, 254] and storage offset 0 "
                    "reach element 1794 of a storage of 24 elements."}},
      {"linp_overlap",
       "_linp.pt",
       [](std::string& p) { p[last_stride_of_first_tensor(p)] = '\0'; },
       {structure + "holds a tensor that overlaps itself or interleaves its dimensions (sizes [3, 8], strides [8, 0] "
                    "and storage offset 0)."}},
      // The storage (BINPERSID, BINPUT 7), then its offset: BININT1 0.
      {"linp_offset",
       "_linp.pt",
       [](std::string& p) { p[place_of(p, std::string("Qq\x07K\0", 5)) + 4] = '\x01'; },
       {structure + "holds a tensor that reaches past its storage: sizes [3, 8], strides [8, 1] and storage offset 1 "
                    "reach element 24 of a storage of 24 elements."}},
      {"linp_key",
       "_linp.pt",
       [](std::string& p) {
         p[place_of(p, std::string("X\x01\0\0\0"
                                   "0",
                                   6)) +
           5] = 'Z';
       },
       {structure + "names the record archive/data/Z, which the archive does not hold."}},
      {"linp_elements",
       "_linp.pt",
       [](std::string& p) { p[place_of(p, "K\x18t") + 1] = '\x19'; },
       {structure + "gives the storage archive/data/0 25 elements of 4 bytes; that record holds 96 bytes."}},
      // Int storage of the same size, with requires_grad false, which integers need.
      {"linp_int",
       "_linp.pt",
       [](std::string& p) {
         p.replace(place_of(p, "torch\nFloatStorage\n"), 19, "torch\nIntStorage\n");
         for (size_t at; (at = p.find("K\x01t\x88")) != std::string::npos;) p[at + 3] = '\x89';
         for (size_t at; (at = p.find("K\x08K\x01t\x88")) != std::string::npos;) p[at + 5] = '\x89';
       },
       {": its entry weight holds Int values; the model expects Float."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto path = save_edited(c.folder, c.suffix, c.edit);
    std::vector<std::string> parts;
    for (const auto& part : c.parts) parts.push_back(part);
    parts.front() = path.string() + parts.front();
    expect_refused(c.folder, parts);
    expect_refused_at_assembly(c.folder, parts);
  }
}

// Whether `text` holds only printable ASCII: no byte of a file reaches a refusal as it is.
bool is_printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// This test binary run as a child process with `variable` set to `value`, running only the
// current test; its output is kept in `log`. Without the sharding settings this process may run
// under, which would make the child skip the test.
int run_self_as_child(const std::string& variable, const std::string& value, const fs::path& log) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = "env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_STATUS_FILE " + variable +
                              "='" + value + "' '" + fs::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter='" + test->test_suite_name() + "." + test->name() + "' > '" +
                              log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One-byte edits of data.pkl in each file of the set, their checksums recomputed: each load
// either returns 1 with a text of printable characters naming the file, the trainer left as it
// was, or returns 0 with a model that predicts finite values and trains. The edits run in a child
// process (this test run again with VANDEL_EDIT_WALK_DIR, the saved set's folder), so that a crash
// fails this test and not the suite. Every offset of each structure (about 4300 in all) is edited
// to a byte drawn from a seeded generator.
TEST_F(EditedSet, OneByteEditsOfTheStructureAreRefusedInWordsOrLoadAWorkingModel) {
  const char* walk_dir = std::getenv("VANDEL_EDIT_WALK_DIR");
  if (!walk_dir) {
    trainer = trained(*train_set);
    save(*trainer, "good");
    const auto log = dir() / "walk.log";
    EXPECT_EQ(run_self_as_child("VANDEL_EDIT_WALK_DIR", (dir() / "good").string(), log), 0) << read_bytes(log);
    return;
  }
  const fs::path good = walk_dir;
  const std::string prefix = "bad";
  const auto good_text = good.string();
  trainer = mlp(*train_set);
  ASSERT_EQ(VdLoadModel(trainer->handle, &good_text, &prefix), 0) << trainer->error();
  const auto before = predict(*trainer, *test_set);
  std::mt19937 bytes(11);
  int refused = 0, loaded = 0;
  for (const char* suffix : {"_tnet.pt", "_optim.pt", "_linp.pt"}) {
    const auto whole = read_bytes(good / ("bad" + std::string(suffix)));
    auto archive = testing::read_zip(whole);
    const auto pickle = testing::record_ending(archive, "/data.pkl").packed;
    const auto folder = dir() / suffix;
    fs::create_directory(folder);
    for (const char* other : {"_tnet.pt", "_optim.pt", "_linp.pt"})
      fs::copy_file(good / ("bad" + std::string(other)), folder / ("bad" + std::string(other)));
    const auto edited_path = folder / ("bad" + std::string(suffix));
    const auto where = folder.string();
    for (size_t at = 0; at < pickle.size(); ++at) {
      const auto byte = static_cast<char>(static_cast<unsigned char>(pickle[at]) + 1 + bytes() % 255);
      testing::write_file(edited_path,
                          testing::with_record_edited(whole, "/data.pkl", [&](std::string& p) { p[at] = byte; }));
      SCOPED_TRACE(std::string(suffix) + " byte " + std::to_string(at));
      if (VdLoadModel(trainer->handle, &where, &prefix) == 1) {
        ++refused;
        const auto error = trainer->error();
        EXPECT_TRUE(is_printable(error)) << error;
        EXPECT_NE(error.find(edited_path.string()), std::string::npos) << error;
        EXPECT_EQ(predict(*trainer, *test_set), before);
        continue;
      }
      ++loaded;
      const auto outputs = predict(*trainer, *test_set);
      EXPECT_TRUE(std::all_of(outputs.begin(), outputs.end(), [](float v) { return std::isfinite(v); }));
      train(*trainer);
      ASSERT_EQ(VdLoadModel(trainer->handle, &good_text, &prefix), 0) << trainer->error();
    }
  }
  std::fprintf(stderr, "%d edits refused, %d loaded\n", refused, loaded);
  EXPECT_GT(refused, 0);
}

// The bytes of address space this process has mapped (VmSize).
rlim_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

// A tabular model's file of about 3 MB carrying a record no part reads, deflated zeros whose
// headers say 3 GiB: the check unpacks it in pieces and keeps none, so the load needs no memory
// for it. The child process (this test run again with VANDEL_BOMB_DIR) lowers its own address
// space limit to what it has mapped plus 1 GiB before the load, which a reader that unpacked the
// record whole could not stay under, and then loads, predicts and trains.
TEST_F(EditedSet, ARecordNoPartReadsIsCheckedWithoutBeingHeld) {
  const char* bomb_dir = std::getenv("VANDEL_BOMB_DIR");
  const std::string prefix = "bad";
  if (!bomb_dir) {
    trainer = trained(*train_set);
    save(*trainer, "bomb");
    const auto outputs = predict(*trainer, *test_set);
    testing::write_file(dir() / "bomb/outputs.bin",
                        std::string(reinterpret_cast<const char*>(outputs.data()), outputs.size() * sizeof(float)));
    const auto path = bad("bomb", "_tnet.pt");
    auto archive = testing::read_zip(read_bytes(path));
    archive.records.push_back(testing::deflated_zeros("archive/extra/zeros", uint64_t{3} << 30));
    testing::write_file(path, testing::write_zip(archive));
    EXPECT_GT(fs::file_size(path), 3000000u);
    EXPECT_LT(fs::file_size(path), 3500000u);
    const auto log = dir() / "bomb.log";
    EXPECT_EQ(run_self_as_child("VANDEL_BOMB_DIR", (dir() / "bomb").string(), log), 0) << read_bytes(log);
    return;
  }
  const std::string where = bomb_dir;
  trainer = mlp(*train_set);
  const auto expected = read_bytes(fs::path(where) / "outputs.bin");
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  limit.rlim_cur = mapped_bytes() + (rlim_t{1} << 30);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  ASSERT_EQ(VdLoadModel(trainer->handle, &where, &prefix), 0) << trainer->error();
  const auto outputs = predict(*trainer, *test_set);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(outputs.data()), outputs.size() * sizeof(float)), expected);
  train(*trainer);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %ld MB\n", usage.ru_maxrss / 1024);
}

// Element e of the k-th tensor of a fixture's part (its parameters, then its buffers): floating
// point 0.01 (k + 1) + 0.001 e, integer k + 1; see the fixtures' README.
void expect_place_values(torch::nn::Module& part) {
  int64_t k = 0;
  auto expect = [&k](const std::string& name, const at::Tensor& value) {
    const auto expected = at::isFloatingType(value.scalar_type())
                              ? (torch::arange(value.numel(), torch::kDouble) * 0.001 + 0.01 * (k + 1))
                                    .reshape(value.sizes())
                                    .to(value.scalar_type())
                              : torch::full(value.sizes(), k + 1, value.options());
    EXPECT_TRUE(torch::equal(value, expected)) << name << " " << value;
    ++k;
  };
  for (const auto& p : part.named_parameters()) expect(p.key(), p.value());
  for (const auto& b : part.named_buffers()) expect(b.key(), b.value());
}

// The fixtures' trainer: three columns with per-column values (so the MLP has a feature-weight
// row), two classes, "Layer Sizes" "4 2".
class EarlierSet : public Checkpoint {
 protected:
  void SetUp() override {
    Checkpoint::SetUp();
    data = std::make_unique<HostSet>();
    for (int r = 0; r < 12; ++r) {
      data->tabular.insert(data->tabular.end(), {0.1f * r, 1.0f - 0.1f * r, 0.5f});
      data->labels.push_back(static_cast<float>(r % 2));
    }
    data->column_values = {1.5f, 0.5f, 2.0f};
    data->record.rows = 12;
    data->record.columns = 3;
    data->record.label_columns = 1;
    data->record.tabular = &data->tabular;
    data->record.labels = &data->labels;
    data->record.column_values = &data->column_values;
    ASSERT_EQ(data->build(2, true), 0) << data->error();
  }

  // The fixtures' trainer with `optimizer`, loaded from the set `folder`/`prefix` at assembly
  // ("Model Load Path") or by VdLoadModel after it.
  std::unique_ptr<HostTrainer> loaded(const std::string& optimizer, const fs::path& folder, const std::string& prefix,
                                      bool at_assembly, const Settings& settings = {}) {
    auto trainer = std::make_unique<HostTrainer>();
    for (const auto& [key, value] :
         Settings{{"Do Image Model", "false"}, {"Input Size", "3"}, {"Layer Sizes", "4 2"}, {"Optimizer", optimizer}})
      trainer->set(key, value);
    for (const auto& [key, value] : settings) trainer->set(key, value);
    if (at_assembly) trainer->set("Model Load Path", (folder / prefix).string());
    EXPECT_EQ(trainer->prepare(*data), 0) << trainer->error();
    if (!at_assembly) {
      const auto where = folder.string();
      EXPECT_EQ(VdLoadModel(trainer->handle, &where, &prefix), 0) << trainer->error();
    }
    return trainer;
  }

  // Both ways of loading the fixture set `prefix` into a trainer with `optimizer`.
  std::vector<std::unique_ptr<HostTrainer>> both_ways(const std::string& optimizer, const std::string& prefix,
                                                      const Settings& settings = {}) {
    std::vector<std::unique_ptr<HostTrainer>> trainers;
    for (const bool at_assembly : {true, false})
      trainers.push_back(loaded(optimizer, kFixtures, prefix, at_assembly, settings));
    return trainers;
  }

  std::unique_ptr<HostSet> data;
};

TEST_F(EarlierSet, AnAdamSetLoadsWithItsValuesAndMoments) {
  for (auto& trainer : both_ways("0", "mlp_adam")) {
    auto& t = trainer_of(*trainer);
    expect_place_values(*t.tabular_net.ptr());
    expect_place_values(**t.out_linear);
    EXPECT_EQ(t.tabular_net.ptr()->named_buffers()["MLP.0.weight"].sizes(), (std::vector<int64_t>{1, 3}));
    // One Adam step from zero moments with gradient g: 0.1 g and 0.001 g squared, g being
    // 0.05 (k + 1) - 0.001 e at element e of the k-th tensor the optimizer holds.
    const auto& params = t.optimizer->param_groups().at(0).params();
    ASSERT_EQ(t.optimizer->state().size(), params.size());
    for (size_t k = 0; k < params.size(); ++k) {
      const auto g = (torch::arange(params[k].numel(), torch::kDouble) * -0.001 + 0.05 * (k + 1))
                         .reshape(params[k].sizes())
                         .to(torch::kFloat);
      const auto& state = static_cast<const torch::optim::AdamParamState&>(
          *t.optimizer->state().at(c10::guts::to_string(params[k].unsafeGetTensorImpl())));
      EXPECT_EQ(state.step(), 1);
      EXPECT_TRUE(torch::allclose(state.exp_avg(), 0.1 * g, 1e-6, 0)) << k;
      EXPECT_TRUE(torch::allclose(state.exp_avg_sq(), 0.001 * g * g, 1e-5, 0)) << k;
    }
  }
}

TEST_F(EarlierSet, OptimizerThreeKeepsANewLearningRate) {
  // The set was written at the default learning rate, 0.001.
  for (auto& trainer : both_ways("3", "mlp_sgdagc", {{"Learning Rate", "0.05"}})) {
    auto& t = trainer_of(*trainer);
    expect_place_values(*t.tabular_net.ptr());
    expect_place_values(**t.out_linear);
    EXPECT_EQ(t.optimizer->param_groups().at(0).options().get_lr(), 0.05);
    EXPECT_TRUE(t.optimizer->state().empty());
  }
}

TEST_F(EarlierSet, OptimizerThreeAcceptsAnAdamSetAndAnEmptyArchiveWithOneWarning) {
  fs::create_directory(dir() / "empty");
  for (const char* suffix : {"_tnet.pt", "_linp.pt"})
    fs::copy_file(kFixtures / (std::string("mlp_adam") + suffix), dir() / "empty" / (std::string("e") + suffix));
  torch::serialize::OutputArchive().save_to((dir() / "empty/e_optim.pt").string());
  struct Case {
    const char* what;
    fs::path folder;
    std::string prefix;
  };
  for (const auto& c : {Case{"an Adam set", kFixtures, "mlp_adam"}, Case{"an empty archive", dir() / "empty", "e"}}) {
    SCOPED_TRACE(c.what);
    const auto optim_path = (c.folder / (c.prefix + "_optim.pt")).string();
    for (const bool at_assembly : {true, false}) {
      SCOPED_TRACE(at_assembly ? "at assembly" : "VdLoadModel");
      LogCapture log;
      auto trainer = loaded("3", c.folder, c.prefix, at_assembly);
      auto& t = trainer_of(*trainer);
      expect_place_values(*t.tabular_net.ptr());
      EXPECT_TRUE(t.optimizer->state().empty());
      const auto lines = log.lines();
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[0].rfind("warning ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(optim_path), std::string::npos) << lines[0];
    }
  }
}

TEST_F(Checkpoint, OptimizerThreeRestoresItsOwnMomentumBitForBit) {
  auto data = testing::tabular_classes(20, 6, 3, 8);
  ASSERT_EQ(data->build(3, false), 0);
  auto with_momentum = [&] {
    auto trainer = mlp(*data, "", {{"Optimizer", "3"}});
    auto& options =
        static_cast<torch::optim::SGDAGCOptions&>(trainer_of(*trainer).optimizer->param_groups().at(0).options());
    options.momentum(0.9);
    return trainer;
  };
  auto step = [](VdTrainer& t) {
    int k = 0;
    for (auto& p : t.train_params) p.mutable_grad() = torch::full_like(p, 0.01 * ++k);
    t.optimizer->step();
  };
  auto momentum_of = [](VdTrainer& t) {
    std::vector<at::Tensor> buffers;
    for (const auto& p : t.optimizer->param_groups().at(0).params())
      buffers.push_back(static_cast<const torch::optim::SGDParamState&>(
                            *t.optimizer->state().at(c10::guts::to_string(p.unsafeGetTensorImpl())))
                            .momentum_buffer());
    return buffers;
  };
  auto saved = with_momentum();
  step(trainer_of(*saved));
  step(trainer_of(*saved));
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(saved->handle, &where, &prefix), 0) << saved->error();

  auto resumed = with_momentum();
  ASSERT_EQ(VdLoadModel(resumed->handle, &where, &prefix), 0) << resumed->error();
  const auto expected = momentum_of(trainer_of(*saved));
  const auto got = momentum_of(trainer_of(*resumed));
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(torch::equal(got[i], expected[i])) << i;
  step(trainer_of(*saved));
  step(trainer_of(*resumed));
  EXPECT_EQ(predict(*resumed, *data), predict(*saved, *data));
}

// A module archive as libtorch writes it, less the feature-weight rows: the files of an engine
// that kept the rows out of its checkpoints.
void save_without_feature_rows(const torch::nn::Module& module, torch::serialize::OutputArchive& archive) {
  for (const auto& p : module.named_parameters(/*recurse=*/false)) archive.write(p.key(), p.value());
  if (!dynamic_cast<const XWeightImpl*>(&module))
    for (const auto& b : module.named_buffers(/*recurse=*/false)) archive.write(b.key(), b.value(), true);
  for (const auto& child : module.named_children()) {
    torch::serialize::OutputArchive child_archive(archive.compilation_unit());
    save_without_feature_rows(*child.value(), child_archive);
    archive.write(child.key(), child_archive);
  }
}

TEST_F(Checkpoint, ASetWithoutFeatureWeightRowsLoadsAndTheFirstBatchFillsTheRow) {
  auto data = testing::tabular_classes(40, 6, 3, 9);
  data->column_values = {1.5f, 0.5f, 2.0f, 1.0f, 0.25f, 3.0f};
  data->record.column_values = &data->column_values;
  ASSERT_EQ(data->build(3, true), 0);
  auto test = testing::tabular_classes(20, 6, 3, 10);
  ASSERT_EQ(test->build(3, false), 0);
  auto saved = mlp(*data);
  perturb(trainer_of(*saved));
  const std::string prefix = "m";
  const auto where = dir_text();
  ASSERT_EQ(VdSaveModel(saved->handle, &where, &prefix), 0) << saved->error();
  torch::serialize::OutputArchive archive;
  save_without_feature_rows(*trainer_of(*saved).tabular_net.ptr(), archive);
  archive.save_to(file("m_tnet.pt"));

  auto by_load = mlp(*data);
  ASSERT_EQ(VdLoadModel(by_load->handle, &where, &prefix), 0) << by_load->error();
  auto at_assembly = mlp(*data, file("m"));
  for (auto* trainer : {by_load.get(), at_assembly.get()}) {
    auto& t = trainer_of(*trainer);
    auto buffers = t.tabular_net.ptr()->named_buffers();
    EXPECT_EQ(buffers["MLP.0.weight"].numel(), 0);
    for (size_t i = 0; i < t.train_params.size(); ++i)
      EXPECT_TRUE(torch::equal(t.train_params[i], trainer_of(*saved).train_params[i])) << i;

    trainer->set("Epochs", "1");
    trainer->set("Response Size", "3");
    std::vector<long> targets(20);
    std::vector<float> embeddings(20 * 8), outputs(20 * 3);
    std::vector<unsigned char> unused;
    ASSERT_EQ(VdTrain(trainer->handle, data->handle, nullptr, test->handle, &targets, &embeddings, &unused, &outputs,
                      [](std::vector<std::string>) { return 0; }),
              0)
        << trainer->error();
    EXPECT_TRUE(torch::equal(t.tabular_net.ptr()->named_buffers()["MLP.0.weight"],
                             torch::tensor(data->column_values).reshape({1, 6})));
  }
}

}  // namespace
// Adam, AdamW and SGD read only their own layout: another optimizer's file is refused with a text
// that names it, at assembly and by VdLoadModel.
TEST_F(EarlierSet, AnotherOptimizersFileIsRefusedNamingIt) {
  const std::string prefix = "mlp_sgdagc";
  const auto where = kFixtures.string();
  const auto optim_file = (kFixtures / "mlp_sgdagc_optim.pt").string();
  const Settings adam{{"Do Image Model", "false"}, {"Input Size", "3"}, {"Layer Sizes", "4 2"}, {"Optimizer", "0"}};
  for (const bool at_assembly : {true, false}) {
    HostTrainer trainer;
    for (const auto& [key, value] : adam) trainer.set(key, value);
    int result = 0;
    if (at_assembly) {
      trainer.set("Model Load Path", (kFixtures / prefix).string());
      result = trainer.prepare(*data);
    } else {
      ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
      result = VdLoadModel(trainer.handle, &where, &prefix);
    }
    EXPECT_EQ(result, 1) << at_assembly;
    EXPECT_NE(trainer.error().find("Cannot read the optimizer state in " + optim_file), std::string::npos)
        << trainer.error();
    EXPECT_EQ(trainer.error().find("INTERNAL ASSERT"), std::string::npos) << trainer.error();
  }
}

}  // namespace vandel
