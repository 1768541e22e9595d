#pragma once
// The test bench's options record, filled from its command line and completed by the engine's
// VdUpdateOptions.

#include <map>
#include <string>
#include <tuple>

// Model numbers as the trainer parameters "Image Model" and "Tabular Model" take them; the
// command line reads them as plain integers.
enum ImageModelType : int {};
enum TabularModelType : int {};

struct VdOptions {
  VdOptions() = default;

  // Free-form parameter maps of the host; nothing in the engine reads them.
  std::map<std::string, std::string> params;
  std::map<std::string, int> int_params;
  std::map<std::string, double> float_params;

  std::string train_dir = "/Users/Shared/MNIST-JPG/MNIST Dataset JPG format/MNIST - JPG - training";
  std::string valid_dir = "/Users/Shared/MNIST-JPG/MNIST Dataset JPG format/MNIST - JPG - testing";
  std::string work_dir = "./";
  std::string extension = "jpg";
  std::string device = "cpu";  // written by VdUpdateOptions: "cuda:0" or "cpu"
  std::string checkpoint;      // made canonical by VdUpdateOptions when set
  std::string save_dir;        // made canonical and created by VdUpdateOptions
  std::string save_prefix = "model";
  std::string pretrained = "D:/dogs-vs-cats/resnet34_without_last_layer.pt";
  int max_train_samples = 0;
  int max_valid_samples = 0;
  int batch_size = 128;
  int max_epochs = 3;
  int workers = 4;
  int seed = 0;
  int dim = 25088;
  int image_size = 28;
  bool cuda_available = false;  // written by VdUpdateOptions
  // -1 marks an optimizer option that was not given.
  double lr = 0.001;
  double clipping = -1.0;
  double dampening = -1.0;
  double momentum = -1.0;
  double epsilon = -1.0;
  double weight_decay = -1.0;
  std::tuple<double, double> betas{-1.0, -1.0};
  bool nesterov = false;
  bool amsgrad = false;
  ImageModelType image_model{};
  TabularModelType tabular_model{};
};
