"""Fails when a shared library of the engine offers hosts more than its public headers mark.

    python3 check_exports.py <library> <public header>...

Reads the library's dynamic symbol table (nm -D --defined-only, demangled) and judges every
symbol defined there:

- a strong symbol (code or data that the library's own sources define) must be one of the
  functions or classes that the given headers mark VANDEL_API, or a member of such a class;
- a weak symbol (V, W: what the compiler emits in every object that uses it) may also be a
  template instantiation, belong to the namespaces of the libraries the engine builds on
  (libtorch's inline members, vtables and typeinfo of its classes) or describe a type without a
  name; any other weak symbol is the engine's own and must be public as well.

Every symbol that breaks these rules is printed, and the exit status is 1.
"""

import re
import subprocess
import sys

# Symbols the linker defines in every shared library.
LINKER_SYMBOLS = {"_edata", "_end", "__bss_start", "_init", "_fini"}

WEAK_TYPES = set("VWvwu")

# Namespaces of the libraries the engine builds on, whose inline code and type information the
# compiler emits as weak symbols wherever the engine uses them.
DEPENDENCY_NAMESPACES = {"std", "__gnu_cxx", "__cxxabiv1", "at", "c10", "caffe2", "torch", "cv", "boost",
                         "nlohmann", "spdlog", "fmt"}

# What demangled names of a type's or function's companions start with; the entity follows.
COMPANION_PREFIXES = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "construction vtable for ",
                      "guard variable for ", "non-virtual thunk to ", "virtual thunk to ",
                      "covariant return thunk to ")

OPENING = "<({["
CLOSING = ">)}]"
# Operator spellings, longer ones first: "operator+<char>" is operator+ with a template argument.
OPERATORS = sorted(["()", "[]", "->*", "->", "<=>", "<<=", ">>=", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "++",
                    "--", "+=", "-=", "*=", "/=", "%=", "^=", "&=", "|=", "<", ">", "+", "-", "*", "/", "%", "^", "&",
                    "|", "~", "!", "=", ","], key=len, reverse=True)


def entity_of(symbol):
    """(qualified name, is a template instantiation) of a demangled symbol.

    The name is the entity's without its parameter list, its return type, ABI tags and template
    arguments: "void printVector<long long>(std::vector<long long>&)" gives ("printVector", True),
    "vtable for vision::models::NFNet34Impl" gives ("vision::models::NFNet34Impl", False),
    "typeinfo for int (int)" gives ("", False).
    """
    for prefix in COMPANION_PREFIXES:
        if symbol.startswith(prefix):
            symbol = symbol[len(prefix):]
            # "construction vtable for A-in-B" is A's.
            if prefix == "construction vtable for ":
                symbol = symbol.split("-in-")[0]
            break
    symbol = symbol.replace("[abi:cxx11]", "").replace("(anonymous namespace)", "{anonymous}")
    name = ""
    template = False
    depth = 0
    i = 0
    while i < len(symbol):
        if symbol.startswith("operator", i) and (i == 0 or not (symbol[i - 1].isalnum() or symbol[i - 1] == "_")):
            end = i + len("operator")
            spelling = next((o for o in OPERATORS if symbol.startswith(o, end)), None)
            if spelling:
                end += len(spelling)
                # c++filt writes "operator< <int>" where the arguments would read as "<<".
                if symbol.startswith(" <", end):
                    end += 1
            else:
                # "operator new", "operator delete[]", a conversion "operator bool".
                word = re.match(r" ?[\w:]+(\[\])?", symbol[end:])
                end += len(word.group(0)) if word else 0
            if depth == 0:
                name += symbol[i:end].replace(" ", "")
            i = end
            continue
        c = symbol[i]
        if c in OPENING:
            if depth == 0 and c == "(":
                break
            if depth == 0 and c == "<":
                template = True
            depth += 1
        elif c in CLOSING:
            depth -= 1
        elif depth == 0:
            # A blank outside brackets ends the return type of a function template.
            name = "" if c == " " else name + c
        i += 1
    return name, template


def public_names(headers):
    """Qualified names of the functions and classes that the headers mark VANDEL_API."""
    names = set()
    for header in headers:
        scopes = []
        with open(header, encoding="utf-8") as text:
            for line in text:
                code = line.split("//")[0]
                opened = re.match(r"\s*namespace\s+([\w:]+)\s*\{", code)
                if opened:
                    scopes.append(opened.group(1))
                    continue
                if re.match(r"\s*\}\s*//\s*namespace\b", line):
                    scopes.pop()
                    continue
                if "VANDEL_API" not in code or code.lstrip().startswith("#"):
                    continue
                declared = re.search(r"\b(?:class|struct)\s+VANDEL_API\s+(\w+)", code) or re.search(
                    r"VANDEL_API\b.*?\b(operator\s*[^\s(]+|\w+)\s*\(", code)
                if declared:
                    names.add("::".join(scopes + [declared.group(1).replace(" ", "")]))
    return names


def is_public(name, names):
    return any(name == public or name.startswith(public + "::") for public in names)


def leaks(listing, names):
    """The lines of an `nm -D --defined-only -C` listing whose symbol breaks the rules."""
    found = []
    for line in listing.splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3:
            continue
        kind, symbol = fields[1], fields[2]
        if symbol in LINKER_SYMBOLS:
            continue
        name, template = entity_of(symbol)
        if is_public(name, names):
            continue
        # An empty name is a type without one of its own, such as the function types whose
        # typeinfo the undefined-behaviour sanitizer adds.
        if kind in WEAK_TYPES and (template or name == "" or name.split("::")[0] in DEPENDENCY_NAMESPACES):
            continue
        found.append(line)
    return found


def main(arguments):
    if len(arguments) < 2:
        print("usage: check_exports.py <library> <public header>...", file=sys.stderr)
        return 2
    library, headers = arguments[0], arguments[1:]
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                             text=True).stdout
    found = leaks(listing, public_names(headers))
    if found:
        print(f"{library} offers what its public headers do not mark VANDEL_API:")
        for line in found:
            print("  " + line)
        return 1
    print(f"{library}: every dynamic symbol is public or a weak instantiation")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
