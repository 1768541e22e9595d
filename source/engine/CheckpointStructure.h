#pragma once
// What libtorch's module reader takes from a checkpoint archive, checked before it reads any of
// it. The reader rebuilds every stored tensor as a view of its record with the sizes, strides and
// offset the pickled structure (data.pkl) gives, and never checks them against the record: a view
// reaching past its record reads the heap behind it, and runs the module's code over it while it
// loads. Its unpickler also trusts the structure's own layout (a missing mark, too few values for
// an instruction) and indexes past its stacks; its reader of the code's source positions (the
// .debug_pkl records) indexes its string table with the numbers it reads. So every pickle it
// reads is first walked here, instruction by instruction, as its unpickler walks it, taking only
// what libtorch's own writer writes: dense tensors held within their records, which name records
// of the archive of the size the structure gives them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/CheckpointArchive.h"

namespace vandel {

// The largest record the load unpacks whole when it is deflated (its code, a structure, a
// tensor): 64 MiB. libtorch's reader holds such a record whole while the load runs; its writer
// deflates only code and source positions, which stay far below. A stored record needs no bound:
// its bytes are in the file already.
inline constexpr uint64_t kMaxDeflatedRecord = uint64_t{64} << 20;

// Checks every record libtorch's module reader (torch::jit::load, and the archives of
// torch::serialize) reads of `archive`, and returns the name of its structure record
// ("archive/data.pkl") as a host can read it. With `declarations_only`, for the archives of
// torch::serialize (a module's parameters and buffers, an optimizer's state), the code records
// must hold only the declarations libtorch writes for them; a TorchScript body's code is compiled
// as the host's own body file is. Throws DamagedArchive, worded to follow the file's path ("is
// damaged: its record archive/data.pkl holds a tensor that reaches past its storage ...").
std::string check_structure(const CheckedArchive& archive, bool declarations_only);

// Why a tensor of `sizes` and `strides` from element `offset` of a storage of `elements`
// elements is not a dense tensor within it ("reaches past its storage", "overlaps itself"), with
// the numbers; nullopt when it is.
std::optional<std::string> tensor_layout_fault(const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides,
                                               int64_t offset, int64_t elements);

}  // namespace vandel
