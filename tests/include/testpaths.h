// Folders and programs of the build, for the test programs. The values are
// in a source that CMake writes into the build folder (generated/
// testpaths.cpp, the library quorvel_testpaths), not in this header: a
// header holding them would make every test object that includes it differ
// from one checkout to the next, and the compiler cache could not serve a
// second clone. Each is a C string; `std::string(QUORVEL_BUILD_DIR) + "/x"`
// names a path below one.
#pragma once

namespace quorvel_testpaths {
extern const char* const source_dir;
extern const char* const build_dir;
extern const char* const resources_dir;
extern const char* const fixtures_dir;
extern const char* const test_python;
extern const char* const cli_exe;
extern const char* const real_engine;
extern const char* const fake_engine;
extern const char* const zudiruz_fakes_dir;
extern const char* const shell_pages_dir;
}  // namespace quorvel_testpaths

#define QUORVEL_SOURCE_DIR (::quorvel_testpaths::source_dir)
#define QUORVEL_BUILD_DIR (::quorvel_testpaths::build_dir)
#define QUORVEL_RESOURCES_DIR (::quorvel_testpaths::resources_dir)
#define QUORVEL_FIXTURES_DIR (::quorvel_testpaths::fixtures_dir)
#define QUORVEL_TEST_PYTHON (::quorvel_testpaths::test_python)
#define QUORVEL_CLI_EXE (::quorvel_testpaths::cli_exe)
#define QUORVEL_REAL_ENGINE (::quorvel_testpaths::real_engine)
#define QUORVEL_FAKE_ENGINE (::quorvel_testpaths::fake_engine)
#define ZUDIRUZ_FAKES_DIR (::quorvel_testpaths::zudiruz_fakes_dir)
#define QUORVEL_SHELL_PAGES_DIR (::quorvel_testpaths::shell_pages_dir)
