// The one place where a program (the engine, the desktop shell) asks for an
// endpoint or a key that a release build fixes (update feeds and their
// public key, the maker's services, the storage domain). A build configured with QUORVEL_TEST_SEAMS
// (the default of `make build` and `make test`) lets the environment
// variable of a seam's name replace its fixed value, so that tests reach
// servers of their own on 127.0.0.1; each seam used is announced once on
// standard error as "[test-seam] NAME". A release build
// (`cmake -DQUORVEL_TEST_SEAMS=OFF`) reads no such variable and always
// answers the fixed value.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testseams {

enum class Build { Seams, Release };

// What this build is: Seams when it was configured with QUORVEL_TEST_SEAMS.
Build build();

// The value of the seam `name` (an environment variable's name, such as
// QUORVEL_UPDATE_FEED_URL) in this build: value_in(build(), name, fixed).
std::string value(std::string_view name, std::string_view fixed);

// The value of the seam `name` as a build of the given kind answers it. Seams:
// the environment variable `name` when it is set and not empty (announced
// on standard error the first time this process uses it), else `fixed`.
// Release: `fixed`, whatever the environment holds.
std::string value_in(Build build, std::string_view name, std::string_view fixed);

}  // namespace quorvel::testseams
