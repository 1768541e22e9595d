/*
 * Builds a TorchScript module from parameters and source text, then saves it.
 */
#include "ScriptModule.h"

namespace vandel::testing {

torch::jit::Module save_script_module(const std::string& path, const std::string& class_name,
                                      const std::vector<ScriptParameter>& parameters, const std::string& methods) {
  torch::jit::Module module(class_name);
  for (const auto& parameter : parameters) {
    module.register_parameter(parameter.name, parameter.value, /*is_buffer=*/false);
  }
  // Compiled after the parameters are registered, so that names such as self.weight resolve.
  module.define(methods);
  module.save(path);
  return module;
}

}  // namespace vandel::testing
