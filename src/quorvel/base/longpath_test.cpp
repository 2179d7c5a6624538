/*
 * Runs the path rules on Windows inputs and checks that errors are judged by category and number
 * together.
 */
#include "quorvel/base/longpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace quorvel::longpath {
namespace {

TEST(Longpath, ExtendedFormOfWindowsPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/Users/me/../you/./deep//file.txt", "\\\\?\\C:\\Users\\you\\deep\\file.txt"},
      {"c:\\a\\b", "\\\\?\\c:\\a\\b"},
      {"C:\\", "\\\\?\\C:\\"},
      {"C:\\..\\x", "\\\\?\\C:\\x"},
      {"\\\\server\\share\\dir\\..\\f.txt", "\\\\?\\UNC\\server\\share\\f.txt"},
      {"//server/share/a/b", "\\\\?\\UNC\\server\\share\\a\\b"},
      // Unchanged: relative, drive-relative, rootless, already extended, device.
      {"relative\\file.txt", "relative\\file.txt"},
      {"C:file.txt", "C:file.txt"},
      {"\\no\\drive", "\\no\\drive"},
      {"\\\\?\\C:\\already\\..\\x", "\\\\?\\C:\\already\\..\\x"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      {"\\\\server", "\\\\server"},
  };
  // Passing true forces the Windows rules on any platform. The input is printed on failure to show
  // which row broke.
  for (const auto& c : cases) EXPECT_EQ(extended(c.in, true), c.out) << c.in;
}

TEST(Longpath, UnchangedOffWindows) {
  // The ".." and the forward slashes survive, so unchanged also means not normalised.
  EXPECT_EQ(extended("C:/a/../b", false), "C:/a/../b");
  // No platform is given here or in the next check. Neither path has a drive or share, so they
  // would stay unchanged under the Windows rules too.
  EXPECT_EQ(extended("/home/me/x"), "/home/me/x");
  EXPECT_EQ(long_path("/home/me/../x"), std::filesystem::path("/home/me/../x"));
}

TEST(Longpath, TooLongErrors) {
  EXPECT_TRUE(is_too_long(std::error_code(206, windows_category())));
  EXPECT_TRUE(is_too_long(std::error_code(ENAMETOOLONG, std::generic_category())));
  // The error is passed as an exception, which covers the overload that takes the code out of it.
  EXPECT_TRUE(is_too_long(std::filesystem::filesystem_error(
      "x", std::error_code(ENAMETOOLONG, std::system_category()))));
  EXPECT_FALSE(is_too_long(std::error_code(ENOENT, std::generic_category())));
  EXPECT_FALSE(is_too_long(std::error_code(2, windows_category())));
  // The message has the right words but there is no error code, so the answer is false.
  EXPECT_FALSE(is_too_long(std::runtime_error("name too long")));
}

}  // namespace
}  // namespace quorvel::longpath
