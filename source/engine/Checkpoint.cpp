#include "engine/Checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

#include "VdLog.h"
#include "common/Params.h"
#include "engine/Assembly.h"
#include "engine/Guard.h"
#include "models/MLP.h"
#include "optim/SGD_AGC.h"

namespace vandel {
namespace {

std::string reason(int error) { return std::system_category().message(error); }

[[noreturn]] void cannot_write(const std::string& path, const std::string& why) {
  throw std::runtime_error("Cannot write the checkpoint file " + path + ": " + why + ".");
}

// Where the bytes of `path` go: the file itself, or the file a link names, so that a set kept on
// another disk behind links is written there. Anything but a regular file (a folder, a device) is
// refused before any file of the set is touched, so the rename can never replace it.
std::string file_behind(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return path;
    cannot_write(path, reason(errno));
  }
  std::string target = path;
  if (S_ISLNK(info.st_mode)) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved || ::stat(resolved.get(), &info) != 0) cannot_write(path, reason(errno));
    target = resolved.get();
  }
  if (S_ISDIR(info.st_mode)) cannot_write(path, reason(EISDIR));
  if (!S_ISREG(info.st_mode)) cannot_write(path, "it is not a regular file");
  return target;
}

// A file written under a temporary name beside its target: the same folder, so that the rename
// into place cannot cross file systems. Until `commit`, going away removes it again.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)), target_(file_behind(path_)) {
    std::mt19937_64 random(std::random_device{}());
    // O_EXCL: a name that exists, a planted link included, is never opened.
    for (int attempt = 0; fd_ < 0; ++attempt) {
      char tag[24];
      std::snprintf(tag, sizeof tag, ".tmp%012llx", static_cast<unsigned long long>(random() >> 16));
      temp_ = target_ + tag;
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && (errno != EEXIST || attempt == 99)) cannot_write(path_, reason(errno));
    }
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Every byte, then fsync and close, each checked: the file is complete on disk or this throws.
  void write(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) cannot_write(path_, reason(errno));
      done += static_cast<size_t>(written);
    }
    if (::fsync(fd_) != 0) cannot_write(path_, reason(errno));
    if (::close(std::exchange(fd_, -1)) != 0) cannot_write(path_, reason(errno));
  }

  void commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      throw std::runtime_error("Cannot replace the checkpoint file " + path_ + ": " + reason(error) + ".");
    }
    committed_ = true;
  }

 private:
  std::string path_;
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

using NamedTensors = std::vector<std::pair<std::string, at::Tensor>>;

std::string shape_text(const at::Tensor& tensor) {
  std::string text = "[";
  for (int64_t d = 0; d < tensor.dim(); ++d) text += (d ? ", " : "") + std::to_string(tensor.size(d));
  return text + "]";
}

void check_same_shape(const std::string& name, const at::Tensor& own, const at::Tensor& value) {
  if (value.sizes() != own.sizes())
    throw std::runtime_error("The checkpoint entry " + name + " has the shape " + shape_text(value) +
                             "; the model expects " + shape_text(own) + ".");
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
      throw std::runtime_error("The checkpoint has no entry " + prefix + key + ".");
    }
    // A buffer without values yet (a feature-weight row before its first input) takes the
    // stored shape: its shape comes from the data, not from the options.
    if (!(is_buffer && own.numel() == 0)) check_same_shape(prefix + key, own, value);
    destinations.emplace_back(prefix + key, own);
    stored.push_back(value);
  };
  for (const auto& parameter : module.named_parameters(/*recurse=*/false))
    take(parameter.key(), parameter.value(), false);
  for (const auto& buffer : module.named_buffers(/*recurse=*/false)) take(buffer.key(), buffer.value(), true);
  for (const auto& child : module.named_children()) {
    torch::serialize::InputArchive child_archive;
    if (!archive.try_read(child.key(), child_archive))
      throw std::runtime_error("The checkpoint has no module " + prefix + child.key() + ".");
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

// An optimizer of the same kind and options over the same parameters, without state: loading an
// archive into it shows what the load would do, and leaves the optimizer itself alone.
std::unique_ptr<torch::optim::Optimizer> same_kind(const torch::optim::Optimizer& optimizer) {
  namespace optim = torch::optim;
  const auto& groups = optimizer.param_groups();
  const auto& defaults = optimizer.defaults();
  if (dynamic_cast<const optim::Adam*>(&optimizer))
    return std::make_unique<optim::Adam>(groups, static_cast<const optim::AdamOptions&>(defaults));
  if (dynamic_cast<const optim::AdamW*>(&optimizer))
    return std::make_unique<optim::AdamW>(groups, static_cast<const optim::AdamWOptions&>(defaults));
  if (dynamic_cast<const optim::SGD*>(&optimizer))
    return std::make_unique<optim::SGD>(groups, static_cast<const optim::SGDOptions&>(defaults));
  if (dynamic_cast<const optim::SGDAGC*>(&optimizer))
    return std::make_unique<optim::SGDAGC>(groups, static_cast<const optim::SGDAGCOptions&>(defaults));
  throw std::logic_error("Expected an Adam, AdamW, SGD or SGDAGC optimizer, got another kind.");
}

const char* kind_name(const torch::optim::Optimizer& optimizer) {
  namespace optim = torch::optim;
  if (dynamic_cast<const optim::Adam*>(&optimizer)) return "Adam";
  if (dynamic_cast<const optim::AdamW*>(&optimizer)) return "AdamW";
  if (dynamic_cast<const optim::SGD*>(&optimizer)) return "SGD";
  return "SGD with adaptive clipping";
}

// The per-parameter tensors of an optimizer state, each shaped like its parameter.
std::vector<at::Tensor> state_tensors(const torch::optim::OptimizerParamState& state) {
  namespace optim = torch::optim;
  if (const auto* adam = dynamic_cast<const optim::AdamParamState*>(&state))
    return {adam->exp_avg(), adam->exp_avg_sq(), adam->max_exp_avg_sq()};
  if (const auto* adamw = dynamic_cast<const optim::AdamWParamState*>(&state))
    return {adamw->exp_avg(), adamw->exp_avg_sq(), adamw->max_exp_avg_sq()};
  if (const auto* sgd = dynamic_cast<const optim::SGDParamState*>(&state)) return {sgd->momentum_buffer()};
  return {};
}

// libtorch's readers match saved state to parameters by position only; state of another shape
// would fail in the middle of a later step.
void check_state_fits(const torch::optim::Optimizer& optimizer, const std::string& path) {
  size_t index = 0;
  for (const auto& group : optimizer.param_groups()) {
    for (const auto& parameter : group.params()) {
      const auto found = optimizer.state().find(c10::guts::to_string(parameter.unsafeGetTensorImpl()));
      if (found != optimizer.state().end())
        for (const auto& tensor : state_tensors(*found->second))
          if (tensor.defined() && tensor.sizes() != parameter.sizes())
            throw std::runtime_error("The optimizer state of parameter " + std::to_string(index) + " in " + path +
                                     " has the shape " + shape_text(tensor) + "; the model expects " +
                                     shape_text(parameter) + ".");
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

// Everything a load will change, read and checked against the parts; `commit` changes them.
class StagedLoad {
 public:
  explicit StagedLoad(torch::Device device) : device_(device) {}

  void add(const Part& part, const std::string& bytes, const std::string& path) {
    if (const auto* optimizer = std::get_if<torch::optim::Optimizer*>(&part)) {
      add_optimizer(**optimizer, bytes, path);
    } else if (const auto* script = std::get_if<torch::jit::Module*>(&part)) {
      add_script(**script, bytes);
    } else {
      torch::serialize::InputArchive archive;
      archive.load_from(bytes.data(), bytes.size(), device_);
      collect(archive, *std::get<torch::nn::Module*>(part), "", destinations_, stored_);
    }
  }

  // Nothing here can fail: every value was checked to fit.
  void commit() {
    if (optimizer_) optimizer_->state() = std::move(optimizer_state_->state());
    copy_all(destinations_, stored_);
    for (const auto& warning : warnings_) VD_LOG_WARNING("{}", warning);
  }

 private:
  void add_optimizer(torch::optim::Optimizer& optimizer, const std::string& bytes, const std::string& path) {
    torch::serialize::InputArchive archive;
    archive.load_from(bytes.data(), bytes.size(), device_);
    auto staged = same_kind(optimizer);
    try {
      staged->load(archive);
    } catch (const c10::Error&) {
      // libtorch's readers assert on another layout, with a text that only confuses a host.
      throw std::runtime_error("Cannot read the optimizer state in " + path + ": it holds no " + kind_name(optimizer) +
                               " state (another kind of optimizer wrote it, or it is damaged).");
    }
    check_state_fits(*staged, path);
    if (dynamic_cast<const torch::optim::SGDAGC*>(&optimizer) && !torch::optim::SGDAGC::holds_momentum(archive))
      warnings_.push_back(path +
                          " holds no momentum of SGD with adaptive clipping (an empty archive or another "
                          "optimizer's state); training goes on with fresh momentum.");
    optimizer_ = &optimizer;
    optimizer_state_ = std::move(staged);
  }

  // The stored body's values go into the body the trainable list and the optimizer hold.
  void add_script(const torch::jit::Module& module, const std::string& bytes) {
    std::istringstream in(bytes);
    const auto loaded = torch::jit::load(in, device_);
    auto pair_up = [&](auto own_list, auto stored_list) {
      std::map<std::string, at::Tensor> by_name;
      for (const auto& item : stored_list) by_name.emplace(item.name, item.value);
      for (const auto& item : own_list) {
        const auto found = by_name.find(item.name);
        if (found == by_name.end()) throw std::runtime_error("The checkpoint has no entry " + item.name + ".");
        check_same_shape(item.name, item.value, found->second);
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

// Reads the files of `parts` (each at `path_of(suffix)`), checks every one against its part, and
// only then changes the parts. With `skip_unopened`, a file that cannot be opened is left out.
template <typename PathOf>
void load_parts(const std::vector<PartFile>& parts, PathOf path_of, const torch::Device& device, bool skip_unopened) {
  struct Read {
    const PartFile* part;
    std::string path;
    std::string bytes;
  };
  std::vector<Read> files;
  for (const auto& part : parts) {
    auto path = path_of(part.suffix);
    try {
      auto bytes = read_whole_file(path);
      files.push_back({&part, std::move(path), std::move(bytes)});
    } catch (const CannotOpen&) {
      if (!skip_unopened) throw;
    }
  }
  StagedLoad staged(device);
  for (const auto& file : files) staged.add(file.part->part, file.bytes, file.path);
  staged.commit();
}

}  // namespace

void write_files_together(const std::vector<FileBytes>& files) {
  std::vector<std::unique_ptr<PendingFile>> pending;
  for (const auto& file : files) {
    pending.push_back(std::make_unique<PendingFile>(file.path));
    pending.back()->write(file.bytes);
  }
  for (auto& file : pending) file->commit();
}

std::string read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw CannotOpen("Cannot open the checkpoint file " + path + ": " + reason(error) + ".");
  }
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open) { ::close(*open); });
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      throw std::runtime_error("Cannot read the checkpoint file " + path + ": " + reason(error) + ".");
    }
    if (count == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(count));
  }
}

void reload_checkpoint(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const auto& prefix = param_text(trainer.params, "Model Load Path");
  if (prefix.empty()) return;
  auto parts = parts_of(trainer);
  // Assembly reads the optimizer's file last.
  std::stable_partition(parts.begin(), parts.end(), [](const PartFile& file) {
    return !std::holds_alternative<torch::optim::Optimizer*>(file.part);
  });
  load_parts(
      parts, [&](const char* suffix) { return cv::utils::fs::canonical(prefix + suffix); },
      torch::Device(assembly.device), /*skip_unopened=*/true);
}

}  // namespace vandel

int VdTrainer::saveModel(std::string directory, std::string prefix) {
  return vandel::guarded(exception_text, [&] {
    if (!optimizer) throw std::runtime_error("Expected an assembled model with an optimizer; prepare the model first.");
    std::vector<vandel::FileBytes> files;
    for (const auto& file : vandel::parts_of(*this))
      files.push_back({cv::utils::fs::join(directory, prefix + file.suffix), vandel::serialized(file.part)});
    vandel::write_files_together(files);
    return 0;
  });
}

int VdTrainer::loadModel(std::string directory, std::string prefix) {
  return vandel::guarded(exception_text, [&] {
    if (!optimizer) throw std::runtime_error("Expected an assembled model with an optimizer; prepare the model first.");
    vandel::load_parts(
        vandel::parts_of(*this), [&](const char* suffix) { return cv::utils::fs::join(directory, prefix + suffix); },
        torch::Device(vandel::param_text(params, "Device String")), /*skip_unopened=*/false);
    return 0;
  });
}
