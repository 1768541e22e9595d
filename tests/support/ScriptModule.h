#pragma once
// Makers of small TorchScript files, written from C++ so tests need no Python.

#include <torch/script.h>

#include <string>
#include <utility>
#include <vector>

namespace vandel::testing {

struct ScriptParameter {
  std::string name;
  at::Tensor value;
};

// A module named `class_name` with the given parameters and TorchScript `methods` (for example
// "def forward(self, x):\n  return x @ self.weight\n"), saved to `path` and returned.
torch::jit::Module save_script_module(const std::string& path, const std::string& class_name,
                                      const std::vector<ScriptParameter>& parameters, const std::string& methods);

}  // namespace vandel::testing
