// Test programs link the application's libraries as shared objects, while
// the replaced global operator new and delete are linked into each program.
// The libraries must define none of their own: then the dynamic linker
// binds every call to those operators, from the libraries and from the C++
// library alike, to the program's wiping ones.
#include <dlfcn.h>
#include <link.h>

#include "confidential/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

#ifdef FENNELSTOW_WIPING_NEW
// Every replaceable form the program defines (global_new.cpp).
constexpr const char* kOperators[] = {
    "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t",
    "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t", "_ZnwmSt11align_val_tRKSt9nothrow_t",
    "_ZnamSt11align_val_tRKSt9nothrow_t", "_ZdlPv", "_ZdaPv", "_ZdlPvRKSt9nothrow_t",
    "_ZdaPvRKSt9nothrow_t", "_ZdlPvm", "_ZdaPvm", "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t",
    "_ZdlPvSt11align_val_tRKSt9nothrow_t",
};

std::string object_holding(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

void in_this_program() {}

std::vector<std::string> loaded_project_libraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string_view name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        if (name.find("/libfennelstow-") != std::string_view::npos)
          static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &names);
  return names;
}

TEST(SharedLibraryAllocator, EveryCallerBindsToTheProgramsOperators) {
  // The library really is in use here, and allocates.
  const auto counts = app_lib::confidential::count_pii("write to someone@example.com");
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(counts->emails, 1u);

  const std::string program = object_holding(reinterpret_cast<const void*>(&in_this_program));
  ASSERT_FALSE(program.empty());
  for (const char* name : kOperators) {
    EXPECT_EQ(object_holding(dlsym(RTLD_DEFAULT, name)), program) << name;
  }
}

TEST(SharedLibraryAllocator, TheLibrariesDefineNoOperatorsOfTheirOwn) {
  // Referenced, so that the application's library is loaded.
  (void)&app_lib::confidential::count_pii;
  const auto libraries = loaded_project_libraries();
  ASSERT_FALSE(libraries.empty()) << "this program should load the application's shared libraries";
  for (const auto& library : libraries) {
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << library;
    // Looked up from the library, the symbol comes from one of its
    // dependencies (the C++ library), never from the library itself.
    for (const char* name : kOperators) {
      EXPECT_NE(object_holding(dlsym(handle, name)), library) << library << " defines " << name;
    }
    dlclose(handle);
  }
}
#else
TEST(SharedLibraryAllocator, EveryCallerBindsToTheProgramsOperators) {
  GTEST_SKIP() << "sanitizer builds keep their runtime's operator new and delete";
}
#endif

}  // namespace
