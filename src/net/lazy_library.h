#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace fenno {

// Points `fn` at the library's `name`; false when it has none.
template <class F>
bool bindSymbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

// A shared library's table of entry points, opened and filled at its first
// use so that commands which never need the library never pay for loading
// it. `Fill` binds the table (bindSymbol) and returns nullptr, or the words
// saying why it failed; every failure reads "loading <name>: <why>".
template <class Api>
class LazyLibrary {
 public:
  using Fill = const char* (*)(void* lib, Api& api);

  LazyLibrary(const char* soname, const char* name, Fill fill) : soname_(soname), name_(name), fill_(fill) {}

  // The filled table (loaded once), or nullptr with `error` set.
  const Api* get(std::string* error) {
    std::call_once(once_, [this] {
      void* lib = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
        const char* why = ::dlerror();
        loadError_ = std::string("loading ") + name_ + ": " + (why ? why : "unknown error");
        return;
      }
      if (const char* why = fill_(lib, api_)) {
        loadError_ = std::string("loading ") + name_ + ": " + why;
        return;
      }
      loaded_ = true;
    });
    if (!loaded_) {
      if (error != nullptr) *error = loadError_;
      return nullptr;
    }
    return &api_;
  }

 private:
  const char* soname_;
  const char* name_;
  Fill fill_;
  Api api_{};
  std::string loadError_;
  bool loaded_ = false;
  std::once_flag once_;
};

}  // namespace fenno
