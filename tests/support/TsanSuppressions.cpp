// ThreadSanitizer reads its suppressions from the program itself, so that every way of running a
// program of a ThreadSanitizer build (ctest, by hand) gets them: the test suites and make_digits
// are linked with this file there. They cover libraries the engine calls that are not built with
// the sanitizer: their own synchronisation is invisible to it, so it reports their internals.

extern "C" const char* __tsan_default_suppressions() {
  return
      // TBB's worker pool, behind OpenCV's parallel loops.
      "race:libtbb.so\n"
      // OpenCV's lazily made singletons (matrix-expression operators), published by
      // double-checked locking.
      "race:libopencv_core.so\n"
      // GDAL's mutexes, taken by OpenCV's image writer in the test fixtures and in make_digits.
      "deadlock:libgdal.so\n";
}
