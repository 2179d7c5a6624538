#include "core/diskfull.h"

#include "core/atomicio.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

using namespace quorvel;

namespace {

std::exception_ptr nested_in_another(std::exception_ptr inner) {
  try {
    std::rethrow_exception(inner);
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("while exporting"));
    } catch (...) {
      return std::current_exception();
    }
  }
}

TEST(DiskFull, AFailureIsTheDisksWhenItsCauseIs) {
  const std::string no_space = std::system_category().message(ENOSPC);
  const std::string too_large = std::system_category().message(EFBIG);
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::optional<std::string> text;  // params.error of the disk's error, or none
  } cases[] = {
      {"system error ENOSPC", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "x")),
       no_space},
      {"system error EFBIG (a file-size limit)",
       std::make_exception_ptr(std::system_error(EFBIG, std::system_category(), "x")), too_large},
      {"system error EDQUOT", std::make_exception_ptr(std::system_error(EDQUOT, std::generic_category())),
       std::system_category().message(EDQUOT)},
      {"filesystem error ENOSPC",
       std::make_exception_ptr(std::filesystem::filesystem_error("copy", std::error_code(ENOSPC, std::generic_category()))),
       no_space},
      {"an atomic write's", std::make_exception_ptr(atomicio::AtomicWriteError("write_failed", "写入失败：x", "/p", ENOSPC)),
       no_space},
      {"another program's answer", std::make_exception_ptr(Error("disk_full", "No space left on device", 500)),
       "No space left on device"},
      {"nested", nested_in_another(std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category()))),
       no_space},
      {"system error EIO", std::make_exception_ptr(std::system_error(EIO, std::generic_category())), std::nullopt},
      {"an atomic write's other failure",
       std::make_exception_ptr(atomicio::AtomicWriteError("write_failed", "写入失败：x", "/p", EACCES)), std::nullopt},
      {"a plain error", std::make_exception_ptr(std::runtime_error("No space left on device")), std::nullopt},
      {"another code", std::make_exception_ptr(Error("write_failed", "x")), std::nullopt},
      {"nothing", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto full = diskfull::of(c.failure);
    ASSERT_EQ(full.has_value(), c.text.has_value()) << c.name;
    if (!full) continue;
    EXPECT_EQ(full->code(), "disk_full") << c.name;
    EXPECT_EQ(full->status(), 507) << c.name;
    EXPECT_EQ(full->params()["error"], *c.text) << c.name;
    try {
      diskfull::rethrow_if(c.failure);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "disk_full") << c.name;
    }
  }
}

}  // namespace
