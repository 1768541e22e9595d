/*
 * Implements stochastic gradient descent that first limits each gradient, unit by unit, to a
 * fraction of the norm of the matching parameter. A step clips the gradients of a group in place,
 * then applies weight decay, momentum and the learning rate to its parameters. Momentum buffers
 * live in state_, keyed by the address of the parameter's tensor object, and step() creates them
 * on first use. Loading fills a staged optimizer over the same parameters and takes over its
 * buffers only after their shapes have been checked.
 */
#include "optim/SGD_AGC.h"

#include <torch/optim/serialize.h>

#include <string>

namespace torch::optim {

SGDAGCOptions::SGDAGCOptions(double lr) : lr_(lr) {}

double SGDAGCOptions::get_lr() const { return lr(); }

void SGDAGCOptions::set_lr(const double lr) { this->lr(lr); }

bool operator==(const SGDAGCOptions& lhs, const SGDAGCOptions& rhs) {
  return lhs.lr() == rhs.lr() && lhs.momentum() == rhs.momentum() && lhs.dampening() == rhs.dampening() &&
         lhs.weight_decay() == rhs.weight_decay() && lhs.nesterov() == rhs.nesterov();
}

// Each entry is stored under the option's own name, so renaming an option changes the archive
// format; holds_momentum() looks for three of these names.
void SGDAGCOptions::serialize(torch::serialize::OutputArchive& archive) const {
  _TORCH_OPTIM_SERIALIZE_TORCH_ARG(lr);
  _TORCH_OPTIM_SERIALIZE_TORCH_ARG(momentum);
  _TORCH_OPTIM_SERIALIZE_TORCH_ARG(dampening);
  _TORCH_OPTIM_SERIALIZE_TORCH_ARG(weight_decay);
  _TORCH_OPTIM_SERIALIZE_TORCH_ARG(nesterov);
}

// An entry absent from the archive leaves the option at its current value.
void SGDAGCOptions::serialize(torch::serialize::InputArchive& archive) {
  _TORCH_OPTIM_DESERIALIZE_TORCH_ARG(double, lr);
  _TORCH_OPTIM_DESERIALIZE_TORCH_ARG(double, momentum);
  _TORCH_OPTIM_DESERIALIZE_TORCH_ARG(double, dampening);
  _TORCH_OPTIM_DESERIALIZE_TORCH_ARG(double, weight_decay);
  _TORCH_OPTIM_DESERIALIZE_TORCH_ARG(bool, nesterov);
}

// A 4-D weight gives one norm per output filter, shaped [out, 1, 1, 1]. A matrix gives one per
// column: [[3, 0], [4, 0]] becomes [[5, 0]]. A vector gives a single scalar. All of these
// broadcast against x.
at::Tensor unitwise_norm(at::Tensor x) {
  if (x.dim() == 4) {
    return x.pow(2).sum({1, 2, 3}, /*keepdim=*/true).sqrt();
  }
  return x.pow(2).sum(0, /*keepdim=*/x.dim() >= 2).sqrt();
}

at::Tensor SGDAGC::step(LossClosure closure) {
  NoGradGuard no_grad;
  at::Tensor loss = {};
  // The closure usually runs the backward pass, so gradients are switched back on for it alone.
  // Without a closure the returned loss is an undefined tensor.
  if (closure != nullptr) {
    at::AutoGradMode enable_grad(true);
    loss = closure();
  }
  for (auto& group : param_groups_) {
    const auto& options = static_cast<const SGDAGCOptions&>(group.options());
    const double weight_decay = options.weight_decay();
    const double momentum = options.momentum();
    const double dampening = options.dampening();
    const bool nesterov = options.nesterov();
    const double clipping = options.clipping();
    const double eps = options.eps();
    const double lr = options.lr();
    const double keep = 1 - dampening;

    // Every gradient of the group is clipped before any parameter of it moves.
    for (auto& p : group.params()) {
      auto& g = p.grad();
      if (!g.defined()) {
        continue;
      }
      // The floor eps lets parameters that are still zero move; otherwise their limit would be 0
      // and their gradient would be wiped out at every step.
      const auto param_norm = torch::maximum(unitwise_norm(p.detach()), torch::tensor(eps).to(p.device()));
      const auto grad_norm = unitwise_norm(g.detach());
      const auto max_norm = param_norm * clipping;
      // With clipping 0.01, a unit of parameter norm 2 may have gradient norm 0.02; a gradient of
      // norm 0.5 is scaled by 0.04 to reach it.
      const auto trigger = grad_norm > max_norm;
      // The floor only keeps the division finite; a zero gradient never triggers.
      const auto clipped = g * (max_norm / torch::maximum(grad_norm, torch::tensor(1e-6).to(grad_norm.device())));
      // Overwrites the stored gradient, so the caller sees the clipped values after the step.
      g.detach().copy_(torch::where(trigger, clipped, g));
    }

    for (auto& p : group.params()) {
      if (!p.grad().defined()) {
        continue;
      }
      auto d_p = p.grad().data();
      if (weight_decay != 0) {
        // Out of place, so the decay term does not leak into p.grad. It is added after clipping
        // and is therefore not limited by it.
        d_p = d_p.add(p.data(), weight_decay);
      }
      if (momentum != 0) {
        at::Tensor buf;
        const auto key = c10::guts::to_string(p.unsafeGetTensorImpl());
        const auto found = state_.find(key);
        if (found == state_.end()) {
          // The first buffer is the undampened gradient. It must be a clone, since d_p may share
          // memory with p.grad, which the next backward pass changes.
          buf = torch::clone(d_p).detach();
          auto state = std::make_unique<SGDParamState>();
          state->momentum_buffer(buf);
          state_[key] = std::move(state);
        } else {
          buf = static_cast<SGDParamState&>(*found->second).momentum_buffer();
          // buf shares memory with the stored state, so this updates it. With momentum 0.9 and no
          // dampening, two gradients of 1 give 1, then 1.9.
          buf.mul_(momentum).add_(d_p, keep);
        }
        d_p = nesterov ? d_p.add(buf, momentum) : buf;
      }
      p.data().add_(d_p, -lr);
    }
  }
  return loss;
}

void SGDAGC::save(serialize::OutputArchive& archive) const {
  torch::optim::serialize<SGDParamState, SGDAGCOptions>(archive, *this);
}

namespace {

std::string shape_text(const at::Tensor& tensor) {
  if (!tensor.defined()) return "none";
  std::string text = "[";
  for (int64_t d = 0; d < tensor.dim(); ++d) text += (d ? ", " : "") + std::to_string(tensor.size(d));
  return text + "]";
}

}  // namespace

void SGDAGC::load(serialize::InputArchive& archive) {
  // Without momentum entries nothing is restored: existing buffers are dropped and the next step
  // starts new ones.
  if (!holds_momentum(archive)) {
    state_.clear();
    return;
  }
  // libtorch's reader checks the groups and hands the saved buffers to the parameters by
  // position. It reads into a copy over the same parameters, so that a refusal leaves this
  // optimizer as it was.
  SGDAGC staged(param_groups_, static_cast<const SGDAGCOptions&>(defaults()));
  torch::optim::serialize<SGDParamState, SGDAGCOptions>(archive, staged);
  for (size_t g = 0; g < param_groups_.size(); ++g) {
    const auto& params = param_groups_[g].params();
    for (size_t i = 0; i < params.size(); ++i) {
      const auto found = staged.state_.find(c10::guts::to_string(params[i].unsafeGetTensorImpl()));
      // A parameter may lack a buffer, for instance if it never had a gradient.
      if (found == staged.state_.end()) continue;
      const auto& buffer = static_cast<const SGDParamState&>(*found->second).momentum_buffer();
      // Matching by position cannot tell parameters apart, so a changed order shows up here only
      // where shapes differ.
      TORCH_CHECK(buffer.defined() && buffer.sizes() == params[i].sizes(), "Expected a momentum buffer of shape ",
                  shape_text(params[i]), " for parameter ", i, " of group ", g, ", got ", shape_text(buffer), ".");
    }
  }
  // The staged copy refers to the same tensors, so its address keys are valid here. Only the
  // buffers move over; options read from the archive are discarded with the copy.
  state_ = std::move(staged.state_);
}

// Checks presence only, and only in the first group; each lookup depends on the one before, and a
// missing key yields false instead of raising.
bool SGDAGC::holds_momentum(serialize::InputArchive& archive) {
  c10::IValue value;
  serialize::InputArchive groups;
  serialize::InputArchive first_group;
  serialize::InputArchive options;
  return archive.try_read("pytorch_version", value) && archive.try_read("param_groups", groups) &&
         groups.try_read("param_groups/0", first_group) && first_group.try_read("options", options) &&
         options.try_read("momentum", value) && options.try_read("dampening", value) &&
         options.try_read("nesterov", value);
}

}  // namespace torch::optim
