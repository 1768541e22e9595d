#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
