#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "HostData.h"
#include "engine/Handles.h"

namespace vandel {
namespace {

using testing::HostTrainer;
using Settings = std::vector<std::pair<std::string, std::string>>;

class ImageBody : public ::testing::Test {
 protected:
  void SetUp() override { testing::begin_console_capture(); }
  void TearDown() override { testing::end_console_capture(); }
};

// Images of a side that the image body cannot take are refused at assembly, naming the data set's
// Image Size and the sides the body takes; they failed in the first batch with libtorch's shape
// text. The sides by hand: LeNet's side 5 takes 4 * 5 + 8 to 4 * 5 + 11; CustomConv2d's 3 x 3
// convolutions keep the side and its pooling needs 2 pixels, and with the head "None" its fully
// connected layer takes the maps of its own Image Size only (28 -> 14, also reached from 29).
// EfficientNet-B0 and NFNet34 pool adaptively and take any side. What is accepted trains.
TEST_F(ImageBody, ImagesOfASideTheBodyCannotTakeAreRefused) {
  struct Case {
    const char* label;
    const char* model;
    int side;
    Settings settings;
    std::string error;  // empty: accepted
  };
  const Settings keeps_maps = {{"Pooling Layers", "Max None"}};
  const Case cases[] = {
      {"LeNet, 32 pixels",
       "0",
       32,
       {},
       "The data set's Image Size 32 does not fit LeNet5, which takes images of 28 to 31 pixels a side."},
      {"LeNet, 27 pixels",
       "0",
       27,
       {},
       "The data set's Image Size 27 does not fit LeNet5, which takes images of 28 to 31 pixels a side."},
      {"LeNet, 31 pixels", "0", 31, {}, ""},
      {"CustomConv2d, 1 pixel",
       "1",
       1,
       {},
       "The data set's Image Size 1 does not fit CustomConv2d, which takes images of at least 2 pixels a side."},
      {"CustomConv2d, 64 pixels", "1", 64, {}, ""},
      {"CustomConv2d keeping its maps, 32 pixels", "1", 32, keeps_maps,
       "The data set's Image Size 32 does not fit CustomConv2d, which takes images of 28 to 29 pixels a side."},
      {"CustomConv2d keeping its maps, 29 pixels", "1", 29, keeps_maps, ""},
      {"CustomConv2d keeping the maps of its own Image Size 32",
       "1",
       32,
       {{"Pooling Layers", "Max None"}, {"Image Size", "32"}},
       ""},
      {"NFNet34, 9 pixels", "3", 9, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto train = testing::image_classes(8, 2, c.side, 1);
    auto test = testing::image_classes(4, 2, c.side, 2);
    for (auto* set : {train.get(), test.get()}) set->set("Image Size", std::to_string(c.side));
    ASSERT_EQ(train->build(2, true, 4), 0) << train->error();
    ASSERT_EQ(test->build(2, false), 0) << test->error();
    HostTrainer trainer;
    trainer.set("Image Model", c.model);
    trainer.set("Response Size", "2");
    trainer.set("Epochs", "1");
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    const int prepared = trainer.prepare(*train);
    if (!c.error.empty()) {
      EXPECT_EQ(prepared, 1);
      EXPECT_EQ(trainer.error(), c.error);
      EXPECT_TRUE(trainer.handle->object->image_net.is_empty());
      continue;
    }
    ASSERT_EQ(prepared, 0) << trainer.error();
    std::vector<long> targets(4);
    std::vector<float> embeddings(4 * 16), predictions(4 * 2, NAN);
    std::vector<unsigned char> unused;
    testing::MessageLog log;
    ASSERT_EQ(VdTrain(trainer.handle, train->handle, nullptr, test->handle, &targets, &embeddings, &unused,
                      &predictions, log.callback()),
              0)
        << trainer.error();
    for (const float p : predictions) EXPECT_TRUE(std::isfinite(p));
  }
}

}  // namespace
}  // namespace vandel
