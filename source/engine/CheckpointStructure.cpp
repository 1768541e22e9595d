#include "engine/CheckpointStructure.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace vandel {
namespace {

// The values a pickle may make, and unfold to: a structure of libtorch's writer holds a few per
// stored tensor and per source position, far below; the bound keeps the walk here, and libtorch's
// walks of the same values after it, short, also over values shared many times over.
constexpr int64_t kMaxValues = int64_t{1} << 22;

// The instructions of pickle protocol 2 that libtorch's writer writes (and its reader reads).
enum Op : unsigned char {
  kProto = 0x80,
  kStop = '.',
  kGlobal = 'c',
  kBinPut = 'q',
  kLongBinPut = 'r',
  kBinGet = 'h',
  kLongBinGet = 'j',
  kMark = '(',
  kTuple = 't',
  kEmptyTuple = ')',
  kTuple1 = 0x85,
  kTuple2 = 0x86,
  kTuple3 = 0x87,
  kEmptyList = ']',
  kAppends = 'e',
  kEmptyDict = '}',
  kSetItems = 'u',
  kNone = 'N',
  kNewTrue = 0x88,
  kNewFalse = 0x89,
  kBinInt1 = 'K',
  kBinInt2 = 'M',
  kBinInt = 'J',
  kLong1 = 0x8a,
  kBinFloat = 'G',
  kBinUnicode = 'X',
  kBinPersId = 'Q',
  kReduce = 'R',
  kBuild = 'b',
  kNewObj = 0x81,
};

enum class Kind { None, Bool, Int, Float, String, Tuple, List, Dict, Callable, ScalarType, Storage, Tensor, Object };

// What a global of the structure makes when it is called (REDUCE, BUILD).
enum class Call { RebuildTensor, OrderedDict, Device, ListOf, TypeTag, Complex, Class };

struct Value;
using ValuePtr = std::shared_ptr<Value>;

struct Value {
  Kind kind;
  Call call = Call::Class;  // of a Callable
  bool shared = false;      // memoized: a list or dict the structure may no longer fill
  int64_t number = 0;       // an Int or Bool; the element size of a ScalarType; the elements of a Storage
  int64_t weight = 1;       // the values it unfolds to, itself included
  std::string text;         // of a String
  std::vector<ValuePtr> items;
};

ValuePtr make(Kind kind) {
  auto value = std::make_shared<Value>();
  value->kind = kind;
  return value;
}

// The storage types of dense tensors libtorch writes, with their element sizes. Quantized and
// half-complex storages belong to tensors no part of a trainer holds.
struct StorageType {
  const char* name;
  int64_t element_size;
};
constexpr StorageType kStorageTypes[] = {
    {"ByteStorage", 1}, {"CharStorage", 1},     {"ShortStorage", 2},        {"IntStorage", 4},
    {"LongStorage", 8}, {"HalfStorage", 2},     {"FloatStorage", 4},        {"DoubleStorage", 8},
    {"BoolStorage", 1}, {"BFloat16Storage", 2}, {"ComplexFloatStorage", 8}, {"ComplexDoubleStorage", 16},
};

std::string numbers_text(const std::vector<int64_t>& numbers) {
  std::string text = "[";
  for (size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + std::to_string(numbers[i]);
  return text + "]";
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The place of a location libtorch's reader knows: the processor or a CUDA device.
bool is_device_name(const std::string& name) {
  if (name == "cpu" || name == "cuda") return true;
  if (name.rfind("cuda:", 0) != 0 || name.size() == 5 || name.size() > 9) return false;
  return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] void too_large(const ArchiveRecord& record) {
  throw DamagedArchive("is too large to read: its record " + printable(record.name) + " unpacks to " +
                       std::to_string(record.size) + " bytes by its headers, more than the " +
                       std::to_string(kMaxDeflatedRecord) + " bytes a deflated record of a checkpoint may hold");
}

// One pickle of the archive, walked as libtorch's unpickler walks it.
class PickleWalk {
 public:
  // `tensors`: the folder of the records its storages name ("data", "constants"), nullptr for a
  // pickle that holds no tensor.
  PickleWalk(const CheckedArchive& archive, const std::string& folder, const ArchiveRecord& record, const char* tensors)
      : archive_(archive), folder_(folder), record_(record), tensors_(tensors) {}

  ValuePtr run() {
    bytes_ = unpacked(record_);
    if (next_op() != kProto || read_number(1) != 2) fail("it does not start as a pickle of protocol 2");
    while (true) {
      const auto op = next_op();
      if (op == kStop) break;
      step(op);
    }
    if (stack_.size() != 1 || !marks_.empty()) fail("it ends with other than one value");
    if (at_ != bytes_.size()) fail("bytes follow its end");
    return stack_.front();
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw DamagedArchive("is damaged: its record " + printable(record_.name) + " cannot be read (" + why +
                         ", at byte " + std::to_string(op_at_) + ")");
  }

  [[noreturn]] void refuse(const std::string& what) const {
    throw DamagedArchive("is damaged: its record " + printable(record_.name) + " " + what);
  }

 private:
  unsigned char next_op() {
    op_at_ = at_;
    return static_cast<unsigned char>(read_bytes(1)[0]);
  }

  std::string_view read_bytes(uint64_t count) {
    if (bytes_.size() - at_ < count) fail("it ends inside an instruction");
    const auto bytes = std::string_view(bytes_).substr(at_, count);
    at_ += count;
    return bytes;
  }

  uint64_t read_number(uint64_t width) {
    const auto bytes = read_bytes(width);
    uint64_t value = 0;
    for (uint64_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
  }

  std::string read_line() {
    const auto end = bytes_.find('\n', at_);
    if (end == std::string::npos) fail("a name has no end");
    std::string line = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    if (line.empty() || !std::all_of(line.begin(), line.end(), is_identifier_char))
      fail("a name is no qualified Python name");
    return line;
  }

  // The values above the last mark.
  size_t open_values() const { return stack_.size() - (marks_.empty() ? 0 : marks_.back()); }

  std::vector<ValuePtr> take(size_t count) {
    if (open_values() < count) fail("an instruction takes more values than it has");
    std::vector<ValuePtr> values(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
    stack_.resize(stack_.size() - count);
    return values;
  }

  // The values above the last mark, and the mark.
  std::vector<ValuePtr> take_to_mark() {
    if (marks_.empty()) fail("a container is closed without its mark");
    auto values = take(open_values());
    marks_.pop_back();
    return values;
  }

  void push(ValuePtr value) {
    if (++made_ > kMaxValues || value->weight > kMaxValues)
      refuse("unfolds into more than " + std::to_string(kMaxValues) + " values");
    stack_.push_back(std::move(value));
  }

  ValuePtr holding(Kind kind, std::vector<ValuePtr> items) {
    auto value = make(kind);
    for (const auto& item : items) value->weight = std::min(value->weight + item->weight, kMaxValues + 1);
    value->items = std::move(items);
    return value;
  }

  ValuePtr number(Kind kind, int64_t n) {
    auto value = make(kind);
    value->number = n;
    return value;
  }

  void memoize(uint64_t id) {
    if (stack_.empty()) fail("an instruction takes more values than it has");
    if (id > memo_.size()) fail("a memo entry is numbered out of turn");
    stack_.back()->shared = true;
    if (id == memo_.size())
      memo_.push_back(stack_.back());
    else
      memo_[id] = stack_.back();
  }

  void recall(uint64_t id) {
    if (id >= memo_.size()) fail("its memo has no entry " + std::to_string(id));
    push(memo_[id]);
  }

  // Fills the list or dict below the last mark with the values above it.
  void fill(Kind kind) {
    if (marks_.empty() || marks_.back() == 0) fail("a container is filled without its mark");
    auto& container = stack_[marks_.back() - 1];
    if (container->kind != kind || container->shared) fail("values are added to what is no open container");
    auto items = take_to_mark();
    if (kind == Kind::Dict && items.size() % 2 != 0) fail("a dict is given a key without a value");
    for (auto& item : items) {
      container->weight = std::min(container->weight + item->weight, kMaxValues + 1);
      container->items.push_back(std::move(item));
    }
    if (container->weight > kMaxValues) refuse("unfolds into more than " + std::to_string(kMaxValues) + " values");
  }

  void global() {
    const auto module = read_line();
    const auto name = read_line();
    auto callable = [&](Call call) {
      auto value = make(Kind::Callable);
      value->call = call;
      push(std::move(value));
    };
    if (module == "torch._utils" && name == "_rebuild_tensor_v2") return callable(Call::RebuildTensor);
    if (module == "collections" && name == "OrderedDict") return callable(Call::OrderedDict);
    if (module == "torch" && name == "device") return callable(Call::Device);
    if (module == "torch.jit._pickle" && (name == "build_intlist" || name == "build_tensorlist" ||
                                          name == "build_doublelist" || name == "build_boollist"))
      return callable(Call::ListOf);
    if (module == "torch.jit._pickle" && name == "restore_type_tag") return callable(Call::TypeTag);
    if (module == "builtins" && name == "complex") return callable(Call::Complex);
    if (module == "__torch__" || module.rfind("__torch__.", 0) == 0) return callable(Call::Class);
    if (module == "torch")
      for (const auto& type : kStorageTypes)
        if (name == type.name) return push(number(Kind::ScalarType, type.element_size));
    refuse("holds " + module + "." + name + ", which no checkpoint of this engine holds");
  }

  static bool is(const ValuePtr& value, Kind kind) { return value->kind == kind; }

  static bool is_tuple_of(const ValuePtr& value, Kind kind) {
    return is(value, Kind::Tuple) &&
           std::all_of(value->items.begin(), value->items.end(), [kind](const auto& item) { return is(item, kind); });
  }

  static std::vector<int64_t> numbers_of(const ValuePtr& tuple) {
    std::vector<int64_t> numbers;
    for (const auto& item : tuple->items) numbers.push_back(item->number);
    return numbers;
  }

  // ("storage", storage type, key, location, elements): the storage of a tensor, the record
  // <folder>/<tensors>/<key>.
  void storage() {
    const auto id = take(1).front();
    if (!tensors_) fail("it names a storage, which this record never holds");
    const auto& items = id->items;
    if (!is(id, Kind::Tuple) || items.size() != 5 || !is(items[0], Kind::String) || items[0]->text != "storage" ||
        !is(items[1], Kind::ScalarType) || !is(items[2], Kind::String) || !is(items[3], Kind::String) ||
        !is(items[4], Kind::Int))
      fail("a storage is named in a form libtorch does not write");
    if (!is_device_name(items[3]->text)) refuse("keeps a storage on a device libtorch does not load to");
    const int64_t elements = items[4]->number;
    int64_t bytes = 0;
    if (elements < 0 || __builtin_mul_overflow(elements, items[1]->number, &bytes))
      refuse("gives a storage " + std::to_string(elements) + " elements");
    // libtorch reads no record for a storage of no elements.
    if (elements > 0) {
      const auto name = folder_ + "/" + tensors_ + "/" + items[2]->text;
      const auto* record = archive_.find(name);
      if (!record) refuse("names the record " + printable(name) + ", which the archive does not hold");
      if (record->size != static_cast<uint64_t>(bytes))
        refuse("gives the storage " + printable(record->name) + " " + std::to_string(elements) + " elements of " +
               std::to_string(items[1]->number) + " bytes; that record holds " + std::to_string(record->size) +
               " bytes");
      if (record->deflated && record->size > kMaxDeflatedRecord) too_large(*record);
    }
    push(number(Kind::Storage, elements));
  }

  // _rebuild_tensor_v2(storage, offset, sizes, strides, requires_grad, hooks) as libtorch writes
  // it for a dense tensor.
  ValuePtr tensor(const ValuePtr& arguments) {
    const auto& items = arguments->items;
    if (!is(arguments, Kind::Tuple) || items.size() != 6 || !is(items[0], Kind::Storage) || !is(items[1], Kind::Int) ||
        !is_tuple_of(items[2], Kind::Int) || !is_tuple_of(items[3], Kind::Int) || !is(items[4], Kind::Bool) ||
        !is(items[5], Kind::None))
      fail("a tensor is given in a form libtorch does not write for a dense tensor");
    const auto sizes = numbers_of(items[2]);
    const auto strides = numbers_of(items[3]);
    if (sizes.size() != strides.size())
      refuse("gives a tensor the sizes " + numbers_text(sizes) + " but the strides " + numbers_text(strides));
    if (const auto fault = tensor_layout_fault(sizes, strides, items[1]->number, items[0]->number))
      refuse("holds a tensor that " + *fault);
    return holding(Kind::Tensor, {items[0]});
  }

  ValuePtr called(const ValuePtr& callable, const ValuePtr& argument) {
    switch (callable->call) {
      case Call::RebuildTensor:
        return tensor(argument);
      case Call::OrderedDict:
        // libtorch's writer leaves a tensor's hooks empty, and its reader drops them.
        if (!is(argument, Kind::Tuple) || !argument->items.empty()) fail("a tensor's hooks are not empty");
        return make(Kind::None);
      case Call::Device:
        if (!is(argument, Kind::Tuple) || argument->items.size() != 1 || !is(argument->items[0], Kind::String) ||
            !is_device_name(argument->items[0]->text))
          fail("a device is named in a form libtorch does not write");
        return make(Kind::Object);
      case Call::ListOf:
        if (!is(argument, Kind::Tuple) || argument->items.size() != 1 || !is(argument->items[0], Kind::List))
          fail("a typed list is given in a form libtorch does not write");
        return argument->items[0];
      case Call::TypeTag:
        if (!is(argument, Kind::Tuple) || argument->items.size() != 2 || !is(argument->items[1], Kind::String))
          fail("a type tag is given in a form libtorch does not write");
        return argument->items[0];
      case Call::Complex:
        if (!is_tuple_of(argument, Kind::Float) || argument->items.size() != 2)
          fail("a complex number is given in a form libtorch does not write");
        return make(Kind::Object);
      case Call::Class:
        break;
    }
    return holding(Kind::Object, {argument});
  }

  void step(unsigned char op) {
    switch (op) {
      case kGlobal:
        return global();
      case kBinPut:
        return memoize(read_number(1));
      case kLongBinPut:
        return memoize(read_number(4));
      case kBinGet:
        return recall(read_number(1));
      case kLongBinGet:
        return recall(read_number(4));
      case kMark:
        marks_.push_back(stack_.size());
        return;
      case kTuple:
        return push(holding(Kind::Tuple, take_to_mark()));
      case kEmptyTuple:
        return push(make(Kind::Tuple));
      case kTuple1:
      case kTuple2:
      case kTuple3:
        return push(holding(Kind::Tuple, take(op - kTuple1 + 1)));
      case kEmptyList:
        return push(make(Kind::List));
      case kAppends:
        return fill(Kind::List);
      case kEmptyDict:
        return push(make(Kind::Dict));
      case kSetItems:
        return fill(Kind::Dict);
      case kNone:
        return push(make(Kind::None));
      case kNewTrue:
      case kNewFalse:
        return push(number(Kind::Bool, op == kNewTrue));
      case kBinInt1:
        return push(number(Kind::Int, static_cast<int64_t>(read_number(1))));
      case kBinInt2:
        return push(number(Kind::Int, static_cast<int64_t>(read_number(2))));
      case kBinInt:
        return push(number(Kind::Int, static_cast<int32_t>(read_number(4))));
      case kLong1:
        if (read_number(1) != 8) fail("a long number is not of 8 bytes");
        return push(number(Kind::Int, static_cast<int64_t>(read_number(8))));
      case kBinFloat:
        read_bytes(8);
        return push(make(Kind::Float));
      case kBinUnicode: {
        auto text = make(Kind::String);
        text->text = std::string(read_bytes(read_number(4)));
        return push(std::move(text));
      }
      case kBinPersId:
        return storage();
      case kNewObj: {
        // libtorch's writer makes an object by its class and an empty tuple; its reader drops
        // the tuple and leaves the class to the BUILD that follows.
        if (open_values() < 2 || !is(stack_.back(), Kind::Tuple) || !stack_.back()->items.empty() ||
            !is(stack_[stack_.size() - 2], Kind::Callable) || stack_[stack_.size() - 2]->call != Call::Class)
          fail("an object is made in a form libtorch does not write");
        take(1);
        return;
      }
      case kReduce:
      case kBuild: {
        if (open_values() < 2 || !is(stack_[stack_.size() - 2], Kind::Callable)) fail("a call has nothing to call");
        const auto values = take(2);
        return push(called(values[0], values[1]));
      }
      default:
        fail("instruction " + std::to_string(op) + " is none that libtorch's writer writes");
    }
  }

  const CheckedArchive& archive_;
  const std::string& folder_;
  const ArchiveRecord& record_;
  const char* tensors_;
  std::string bytes_;
  uint64_t at_ = 0;
  uint64_t op_at_ = 0;
  int64_t made_ = 0;
  std::vector<ValuePtr> stack_;
  std::vector<size_t> marks_;
  std::vector<ValuePtr> memo_;

  friend void check_source_positions(const PickleWalk& walk, const ValuePtr& root);
};

// The source positions of a module's code, as libtorch writes them beside each code record:
// ("FORMAT_WITH_STRING_TABLE", texts, lines) or lines alone; each line is (byte offset, range,
// tag), a range (source, start, end) and a source (text pieces as indices into the texts, file
// name index, first line number), or (text, file name, first line number) without texts.
// libtorch's reader indexes the texts with those numbers unchecked, and a range past its text is
// read past it when an error message quotes the code.
void check_source_positions(const PickleWalk& walk, const ValuePtr& root) {
  auto wrong = [&walk] { walk.refuse("holds source positions in a form libtorch does not write"); };
  using Items = std::vector<ValuePtr>;
  if (root->kind != Kind::Tuple || root->items.empty()) wrong();
  const Items* texts = nullptr;
  const Items* lines = &root->items;
  const auto& head = root->items[0];
  if (head->kind == Kind::String && head->text == "FORMAT_WITH_STRING_TABLE") {
    if (root->items.size() != 3 || !PickleWalk::is_tuple_of(root->items[1], Kind::String) ||
        root->items[2]->kind != Kind::Tuple)
      wrong();
    texts = &root->items[1]->items;
    lines = &root->items[2]->items;
  }
  auto in_texts = [&](const ValuePtr& index) {
    return index->kind == Kind::Int && index->number >= 0 && static_cast<uint64_t>(index->number) < texts->size();
  };
  for (const auto& line : *lines) {
    if (line->kind != Kind::Tuple || line->items.size() < 2 || line->items.size() > 3 ||
        line->items[0]->kind != Kind::Int)
      wrong();
    const auto& range = line->items[1];
    if (range->kind != Kind::Tuple || range->items.size() != 3 || range->items[0]->kind != Kind::Tuple ||
        range->items[0]->items.size() != 3 || range->items[1]->kind != Kind::Int || range->items[2]->kind != Kind::Int)
      wrong();
    const auto& source = range->items[0]->items;
    uint64_t length = 0;
    if (texts) {
      if (source[0]->kind != Kind::List || !in_texts(source[1]) || source[2]->kind != Kind::Int) wrong();
      for (const auto& piece : source[0]->items) {
        if (!in_texts(piece)) wrong();
        length += (*texts)[static_cast<size_t>(piece->number)]->text.size();
      }
    } else {
      if (source[0]->kind != Kind::String || (source[1]->kind != Kind::String && source[1]->kind != Kind::None) ||
          source[2]->kind != Kind::Int)
        wrong();
      length = source[0]->text.size();
    }
    const int64_t start = range->items[1]->number;
    const int64_t end = range->items[2]->number;
    if (start < 0 || start > end || static_cast<uint64_t>(end) > length)
      walk.refuse("holds a source position past the end of its code");
  }
}

bool is_identifier(std::string_view text) {
  return !text.empty() && !(text[0] >= '0' && text[0] <= '9') &&
         std::all_of(text.begin(), text.end(), [](char c) { return c != '.' && is_identifier_char(c); });
}

// Takes a type of an attribute from the front of `text`: a tensor, a number, a flag, a text, a
// module of the archive (__torch__.<names>), or a tuple, list, dict or optional of those.
bool take_type(std::string_view& text, int depth = 0) {
  auto take_name = [&text] {
    size_t end = 0;
    while (end < text.size() && is_identifier_char(text[end])) ++end;
    const auto name = text.substr(0, end);
    text.remove_prefix(end);
    return name;
  };
  const auto name = take_name();
  for (const char* leaf : {"Tensor", "int", "float", "bool", "str"})
    if (name == leaf) return true;
  if (name.rfind("__torch__.", 0) == 0) {
    for (auto rest = name.substr(10);;) {
      const auto dot = rest.find('.');
      if (!is_identifier(rest.substr(0, dot))) return false;
      if (dot == std::string_view::npos) return true;
      rest.remove_prefix(dot + 1);
    }
  }
  if (depth == 4 || (name != "Tuple" && name != "List" && name != "Dict" && name != "Optional") || text.empty() ||
      text[0] != '[')
    return false;
  text.remove_prefix(1);
  while (true) {
    if (!take_type(text, depth + 1)) return false;
    if (text.rfind(", ", 0) == 0) {
      text.remove_prefix(2);
      continue;
    }
    if (text.empty() || text[0] != ']') return false;
    text.remove_prefix(1);
    return true;
  }
}

bool is_whole_type(std::string_view text) { return take_type(text) && text.empty(); }

// `text` quoted: printable characters but the quote and the backslash.
bool is_quoted(std::string_view text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
         std::all_of(text.begin() + 1, text.end() - 1,
                     [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// A list of quoted names as libtorch writes it: [] or ["a", "b", ].
bool is_name_list(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    const auto end = text.find(", ");
    if (end == std::string_view::npos || !is_quoted(text.substr(0, end))) return false;
    text.remove_prefix(end + 2);
  }
  return true;
}

// One line of the code libtorch writes for a module of torch::serialize's archives.
bool is_declaration(std::string_view line) {
  if (line.empty()) return true;
  if (line.rfind("class ", 0) == 0) {
    const auto open = line.find('(');
    return open != std::string_view::npos && is_identifier(line.substr(6, open - 6)) &&
           line.substr(open) == "(Module):";
  }
  if (line.rfind("  ", 0) != 0) return false;
  line.remove_prefix(2);
  for (const char* list : {"__parameters__ = ", "__buffers__ = "})
    if (line.rfind(list, 0) == 0) return is_name_list(line.substr(std::strlen(list)));
  if (line == "__annotations__ = []") return true;
  if (line.rfind("__annotations__[", 0) == 0) {
    const auto close = line.find("] = ");
    return close != std::string_view::npos && is_quoted(line.substr(16, close - 16)) &&
           is_whole_type(line.substr(close + 4));
  }
  const auto colon = line.find(" : ");
  return colon != std::string_view::npos && is_identifier(line.substr(0, colon)) &&
         is_whole_type(line.substr(colon + 3));
}

// The code of a module archive of torch::serialize declares the module's parameters, buffers and
// attributes and nothing else: libtorch's compiler, which crashes on some code it should refuse,
// is given no other.
void check_declarations(const ArchiveRecord& record) {
  const auto code = unpacked(record);
  if (!code.empty() && code.back() != '\n')
    throw DamagedArchive("is damaged: its record " + printable(record.name) + " does not end its last line");
  size_t number = 0;
  for (size_t at = 0; at < code.size();) {
    const auto end = code.find('\n', at);
    ++number;
    if (!is_declaration(std::string_view(code).substr(at, end - at)))
      throw DamagedArchive("is damaged: its record " + printable(record.name) +
                           " holds code no checkpoint of this engine holds, in line " + std::to_string(number));
    at = end + 1;
  }
}

// Whether libtorch's module reader may read the record `name` (of the archive's folder, its
// letters in lower case) whole:
// its structures, its version, its code and its tensors.
bool read_by_libtorch(const std::string& name) {
  for (const char* whole : {"data.pkl", "constants.pkl", "version", ".data/version"})
    if (name == whole) return true;
  for (const char* folder : {"code/", "data/", "constants/"})
    if (name.rfind(folder, 0) == 0) return true;
  return false;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::optional<std::string> tensor_layout_fault(const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides,
                                               int64_t offset, int64_t elements) {
  const auto layout = "sizes " + numbers_text(sizes) + ", strides " + numbers_text(strides) + " and storage offset " +
                      std::to_string(offset);
  if (offset < 0 || std::any_of(sizes.begin(), sizes.end(), [](int64_t n) { return n < 0; }) ||
      std::any_of(strides.begin(), strides.end(), [](int64_t n) { return n < 0; }))
    return "has a negative size, stride or offset (" + layout + ")";
  int64_t count = 1;
  for (const auto size : sizes)
    if (size != 0 && __builtin_mul_overflow(count, size, &count)) return "has more elements than a tensor can hold";
  if (std::find(sizes.begin(), sizes.end(), 0) != sizes.end()) return std::nullopt;
  // The place of the last element, and the dimensions of more than one element by their strides.
  int64_t last = offset;
  std::vector<std::pair<int64_t, int64_t>> spread;
  for (size_t d = 0; d < sizes.size(); ++d) {
    int64_t reach = 0;
    if (__builtin_mul_overflow(sizes[d] - 1, strides[d], &reach) || __builtin_add_overflow(last, reach, &last))
      return "reaches past its storage (" + layout + ")";
    if (sizes[d] > 1) spread.emplace_back(strides[d], sizes[d]);
  }
  if (last >= elements)
    return "reaches past its storage: " + layout + " reach element " + std::to_string(last) + " of a storage of " +
           std::to_string(elements) + " elements";
  // Each stride must step past every place the smaller ones reach: that keeps the elements apart.
  std::sort(spread.begin(), spread.end());
  int64_t reached = 0;
  for (const auto& [stride, size] : spread) {
    if (stride <= reached) return "overlaps itself or interleaves its dimensions (" + layout + ")";
    reached += (size - 1) * stride;
  }
  return std::nullopt;
}

std::string check_structure(const CheckedArchive& archive, bool declarations_only) {
  const auto& records = archive.records();
  // libtorch's reader takes the folder of the first record for the archive's.
  const auto slash = records.empty() ? std::string::npos : records.front().name.find('/');
  if (slash == std::string::npos) throw DamagedArchive("is not a checkpoint archive (its records lie in no folder)");
  const auto folder = records.front().name.substr(0, slash);
  // An archive of libtorch's first layout would be read by another reader, which no checkpoint of
  // this engine needs.
  if (archive.find(folder + "/model.json"))
    throw DamagedArchive("is not a checkpoint archive of this engine (it holds a model.json record)");
  for (const char* needed : {"data.pkl", "constants.pkl"})
    if (!archive.find(folder + "/" + needed))
      throw DamagedArchive("is damaged: it has no record " + printable(folder) + "/" + needed);
  if (!archive.find(folder + "/version") && !archive.find(folder + "/.data/version"))
    throw DamagedArchive("is damaged: it has no record " + printable(folder) + "/version");
  const auto prefix = folded(folder) + "/";
  for (const auto& record : records) {
    const auto name = folded(record.name);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const auto inner = name.substr(prefix.size());
    if (!read_by_libtorch(inner)) continue;
    if (record.deflated && record.size > kMaxDeflatedRecord) too_large(record);
    if (inner == "data.pkl" || inner == "constants.pkl") {
      PickleWalk(archive, folder, record, inner == "data.pkl" ? "data" : "constants").run();
    } else if (inner.rfind("code/", 0) == 0 && ends_with(inner, ".debug_pkl")) {
      PickleWalk walk(archive, folder, record, nullptr);
      check_source_positions(walk, walk.run());
    } else if (declarations_only && inner.rfind("code/", 0) == 0) {
      check_declarations(record);
    }
  }
  return printable(archive.find(folder + "/data.pkl")->name);
}

}  // namespace vandel
