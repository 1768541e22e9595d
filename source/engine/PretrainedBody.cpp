#include <iostream>

#include "VdHelpers.h"
#include "common/Params.h"
#include "common/RegularFile.h"
#include "data/TextRowEncoder.h"
#include "engine/Assembly.h"
#include "engine/Guard.h"
#include "engine/ModelSummary.h"
#include "engine/NetworkForward.h"

namespace vandel {
namespace {

const char* const kProbeSentence = "torch deep learning is wonderful and fantastic";
const char* const kSameLengths =
    "; expected the same Max Seq Length on the trainer and the data set, one the body takes.";

bool is_floating_or_complex(at::ScalarType type) { return at::isFloatingType(type) || at::isComplexType(type); }

// The forward pass takes every batch through a built-in image model when there is one, so a
// pretrained body behind it would be loaded, listed and sized for nothing.
void refuse_beside_builtin_image_model(const Assembly& assembly, const std::string& switch_text) {
  if (!assembly.trainer.image_net.is_empty())
    throw AssemblyRefusal(switch_text +
                          " needs Do Image Model false or a TorchScript image body (Image Model 4): "
                          "the built-in image model would take every batch and leave the pretrained body unused.");
}

// A text body gets token rows: on a data set without texts it would get the batches' images or
// values, which it cannot take (its result is a tuple where those need a tensor), or lie unused
// behind a pretrained tabular body.
void refuse_without_texts(const Assembly& assembly) {
  const auto& set = *assembly.data.dataset;
  if (set.has_text) return;
  throw AssemblyRefusal("Do Text Model true puts a text body in front, but the data set has no texts: its rows are " +
                        (set.has_images ? std::string("images") : columns_text(set.columns)) +
                        "; expected Do Text Model false.");
}

// The error itself: TorchScript puts its traceback in front of it, line by line.
std::string error_line(const std::exception& failure) {
  std::string text = failure_text(failure);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto line_start = text.find_last_of('\n');
  return line_start == std::string::npos ? text : text.substr(line_start + 1);
}

// One row as the network forward hands it to a pretrained tabular body: the data set's tabular
// columns (or its images), as three coordinate planes for "PointNet". `what` describes it.
at::Tensor tabular_probe(const Assembly& assembly, const std::string& kind, std::string* what) {
  const auto& set = *assembly.data.dataset;
  if (set.has_text)
    throw AssemblyRefusal("Pretrained Tabular " + kind +
                          " takes the data set's rows of values, but its rows are texts, which the batches hand to a "
                          "text body as token ids; expected Pretrained Tabular None.");
  auto row = set.has_images ? torch::randn({1, 3, set.image_size, set.image_size})
                            : torch::randn({1, static_cast<int64_t>(set.columns)});
  *what = set.has_images ? "an image of the data set's Image Size " + std::to_string(set.image_size)
                         : "a row of the data set's " + columns_text(set.columns);
  if (kind == "PointNet") {
    if (row.numel() % 3 != 0)
      throw AssemblyRefusal("Pretrained Tabular PointNet reads each row as 3 coordinate planes, but the data set's " +
                            columns_text(set.columns) + " do not divide into 3.");
    row = row.reshape({1, 3, -1});
    *what += " as 3 coordinate planes of " + std::to_string(row.size(2));
  }
  return row.to(torch::Device(assembly.device));
}

// The batches carry rows of the data set's own Max Seq Length, the probe one of the trainer's: a
// body that takes rows of the probe's length only (one that adds a position table of that many
// rows, say) would fail on every batch. A body that takes rows of other lengths as well is left to
// take them. `failure` says how it failed on rows of the data set's length, if it did; otherwise
// it returned `features` per token there, against `probed_features` for the probe.
void refuse_unfit_row_length(int rows, int probed, std::string failure, int64_t features, int64_t probed_features) {
  if (failure.empty() && features == probed_features) return;
  if (failure.empty())
    failure = "returns " + std::to_string(features) + " features per token, not " + std::to_string(probed_features);
  throw AssemblyRefusal("The data set's Max Seq Length " + std::to_string(rows) +
                        " does not fit the text body probed with the trainer's Max Seq Length " +
                        std::to_string(probed) + ": on rows of " + std::to_string(rows) + " tokens it " + failure +
                        kSameLengths);
}

std::vector<at::Tensor> parameters_of(const torch::jit::Module& module) {
  std::vector<at::Tensor> parameters;
  for (const auto& parameter : module.parameters()) parameters.push_back(parameter);
  return parameters;
}

}  // namespace

bool takes_no_mask(const std::string& body_path) {
  constexpr size_t kTail = 16;
  if (body_path.size() < kTail) return false;
  const std::string tail = body_path.substr(body_path.size() - kTail);
  return tail == "BertTiny_body.pt" || tail == "ertSmall_body.pt";
}

void load_pretrained_body(Assembly& assembly, const std::string& path_key) {
  auto& trainer = assembly.trainer;
  const torch::Device device(assembly.device);
  const std::string path = param_text(trainer_params(trainer.params), path_key);
  // A setting left at its default names a file of another machine; libtorch's own text would
  // name neither the setting nor, for a FIFO, return at all.
  try {
    check_regular_file(path);
  } catch (const FileRefusal& refusal) {
    throw AssemblyRefusal(path_key + " " + path + " cannot be read (" + refusal.what() +
                          "); expected the file of a TorchScript body.");
  }
  std::shared_ptr<torch::jit::Module> body;
  try {
    body = std::make_shared<torch::jit::Module>(torch::jit::load(path));
  } catch (const c10::Error& error) {
    throw AssemblyRefusal(path_key + " " + path + " holds no TorchScript body: " + error.what_without_backtrace());
  }
  if (trainer.script_net) {
    assembly.remove_trainable(parameters_of(*trainer.script_net));
    // The head pooled the replaced image body's feature maps; nothing else hands it any.
    if (trainer.pool_head) assembly.remove_trainable((*trainer.pool_head)->parameters());
    trainer.pool_head.reset();
  }
  trainer.script_net = std::move(body);
  trainer.script_net->to(device);
  trainer.script_net->train(false);
  std::vector<at::Tensor> parameters;
  for (auto parameter : trainer.script_net->parameters()) {
    if (is_floating_or_complex(parameter.scalar_type())) parameter.set_requires_grad(false);
    parameters.push_back(parameter);
  }
  assembly.add_trainable(parameters);
  std::cout << "\nUsing pretrained model: " << path << std::endl;
  jdump(*trainer.script_net, 0, assembly.rows, &assembly.body_count);
}

void build_text_body(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const auto params = trainer_params(trainer.params);
  refuse_without_texts(assembly);
  refuse_beside_builtin_image_model(assembly, "Do Text Model true");
  load_pretrained_body(assembly, "Pretrained Path");
  const std::string body_path = param_text(params, "Pretrained Path");

  const std::string tokenizer_path = param_text(params, "Tokenizer Path");
  std::cout << "\nUsing tokenizer: " << tokenizer_path << std::endl;
  if (takes_no_mask(body_path)) trainer.params["Tokenizer Mask"] = "false";
  const bool with_mask = param_is(params, "Tokenizer Mask", "true");

  TextRowEncoder encoder(params);
  // Every id of the probe is printed; the body gets the first "Max Seq Length" of them.
  TextRow probe = encoder.encode(kProbeSentence + encoder.appended());
  printVector(probe.ids);
  printVector(probe.mask);

  const torch::Device device(assembly.device);
  // The probe's hidden states for a row of `length` tokens, cut or padded with 0 as the data set
  // makes its rows.
  const auto hidden_states = [&](int length) {
    const auto input = [&](std::vector<long long> values) {
      values.resize(static_cast<size_t>(length), 0);
      return first_entries(values, length).unsqueeze(0).to(device);
    };
    std::vector<c10::IValue> inputs{input(probe.ids)};
    if (with_mask) inputs.emplace_back(input(probe.mask));
    return text_hidden_states(trainer.script_net->forward(inputs));
  };
  // The probe runs last, so that what it leaves in the body is the probe's.
  const int probed = encoder.length();
  const auto rows = static_cast<int>(assembly.data.dataset->max_seq_length);
  std::string row_failure;
  int64_t row_features = 0;
  if (rows != probed) {
    try {
      row_features = hidden_states(rows).size(2);
    } catch (const std::exception& e) {
      row_failure = "fails: " + error_line(e);
    }
  }
  at::Tensor hidden;
  try {
    hidden = hidden_states(probed);
  } catch (const std::exception& e) {
    // It took the data set's rows: the trainer's length is the one it cannot take.
    if (rows == probed || !row_failure.empty()) throw;
    throw AssemblyRefusal("The trainer's Max Seq Length " + std::to_string(probed) +
                          " does not fit the text body, which takes the data set's " + std::to_string(rows) +
                          ": on rows of " + std::to_string(probed) + " tokens it fails: " + error_line(e) +
                          kSameLengths);
  }
  if (rows != probed) refuse_unfit_row_length(rows, probed, row_failure, row_features, hidden.size(2));

  std::cout << "out2" << std::endl;
  at::print(std::cout, hidden[0].slice(0, 0, 20).slice(1, 0, 10), 80);
  std::cout << std::endl;

  const auto embedding = hidden.select(1, 0);
  assembly.body_name = "the text body (Pretrained Path)";
  assembly.body_output = embedding.sizes().vec();
  assembly.set_input_size(assembly.initial_input_size + embedding.size(1));
}

void build_pretrained_tabular_body(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  refuse_beside_builtin_image_model(assembly, "Pretrained Tabular other than None");
  const auto params = trainer_params(trainer.params);
  const std::string kind = param_text(params, "Pretrained Tabular");
  load_pretrained_body(assembly, "Pretrained Tabular Path");
  std::string probed;
  const auto probe = tabular_probe(assembly, kind, &probed);

  c10::IValue result;
  // A body made for other rows passed the probe it was once measured with and failed in the
  // first batch; the data set's own row shows it now.
  try {
    result = trainer.script_net->forward({probe});
  } catch (const std::exception& e) {
    throw AssemblyRefusal("The pretrained tabular body of Pretrained Tabular Path " +
                          param_text(params, "Pretrained Tabular Path") + " cannot take " + probed + ": " +
                          error_line(e));
  }
  if (!result.isTensor())
    throw AssemblyRefusal("Expected the pretrained tabular body to return a tensor, got " + result.tagKind() + ".");
  const auto output = result.toTensor();
  if (output.dim() < 2)
    throw AssemblyRefusal(
        "Expected the pretrained tabular body to return rows of values (two or more dimensions), got " +
        std::to_string(output.dim()) + " dimensions.");
  assembly.body_name = "the pretrained tabular body (Pretrained Tabular Path)";
  assembly.body_output = output.sizes().vec();
  assembly.set_input_size(output.size(1));
}

}  // namespace vandel
