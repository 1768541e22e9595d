// The checkpoint file set: one file per trained part of a trainer, named by a common prefix.
//   "_optim.pt" optimizer state     "_inet.pt" built-in image body
//   "_jnet.pt"  TorchScript body    "_tnet.pt" tabular model       "_linp.pt" final layer
// The trainer's walk over its parts (VdTrainer::for_each_part) names each part's file.
// Module files hold the parameters and buffers under their registered names, so a file set fits
// only a trainer assembled with the same configuration.
//
// A set is written whole or not at all, and read whole before any part changes: a save or a load
// that fails leaves the files, the networks and the optimizer as they were. Every file of a save
// carries the save's stamp, so that a set mixed from two saves (a crash between two renames, a
// file copied over from elsewhere) is refused instead of loading as one.

#include <opencv2/core.hpp>
#include <opencv2/core/utils/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <variant>

#include "VdLog.h"
#include "common/Params.h"
#include "common/RegularFile.h"
#include "engine/Assembly.h"
#include "engine/AtomicFiles.h"
#include "engine/CheckpointArchive.h"
#include "engine/CheckpointStructure.h"
#include "engine/Guard.h"
#include "engine/OptimizerKinds.h"
#include "models/MLP.h"

namespace vandel {
namespace {

// `text` as a sentence: the engine's own clauses end without a full stop, libtorch's and the
// optimizers' texts often with one.
std::string sentence(std::string text) {
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

using NamedTensors = std::vector<std::pair<std::string, at::Tensor>>;

std::string shape_text(const at::Tensor& tensor) {
  std::string text = "[";
  for (int64_t d = 0; d < tensor.dim(); ++d) text += (d ? ", " : "") + std::to_string(tensor.size(d));
  return text + "]";
}

void check_same_shape(const std::string& name, const at::Tensor& own, const at::Tensor& value) {
  if (value.sizes() != own.sizes())
    throw std::runtime_error("its entry " + name + " has the shape " + shape_text(value) + "; the model expects " +
                             shape_text(own));
}

// A stored value takes the place of `own` only as what the engine writes: a dense tensor of the
// same element type, within its storage. The file's structure was checked before libtorch read
// it; code a module runs while it loads can still make other tensors. `what` names the value
// ("its entry MLP.0.weight").
void check_dense_like(const std::string& what, const at::Tensor& own, const at::Tensor& value) {
  if (value.layout() != at::kStrided || value.is_quantized() || !value.has_storage())
    throw std::runtime_error(what + " is no dense tensor");
  if (value.scalar_type() != own.scalar_type())
    throw std::runtime_error(what + " holds " + std::string(c10::toString(value.scalar_type())) +
                             " values; the model expects " + c10::toString(own.scalar_type()));
  const auto element_size = static_cast<int64_t>(value.element_size());
  const auto elements = static_cast<int64_t>(value.storage().nbytes()) / element_size;
  if (const auto fault =
          tensor_layout_fault(value.sizes().vec(), value.strides().vec(), value.storage_offset(), elements))
    throw std::runtime_error(what + " " + *fault);
}

// Reads every stored tensor the module tree expects, checking shapes, before writing any.
void collect(torch::serialize::InputArchive& archive, torch::nn::Module& module, const std::string& prefix,
             NamedTensors& destinations, std::vector<at::Tensor>& stored) {
  auto take = [&](const std::string& key, const at::Tensor& own, bool is_buffer) {
    at::Tensor value;
    if (!archive.try_read(key, value, is_buffer)) {
      // Sets written before feature-weight rows were stored have none: the row stays as it is
      // (unprimed in a fresh model) and the first input fills it.
      if (is_buffer && dynamic_cast<const XWeightImpl*>(&module)) return;
      throw std::runtime_error("it has no entry " + prefix + key);
    }
    // A buffer without values yet (a feature-weight row before its first input) takes the
    // stored shape: its shape comes from the data, not from the options.
    if (!(is_buffer && own.numel() == 0)) check_same_shape(prefix + key, own, value);
    check_dense_like("its entry " + prefix + key, own, value);
    destinations.emplace_back(prefix + key, own);
    stored.push_back(value);
  };
  for (const auto& parameter : module.named_parameters(/*recurse=*/false))
    take(parameter.key(), parameter.value(), false);
  for (const auto& buffer : module.named_buffers(/*recurse=*/false)) take(buffer.key(), buffer.value(), true);
  for (const auto& child : module.named_children()) {
    torch::serialize::InputArchive child_archive;
    if (!archive.try_read(child.key(), child_archive))
      throw std::runtime_error("it has no module " + prefix + child.key());
    collect(child_archive, *child.value(), prefix + child.key() + ".", destinations, stored);
  }
}

void copy_all(const NamedTensors& destinations, const std::vector<at::Tensor>& stored) {
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < destinations.size(); ++i) {
    auto& own = destinations[i].second;
    if (own.sizes() == stored[i].sizes())
      own.copy_(stored[i]);
    else
      own.set_data(stored[i].to(own.options()));
  }
}

// libtorch's readers match saved state to parameters by position only; state of another shape
// would fail in the middle of a later step.
void check_state_fits(const torch::optim::Optimizer& optimizer, const OptimizerKind& kind) {
  size_t index = 0;
  for (const auto& group : optimizer.param_groups()) {
    for (const auto& parameter : group.params()) {
      const auto found = optimizer.state().find(c10::guts::to_string(parameter.unsafeGetTensorImpl()));
      // libtorch's reader moves each stored state to the parameters that name it, so a second
      // parameter naming the same one is left with none.
      if (found != optimizer.state().end() && !found->second)
        throw std::runtime_error("it names the state of parameter " + std::to_string(index) +
                                 " for another parameter too");
      if (found != optimizer.state().end())
        for (const auto& tensor : kind.state_tensors(*found->second)) {
          if (!tensor.defined()) continue;
          const auto what = "the state of parameter " + std::to_string(index);
          if (tensor.sizes() != parameter.sizes())
            throw std::runtime_error(what + " has the shape " + shape_text(tensor) + "; the model expects " +
                                     shape_text(parameter));
          check_dense_like(what, parameter, tensor);
        }
      ++index;
    }
  }
}

using Part = std::variant<torch::optim::Optimizer*, torch::nn::Module*, torch::jit::Module*>;

struct PartFile {
  const char* suffix;
  Part part;
};

// The trainer's parts that have a file, in the order of the file set.
std::vector<PartFile> parts_of(VdTrainer& trainer) {
  std::vector<PartFile> parts;
  if (trainer.optimizer) parts.push_back({"_optim.pt", trainer.optimizer.get()});
  trainer.for_each_part([&](const VdTrainer::NetworkPart& part) {
    if (part.suffix != nullptr) std::visit([&](auto* module) { parts.push_back({part.suffix, module}); }, part.module);
  });
  return parts;
}

// The part's file in memory, so that no file writer of libtorch's runs (and throws from its
// destructor) on a failing disk.
std::string serialized(const Part& part) {
  if (const auto* script = std::get_if<torch::jit::Module*>(&part)) {
    std::ostringstream out;
    (*script)->save(out);
    return out.str();
  }
  torch::serialize::OutputArchive archive;
  if (const auto* optimizer = std::get_if<torch::optim::Optimizer*>(&part))
    (*optimizer)->save(archive);
  else
    std::get<torch::nn::Module*>(part)->save(archive);
  std::string bytes;
  archive.save_to([&bytes](const void* data, size_t size) {
    bytes.append(static_cast<const char*>(data), size);
    return size;
  });
  return bytes;
}

// The stamp of a save: the checksum of every file it writes, by suffix. Two saves of the same
// values write the same bytes; any other two differ in the stamp.
void stamp_set(std::vector<FileBytes>& files, const std::vector<PartFile>& parts) {
  std::string stamp = "Vandel checkpoint set";
  for (size_t i = 0; i < files.size(); ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(checksum(files[i].bytes)));
    stamp += std::string(" ") + parts[i].suffix + "=" + digits;
  }
  for (auto& file : files) set_archive_comment(file.bytes, stamp);
}

struct ReadFile {
  const PartFile* part;
  std::string path;
  std::string bytes;
  std::string stamp;      // "" in a file of an earlier engine
  std::string structure;  // the name of its structure record, as a host can read it
};

// The whole file at `path`, refused with the path and the reason; with `skip_unopened`, a file
// that cannot be opened (missing, not readable) is none. A FIFO or a device is refused either way,
// before it is opened for reading.
std::optional<std::string> read_file(const std::string& path, bool skip_unopened) {
  std::optional<RegularFile> file;
  try {
    file.emplace(path);
  } catch (const FileRefusal& refusal) {
    if (skip_unopened && refusal.error != 0) return std::nullopt;
    throw std::runtime_error("Cannot open the checkpoint file " + path + ": " + refusal.what() + ".");
  }
  try {
    return file->read_all();
  } catch (const FileRefusal& refusal) {
    throw std::runtime_error("Cannot read the checkpoint file " + path + ": " + refusal.what() + ".");
  }
}

// The files of one save carry one stamp. The stamp most of the stamped files carry is taken for
// the set's (the first one's when as many carry another); the first file with another stamp is
// named. A file of an earlier engine carries none and cannot say which save wrote it: it loads as
// it did.
void check_one_save(const std::vector<ReadFile>& files) {
  std::map<std::string, size_t> carriers;
  for (const auto& file : files)
    if (!file.stamp.empty()) ++carriers[file.stamp];
  if (carriers.size() <= 1) return;
  const ReadFile* of_the_set = nullptr;
  for (const auto& file : files)
    if (!file.stamp.empty() && (!of_the_set || carriers[file.stamp] > carriers[of_the_set->stamp])) of_the_set = &file;
  for (const auto& file : files)
    if (!file.stamp.empty() && file.stamp != of_the_set->stamp)
      throw std::runtime_error(file.path + " comes from another save than " + of_the_set->path +
                               ": the files of a checkpoint set must all come from one save.");
}

// Everything a load will change, read and checked against the parts; `commit` changes them.
class StagedLoad {
 public:
  explicit StagedLoad(torch::Device device) : device_(device) {}

  void add(const ReadFile& file) {
    const auto& part = file.part->part;
    if (const auto* optimizer = std::get_if<torch::optim::Optimizer*>(&part)) {
      try {
        add_optimizer(**optimizer, file);
      } catch (const std::exception& e) {
        throw std::runtime_error("Cannot read the optimizer state in " + file.path + ": " + sentence(failure_text(e)));
      }
      return;
    }
    try {
      if (const auto* script = std::get_if<torch::jit::Module*>(&part)) {
        add_script(**script, file);
      } else {
        torch::serialize::InputArchive archive;
        read_module(file, [&] { archive.load_from(file.bytes.data(), file.bytes.size(), device_); });
        collect(archive, *std::get<torch::nn::Module*>(part), "", destinations_, stored_);
      }
    } catch (const std::exception& e) {
      throw std::runtime_error("Cannot read the checkpoint file " + file.path + ": " + sentence(failure_text(e)));
    }
  }

  // Nothing here can fail: every value was checked to fit.
  void commit() {
    if (optimizer_) optimizer_->state() = std::move(optimizer_state_->state());
    copy_all(destinations_, stored_);
    for (const auto& warning : warnings_) VD_LOG_WARNING("{}", warning);
  }

 private:
  void add_optimizer(torch::optim::Optimizer& optimizer, const ReadFile& file) {
    const auto* kind = kind_of(optimizer);
    if (!kind) throw std::runtime_error("the trainer's optimizer is of an unknown kind");
    torch::serialize::InputArchive archive;
    read_module(file, [&] { archive.load_from(file.bytes.data(), file.bytes.size(), device_); });
    auto staged = kind->stateless_copy(optimizer);
    if (const auto note = kind->read_state(*staged, archive)) warnings_.push_back(file.path + " " + sentence(*note));
    check_state_fits(*staged, *kind);
    optimizer_ = &optimizer;
    optimizer_state_ = std::move(staged);
  }

  // libtorch's reading of the module a checked file holds. What it refuses (code that does not
  // compile, values that do not fit their classes) it words with the file's own bytes, which no
  // host should be shown: the refusal names the structure instead.
  template <typename Read>
  static void read_module(const ReadFile& file, Read read) {
    try {
      read();
    } catch (const std::exception&) {
      throw std::runtime_error("the module its record " + file.structure + " describes cannot be built");
    }
  }

  // The stored body's values go into the body the trainable list and the optimizer hold.
  void add_script(const torch::jit::Module& module, const ReadFile& file) {
    std::istringstream in(file.bytes);
    torch::jit::Module loaded;
    read_module(file, [&] { loaded = torch::jit::load(in, device_); });
    auto pair_up = [&](auto own_list, auto stored_list) {
      std::map<std::string, at::Tensor> by_name;
      for (const auto& item : stored_list) by_name.emplace(item.name, item.value);
      for (const auto& item : own_list) {
        const auto found = by_name.find(item.name);
        if (found == by_name.end()) throw std::runtime_error("it has no entry " + item.name);
        check_same_shape(item.name, item.value, found->second);
        check_dense_like("its entry " + item.name, item.value, found->second);
        destinations_.emplace_back(item.name, item.value);
        stored_.push_back(found->second);
      }
    };
    pair_up(module.named_parameters(), loaded.named_parameters());
    pair_up(module.named_buffers(), loaded.named_buffers());
  }

  torch::Device device_;
  NamedTensors destinations_;
  std::vector<at::Tensor> stored_;
  torch::optim::Optimizer* optimizer_ = nullptr;
  std::unique_ptr<torch::optim::Optimizer> optimizer_state_;
  std::vector<std::string> warnings_;
};

// Reads the files of `parts` (each at `path_of(suffix)`), checks that each is whole, that each fits
// its part and that all come from one save, and only then changes the parts. With
// `skip_unopened`, a file that cannot be opened is left out.
template <typename PathOf>
void load_parts(const std::vector<PartFile>& parts, PathOf path_of, const torch::Device& device, bool skip_unopened) {
  std::vector<ReadFile> files;
  for (const auto& part : parts) {
    auto path = path_of(part.suffix);
    if (auto bytes = read_file(path, skip_unopened))
      files.push_back({&part, std::move(path), std::move(*bytes), "", ""});
  }
  for (auto& file : files) {
    try {
      const CheckedArchive archive(file.bytes);
      file.structure = check_structure(archive, !std::holds_alternative<torch::jit::Module*>(file.part->part));
      file.stamp = archive.comment();
    } catch (const DamagedArchive& damage) {
      throw std::runtime_error(file.path + " " + sentence(damage.what()));
    }
  }
  // The networks' files are fitted before the optimizer's: a set of another network is named by
  // the part that does not fit, not by the optimizer state that follows from it.
  StagedLoad staged(device);
  const auto is_optimizer = [](const ReadFile& file) {
    return std::holds_alternative<torch::optim::Optimizer*>(file.part->part);
  };
  for (const auto& file : files)
    if (!is_optimizer(file)) staged.add(file);
  for (const auto& file : files)
    if (is_optimizer(file)) staged.add(file);
  // After the fit: a file from another model is named by what does not fit, which says more than
  // its stamp.
  check_one_save(files);
  staged.commit();
}

// The parts of an assembled trainer: a save or a load before assembly has nothing to pair files
// with.
std::vector<PartFile> assembled_parts(VdTrainer& trainer) {
  if (!trainer.optimizer)
    throw std::runtime_error("Expected an assembled model with an optimizer; prepare the model first.");
  return parts_of(trainer);
}

}  // namespace

void reload_checkpoint(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const auto& prefix = param_text(trainer_params(trainer.params), "Model Load Path");
  if (prefix.empty()) return;
  auto parts = parts_of(trainer);
  // Assembly reads the optimizer's file last.
  std::stable_partition(parts.begin(), parts.end(), [](const PartFile& file) {
    return !std::holds_alternative<torch::optim::Optimizer*>(file.part);
  });
  // The file as the host named it, so that a refusal names it so too: opening it follows any
  // link as its canonical form would.
  load_parts(
      parts, [&](const char* suffix) { return prefix + suffix; }, torch::Device(assembly.device),
      /*skip_unopened=*/true);
}

}  // namespace vandel

int VdTrainer::saveModel(std::string directory, std::string prefix) {
  return vandel::guarded(exception_text, [&] {
    const auto parts = vandel::assembled_parts(*this);
    std::vector<vandel::FileBytes> files;
    for (const auto& file : parts)
      files.push_back({cv::utils::fs::join(directory, prefix + file.suffix), vandel::serialized(file.part)});
    vandel::stamp_set(files, parts);
    vandel::write_files_together(files);
    return 0;
  });
}

int VdTrainer::loadModel(std::string directory, std::string prefix) {
  return vandel::guarded(exception_text, [&] {
    vandel::load_parts(
        vandel::assembled_parts(*this),
        [&](const char* suffix) { return cv::utils::fs::join(directory, prefix + suffix); },
        torch::Device(vandel::param_text(vandel::trainer_params(params), "Device String")), /*skip_unopened=*/false);
    return 0;
  });
}
