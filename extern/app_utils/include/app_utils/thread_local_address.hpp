// The address of a thread-local, looked up once and kept for a hot path.
//
// In a shared library (the Python module) each lookup of a thread-local is a
// call to the dynamic linker's __tls_get_addr. GCC takes the address of a
// thread-local for a constant that it may look up again at every use, rather
// than keep it in a register or on the stack: a hot path that takes a
// reference once still pays a call per use. The empty asm hides where the
// address came from, so the compiler keeps the one lookup.
//
// Threads: the address holds for the calling thread only (every fiber of a
// sim thread shares it); never hand it to another thread.
#pragma once

namespace app_utils {

template <class T>
T& keep_address(T& thread_local_object) {
    T* address = &thread_local_object;
    asm("" : "+r"(address));
    return *address;
}

}  // namespace app_utils

// A thread-local declared with this binds within the module that defines it
// (the Python module, a test program), which no other module needs of it.
// Exported, each thread-local of a shared library is found by a lookup of its
// own; bound within, every one a function reaches is found from one lookup of
// the module's block.
#define APP_MODULE_LOCAL [[gnu::visibility("hidden"), gnu::tls_model("local-dynamic")]]
// The same binding where the name is bound within the module already: a thread-local of
// internal linkage, and the definition of a const one whose header declaration carries
// APP_MODULE_LOCAL (GCC takes the visibility of such a definition from its declaration
// only, and ignores the mark if the definition repeats it).
#define APP_MODULE_LOCAL_TLS [[gnu::tls_model("local-dynamic")]]
