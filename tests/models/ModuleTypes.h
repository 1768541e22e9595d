#pragma once
// Readable views of a module tree for structure assertions.

#include <torch/torch.h>

#include <string>
#include <vector>

namespace vandel::testing {

// "torch::nn::BatchNorm1dImpl" -> "BatchNorm1d", "vision::models::Flatten" -> "Flatten".
inline std::string short_type(const std::string& name) {
  const auto scope = name.rfind("::");
  std::string type = scope == std::string::npos ? name : name.substr(scope + 2);
  const std::string suffix = "Impl";
  if (type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0) {
    type.erase(type.size() - suffix.size());
  }
  return type;
}

// Short type names of a module's direct children, in order.
inline std::vector<std::string> child_types(const torch::nn::Module& module) {
  std::vector<std::string> types;
  for (const auto& child : module.children()) {
    types.push_back(short_type(child->name()));
  }
  return types;
}

// Registered names of a module's direct children, in order.
inline std::vector<std::string> child_names(const torch::nn::Module& module) { return module.named_children().keys(); }

// Whether two modules hold the same parameters and buffers: the same names in the same order, and
// equal shapes and values.
inline bool same_state(const torch::nn::Module& a, const torch::nn::Module& b) {
  const auto equal = [](const torch::OrderedDict<std::string, at::Tensor>& x,
                        const torch::OrderedDict<std::string, at::Tensor>& y) {
    if (x.keys() != y.keys()) return false;
    for (const auto& item : x) {
      if (!torch::equal(item.value(), y[item.key()])) return false;
    }
    return true;
  };
  return equal(a.named_parameters(), b.named_parameters()) && equal(a.named_buffers(), b.named_buffers());
}

}  // namespace vandel::testing
