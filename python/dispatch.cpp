#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "python/simd_choice.h"

// The module `vemo` as the interpreter finds it: this file, built for
// baseline x86-64 with no AVX instruction in it. It picks a kernel set before
// any code built for one is loaded (a variant's static initialisers may
// already use its instructions), loads that variant from this file's own
// directory and returns the variant's module definition, so the interpreter
// makes the module exactly as the variant defines it, under this file's name
// and path. The variant stays loaded for the life of the process.
namespace {

using ModuleInit = PyObject* (*)();

PyObject* fail(const std::string& text) {
    PyErr_SetString(PyExc_ImportError, text.c_str());
    return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vemo() {
    const vemo_dispatch::SimdChoice choice =
        vemo_dispatch::choose_simd(vemo_dispatch::detect_cpu(), std::getenv("VEMO_SIMD"));
    if (choice.set == nullptr) return fail(choice.error);

    // This file is vemo<suffix>; the variant is _vemo_<set><suffix> beside it.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&PyInit_vemo), &self) == 0 || self.dli_fname == nullptr) {
        return fail("vemo cannot find the file it was loaded from");
    }
    const std::string own = self.dli_fname;
    const std::size_t slash = own.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string prefix = "vemo";
    if (own.compare(name_at, prefix.size(), prefix) != 0) return fail("vemo cannot find its kernels beside " + own);
    const std::string variant =
        own.substr(0, name_at) + "_vemo_" + choice.set + own.substr(name_at + prefix.size());

    void* handle = dlopen(variant.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return fail("vemo cannot load its " + std::string(choice.set) + " kernels: " + (why ? why : variant));
    }
    auto init = reinterpret_cast<ModuleInit>(dlsym(handle, "PyInit_vemo"));
    if (init == nullptr) return fail("vemo finds no module in " + variant);
    return init();
}
