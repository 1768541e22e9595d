#pragma once
// The kinds the trainer's "Image Model" and "Tabular Model" numbers select, and the kinds its
// response and loss names select (the "Optimizer" number's are in OptimizerKinds.h). The trainer
// keeps numbers and names as the host set them; the engine reads them only through these.

#include <optional>
#include <string>
#include <vector>

namespace vandel {

enum class ImageBody { LeNet5 = 0, CustomConv2d = 1, EfficientNetB0 = 2, NFNet34 = 3 };
enum class TabularModel { MLP = 0, FTTransformer = 1, CustomConv1d = 2, RBM = 3, MixedModel = 4 };

// The kind numbered `number` among the kinds from 0 to `last`; none for any other number,
// negative ones included.
template <typename Kind>
std::optional<Kind> kind_numbered(int number, Kind last) {
  if (number < 0 || number > static_cast<int>(last)) return std::nullopt;
  return static_cast<Kind>(number);
}

// None: the TorchScript body of "Pretrained Path".
inline std::optional<ImageBody> image_body_kind(int number) { return kind_numbered(number, ImageBody::NFNet34); }

// None: no tabular model, the body's output goes to the final layer.
inline std::optional<TabularModel> tabular_model_kind(int number) {
  return kind_numbered(number, TabularModel::MixedModel);
}

// The response and loss names of a run's parameters, read once into these rather than compared
// as text on every batch. A name not listed reads as Unknown; it is refused, naming it, where a
// batch first needs it: a response type by the batch metric, a loss by the batch loss.
enum class ResponseType { Nominal, Binary, Continuous, Unknown };
enum class LossType { MSE, L1, SmoothL1, Huber, Poisson, SM, NLL, BCE, Quantile, CoxPH, Unknown };

ResponseType response_type(const std::string& name);
std::vector<ResponseType> response_types_of(const std::vector<std::string>& names);
LossType loss_type(const std::string& name);

}  // namespace vandel
