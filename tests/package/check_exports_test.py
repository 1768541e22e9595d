"""How check_exports.py reads demangled symbols and public headers, and what it judges a leak.

    cd tests/package && python3 -B -m unittest check_exports_test
"""

import os
import tempfile
import unittest

import check_exports

PUBLIC = {"VdTrain", "printVector", "torch::nn::swish", "torch::optim::SGDAGC", "vision::models::NFNetImpl"}


class EntityOf(unittest.TestCase):
    def test_names_and_template_instantiations(self):
        cases = [
            ("VdTrain", "VdTrain", False),
            ("humanizeBytes[abi:cxx11](unsigned long)", "humanizeBytes", False),
            ("void printVector<long long>(std::vector<long long, std::allocator<long long> >&)", "printVector", True),
            ("vtable for vision::models::NFNet34Impl", "vision::models::NFNet34Impl", False),
            ("typeinfo name for torch::optim::SGDAGC", "torch::optim::SGDAGC", False),
            ("construction vtable for std::ostream-in-std::basic_stringstream<char>", "std::ostream", False),
            ("vision::models::NFNetImpl<vision::models::_nfnetimpl::BasicBlock>::forward(at::Tensor)",
             "vision::models::NFNetImpl::forward", True),
            ("torch::optim::operator==(torch::optim::SGDAGCOptions const&, torch::optim::SGDAGCOptions const&)",
             "torch::optim::operator==", False),
            ("std::string std::operator+<char, std::char_traits<char> >(char const*, std::string const&)",
             "std::operator+", True),
            ("bool std::operator< <int>(std::vector<int> const&, std::vector<int> const&)", "std::operator<", True),
            ("std::function<at::Tensor ()>::operator()() const", "std::function::operator()", True),
            ("VdTrainer::train(VdData*)::{lambda(int)#1}::operator()(int) const", "VdTrainer::train", False),
            ("std::piecewise_construct", "std::piecewise_construct", False),
            ("typeinfo for void (char*, char const*)", "", False),
        ]
        for symbol, name, template in cases:
            with self.subTest(symbol=symbol):
                self.assertEqual(check_exports.entity_of(symbol), (name, template))


class PublicNames(unittest.TestCase):
    def test_marked_functions_and_classes_with_their_namespaces(self):
        header = "\n".join([
            "// Everything marked VANDEL_API here is public.",
            "#define VANDEL_API __attribute__((visibility(\"default\")))",
            "VANDEL_API int VdTrain(VdTrainerHandle* trainer);",
            "int hidden_helper(int);",
            "template <typename T>",
            "VANDEL_API void printVector(std::vector<T>& values);",
            "namespace torch::optim {",
            "struct VANDEL_API SGDAGCOptions : public OptimizerCloneableOptions<SGDAGCOptions> {",
            "  friend VANDEL_API bool operator==(const SGDAGCOptions& lhs, const SGDAGCOptions& rhs);",
            "};",
            "namespace detail {",
            "VANDEL_API at::Tensor unitwise_norm(at::Tensor x);",
            "}  // namespace detail",
            "class VANDEL_API SGDAGC : public Optimizer {",
            "};",
            "}  // namespace torch::optim",
            "VANDEL_API cv::Mat ImageTransform(const cv::Mat& image, unsigned long long target_side,",
            "                                  AugParams params);",
        ])
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Public.h")
            with open(path, "w", encoding="utf-8") as out:
                out.write(header)
            self.assertEqual(
                check_exports.public_names([path]), {
                    "VdTrain", "printVector", "torch::optim::SGDAGCOptions", "torch::optim::operator==",
                    "torch::optim::detail::unitwise_norm", "torch::optim::SGDAGC", "ImageTransform"
                })


class Leaks(unittest.TestCase):
    def test_strong_symbols_must_be_public_and_weak_ones_instantiations_or_dependencies(self):
        cases = [
            ("T", "VdTrain", False),
            ("T", "torch::optim::SGDAGC::step(std::function<at::Tensor ()>)", False),
            ("D", "typeinfo for torch::optim::SGDAGC", False),
            ("B", "_end", False),
            ("W", "void printVector<long long>(std::vector<long long, std::allocator<long long> >&)", False),
            ("W", "vision::models::NFNetImpl<vision::models::_nfnetimpl::BasicBlock>::forward(at::Tensor)", False),
            ("W", "std::vector<float, std::allocator<float> >::~vector()", False),
            ("V", "typeinfo for c10::Error", False),
            ("W", "at::detail::noopDelete(void*)", False),
            ("V", "typeinfo name for int (int)", False),
            # The engine's internals, exported by a mark or a visibility setting that went astray.
            ("T", "build_image_body(vandel::Assembly&)", True),
            ("T", "vandel::param_int(std::map<std::string, std::string> const&, std::string const&)", True),
            ("T", "torch::nn::swishy(at::Tensor)", True),
            ("D", "typeinfo for VdTrainer", True),
            ("W", "VdData::getException[abi:cxx11]() const", True),
            ("V", "vtable for vision::models::MLPImpl", True),
            # A strong definition inside a dependency's namespace is still the engine's own code.
            ("T", "c10::detail::engine_helper()", True),
        ]
        for kind, symbol, leak in cases:
            with self.subTest(kind=kind, symbol=symbol):
                line = f"0000000000001000 {kind} {symbol}"
                self.assertEqual(check_exports.leaks(line, PUBLIC), [line] if leak else [])


if __name__ == "__main__":
    unittest.main()
