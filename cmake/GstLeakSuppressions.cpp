// Linked into test binaries that run GStreamer: its plug-in registry (the libav plug-in among
// others) keeps allocations for the process's life, which LeakSanitizer would report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\n";
}
