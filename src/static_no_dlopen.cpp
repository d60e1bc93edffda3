// Linked into the static program with --wrap=dlopen. A static program cannot
// load a shared object safely (it would bring a second C library), and
// SQLite's extension loading, the only caller, is never used: it finds no
// object to load, and the C library's dlopen, with its link-time warning,
// stays out.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
