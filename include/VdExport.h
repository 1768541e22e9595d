#pragma once
// The mark of what the engine libraries offer to host programs.
//
// Both libraries are compiled with hidden symbols (-fvisibility=hidden -fvisibility-inlines-hidden),
// so a function reaches a host only when its declaration carries VANDEL_API. On a class the mark
// exports its members together with its vtable and typeinfo, which a class with virtual functions
// needs when objects of it cross from one library into another (dynamic_cast, exceptions,
// libtorch's module casts). Everything unmarked stays internal and may change without notice.
//
// The libraries build for Linux with gcc or clang, where the same attribute serves the library
// that defines a symbol and the program that uses it.

#define VANDEL_API __attribute__((visibility("default")))
