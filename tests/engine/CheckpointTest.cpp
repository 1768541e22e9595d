#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "engine/Handles.h"

namespace vandel {
namespace {

using testing::HostSet;
using testing::HostTrainer;
namespace fs = std::filesystem;

VdTrainer& trainer_of(HostTrainer& host) { return *host.handle->object; }

class Checkpoint : public testing::TempDirTest {
 protected:
  void SetUp() override { testing::begin_console_capture(); }
  void TearDown() override { testing::end_console_capture(); }

  // A tabular MLP trainer over `data`, assembled.
  std::unique_ptr<HostTrainer> mlp(HostSet& data, const std::string& load_path = "") {
    auto trainer = std::make_unique<HostTrainer>();
    trainer->set("Do Image Model", "false");
    trainer->set("Input Size", "6");
    trainer->set("Layer Sizes", "10 8");
    trainer->set("Model Load Path", load_path);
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
  const auto& stem = body_of(trainer).named_parameters()["conv_stem.weight"];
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
  const std::string command = "VANDEL_HANDOFF_DIR='" + dir_text() + "' '" + self +
                              "' --gtest_filter=Checkpoint.HandOffWriterTrainsAndSaves > /dev/null";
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

TEST_F(Checkpoint, SaveAndLoadNeedAPreparedModel) {
  HostTrainer trainer;
  const std::string prefix = "m";
  const auto where = dir_text();
  EXPECT_EQ(VdSaveModel(trainer.handle, &where, &prefix), 1);
  EXPECT_EQ(VdLoadModel(trainer.handle, &where, &prefix), 1);
  EXPECT_NE(trainer.error(), "None");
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

}  // namespace
}  // namespace vandel
