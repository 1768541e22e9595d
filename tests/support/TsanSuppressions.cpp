// ThreadSanitizer reads its suppressions from the test program itself, so that every way of running
// a test (ctest, the program by hand) gets them. They cover libraries the engine calls that are not
// built with the sanitizer: their own synchronisation is invisible to it, so it reports their
// internals. Only built into ThreadSanitizer builds.

extern "C" const char* __tsan_default_suppressions() {
  return
      // TBB's worker pool, behind OpenCV's parallel loops.
      "race:libtbb.so\n"
      // OpenCV's lazily made singletons (matrix-expression operators), published by
      // double-checked locking.
      "race:libopencv_core.so\n"
      // GDAL's mutexes, taken by OpenCV's image writer in the test fixtures.
      "deadlock:libgdal.so\n";
}
