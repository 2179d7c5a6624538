// The shell's signed self-update facility on this platform: the manifest
// `latest.json` of one endpoint read into a release (its version compared
// with the running shell's, the entry of the platform key `linux-x86_64`),
// the installer's download with each chunk reported and its minisign
// signature verified over the whole body, and the installation: the
// verified `.tar.gz` written into a fresh private folder, unpacked there
// with every member checked, and its `quorvel-installer` started in passive
// mode with the request to start the shell again, after which the shell
// ends with exit code 0.
#pragma once

#include "httpclient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::shell::updatefacility {

namespace fs = std::filesystem;

constexpr const char* TARGET = "linux-x86_64";
// The largest installer taken, declared or received, and the most its
// members may unpack to.
constexpr uint64_t MAX_INSTALLER_BYTES = 256ull * 1024 * 1024;
constexpr uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;
constexpr const char* INSTALLER_NAME = "quorvel-installer";
constexpr const char* DOWNLOAD_STATUS_TEXT = "Download request failed with status: ";
constexpr const char* NO_RELEASE_TEXT = "Could not fetch a valid release JSON from the remote";

// The classes of the facility's errors (how a failure is told apart).
enum class ErrorClass {
  HttpTimeout,     // the HTTP client timed out
  HttpStatus,      // the HTTP client reported an error status
  HttpDecode,      // a body the HTTP client could not decode
  Http,            // any other failure of the HTTP client
  ReleaseNotFound, // no valid release JSON from the endpoint
  DownloadStatus,  // the download answered outside 200 to 299
  Version,         // a version text that does not parse
  Json,            // JSON that does not parse or lacks a field
  Url,             // a URL that does not parse
  TargetNotFound,  // the platform key is not in `platforms`
  Signature,       // a signature that does not verify
  Base64,          // a key or signature that is not Base64
  Utf8,            // a key or signature that is not UTF-8 text
  Other,           // everything else
};

struct FacilityError {
  ErrorClass cls = ErrorClass::Other;
  std::string text;
};

// How the facility reaches one endpoint.
struct Settings {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  std::string target = TARGET;
  // The whole request's limit; none on a transfer.
  std::optional<std::chrono::milliseconds> request_limit;
  std::chrono::milliseconds connect_limit{10000};
  httpclient::Redirects redirects = httpclient::Redirects::Follow;
  // SameHostAndPort: the address whose host and port redirects keep.
  std::string redirect_base;
  // Offer a release of the running version too.
  bool accept_same_version = false;
};

// The facility's record of an offered release.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  // The publication date: its Unix seconds and its RFC 3339 form.
  std::optional<int64_t> pub_unix;
  std::optional<std::string> date;
  std::string target;
  std::string download_url;
  std::string signature;
  std::string raw_json;
  Settings settings;
};

struct NoRelease {};
using CheckResult = std::variant<Release, NoRelease, FacilityError>;

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive, by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

struct Rfc3339 {
  int64_t unix_seconds = 0;
  std::string text;  // written again: offset 0 as "Z"
};
std::optional<Rfc3339> parse_rfc3339(std::string_view text);

// What a manifest body offers a shell of `settings.current_version`.
CheckResult read_manifest(std::string_view body, const Settings& settings);

// The check of one endpoint: one GET of its manifest, read as above.
class Check : public httpclient::Receiver {
 public:
  Check(httpclient::Loop& loop, Settings settings);
  bool ended() const { return result_.has_value(); }
  // Once ended.
  CheckResult take();

  bool on_head(const httpclient::Head& head) override;
  bool on_body(std::string_view piece) override;
  void on_end(const std::optional<httpclient::Error>& error) override;

 private:
  Settings settings_;
  std::string body_;
  std::optional<FacilityError> refused_;
  std::optional<CheckResult> result_;
  std::unique_ptr<httpclient::Transfer> transfer_;
};

// Installer bytes whose signature verified and whose signed trusted comment
// names the offered version (a signature of an older release replayed under
// a newer number is refused); only verify_installer makes them.
class VerifiedInstaller {
 public:
  const std::string& bytes() const { return bytes_; }

 private:
  explicit VerifiedInstaller(std::string bytes) : bytes_(std::move(bytes)) {}
  friend std::variant<VerifiedInstaller, FacilityError> verify_installer(std::string, std::string_view,
                                                                         std::string_view, std::string_view);
  std::string bytes_;
};
std::variant<VerifiedInstaller, FacilityError> verify_installer(std::string bytes, std::string_view pubkey,
                                                                std::string_view signature, std::string_view version);

// The download of a release's installer into memory. `on_chunk` hears each
// piece (its length and the declared length) before it is kept,
// `on_finished` the end of the body before the signature is checked.
class Download : public httpclient::Receiver {
 public:
  using OnChunk = std::function<void(uint64_t length, std::optional<uint64_t> content_length)>;
  Download(httpclient::Loop& loop, const Release& release, OnChunk on_chunk, std::function<void()> on_finished);
  bool ended() const { return result_.has_value(); }
  // Once ended.
  std::variant<VerifiedInstaller, FacilityError> take();

  bool on_head(const httpclient::Head& head) override;
  bool on_body(std::string_view piece) override;
  void on_end(const std::optional<httpclient::Error>& error) override;

 private:
  Release release_;
  OnChunk on_chunk_;
  std::function<void()> on_finished_;
  std::optional<uint64_t> content_length_;
  std::string body_;
  std::optional<FacilityError> refused_;
  std::optional<std::variant<VerifiedInstaller, FacilityError>> result_;
  std::unique_ptr<httpclient::Transfer> transfer_;
};

// The HTTP client's error as the facility's.
FacilityError client_error(const httpclient::Error& error);

// The installer unpacked into a fresh private folder below `temp_root`.
struct Prepared {
  fs::path folder;
  fs::path installer;
};
std::variant<Prepared, FacilityError> prepare_installation(const VerifiedInstaller& installer,
                                                           const fs::path& temp_root);
// TMPDIR, else /tmp.
fs::path temp_root();
// The update folders are `<temp_root>/quorvel-update-*`, each naming its
// owners (the shell that unpacked it, then the installer's run); the
// installer's run removes its folder when the installer has ended.
inline constexpr const char* UPDATE_FOLDER_PREFIX = "quorvel-update-";
// Removes the update folders whose owners are all gone (a shell killed while
// it unpacked, an installer run that was killed); run at start.
void sweep_update_folders();
// Prepares the installer and starts `quorvel-installer --passive
// --install-dir <install_dir> --restart` with the process's environment,
// then ends the process with exit code 0. Returns only on failure.
// `before_exit` runs once the installer has started, just before the
// process ends (the exit marker is sealed clean there).
FacilityError install(const VerifiedInstaller& installer, const fs::path& install_dir,
                      const std::function<void()>& before_exit);

}  // namespace quorvel::shell::updatefacility
