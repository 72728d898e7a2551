// Opens libsecret with dlopen and resolves its functions, once for each file name.
#include "platform/storage/SecretLibrary.hpp"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace brisko::platform {
namespace {

// The table, or why there is none.
struct Loaded {
    std::unique_ptr<SecretLibrary> library;
    std::string whyNot;
};

std::string lastError(const std::string& fileName) {
    const char* error = dlerror();
    return "cannot load libsecret: " + (error ? std::string(error) : fileName + " gave no handle");
}

Loaded open(const std::string& fileName) {
    // Local: its GIO and GObject symbols stay out of the global scope of the process.
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {nullptr, lastError(fileName)};
    auto library = std::make_unique<SecretLibrary>();
    bool complete = true;
    // dlsym on the handle also finds the functions of the libraries it depends on (GObject, GIO).
#define BRISKO_SECRET_LIBRARY_RESOLVE(name)                                                                            \
    if (complete) {                                                                                                    \
        library->name = reinterpret_cast<decltype(library->name)>(dlsym(handle, #name));                               \
        complete = library->name != nullptr;                                                                           \
    }
    BRISKO_SECRET_LIBRARY_FUNCTIONS(BRISKO_SECRET_LIBRARY_RESOLVE)
#undef BRISKO_SECRET_LIBRARY_RESOLVE
    if (!complete) {
        Loaded failed{nullptr, lastError(fileName)};
        dlclose(handle);
        return failed;
    }
    return {std::move(library), {}};
}

}  // namespace

const SecretLibrary* SecretLibrary::load(const std::string& fileName, std::string& whyNot) {
    // Never destroyed: a keychain that outlives main (the default one) still releases its objects at exit.
    struct Tables {
        std::mutex mutex;
        std::map<std::string, Loaded> byFile;
    };
    static auto* tables = new Tables;
    std::lock_guard lock(tables->mutex);
    auto [it, added] = tables->byFile.try_emplace(fileName);
    if (added) it->second = open(fileName);
    if (!it->second.library) whyNot = it->second.whyNot;
    return it->second.library.get();
}

}  // namespace brisko::platform
