// Project packages: one layout with the panel files it references, the
// scripts that draw them, the figure snapshots it is bound to and a
// manifest of each panel file's SHA-1, as a zip archive (Deflate) in the
// project's export folder; and the reading of an uploaded package against
// the current figures folder. Building only reads the figures folder;
// opening writes nothing anywhere.
#pragma once

#include "core/json.h"
#include "quorvel/project/open/context.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::package {

namespace fs = std::filesystem;
using core::Json;

constexpr int PACKAGE_VERSION = 1;
// Limits of an upload that is opened: its size, its number of entries and
// the uncompressed size its entries declare.
constexpr size_t PACKAGE_MAX_UPLOAD_BYTES = 64ull * 1024 * 1024;
constexpr long long PACKAGE_MAX_ENTRIES = 10000;
constexpr unsigned long long PACKAGE_MAX_UNCOMPRESSED_BYTES = 1024ull * 1024 * 1024;
// What layout.json and package_manifest.json may each inflate to.
constexpr size_t PACKAGE_MAX_DOCUMENT_BYTES = 64ull * 1024 * 1024;
constexpr const char* SNAPSHOT_STORE_ROOT = "quorvelfile/figure_snapshots";

// Builds a package of the body {doc, stem, settings} into the project's
// export folder under a name no other package has, written to a temporary
// file first and renamed into place; answers {name, url, assets, missing}.
// Refusals raise Error (invalid_document 400).
Json build_package(const http::ProjectPtr& ctx, const Json& body);

// Reads an uploaded package: {doc, manifest, missing, drifted}. Refusals
// raise Error: package_too_large (413), package_too_many_entries,
// package_uncompressed_too_large, package_invalid,
// package_schema_unsupported (400); no_project (409) after the package
// itself was read.
Json open_package(std::string_view upload);

// The package file name of a stem at the current local time (before any
// suffix that makes it unique).
std::string package_name(const std::string& stem);

}  // namespace quorvel::package
