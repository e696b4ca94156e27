// Linked into test binaries that draw text: fontconfig keeps its configuration for the
// process's life, which LeakSanitizer would report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
