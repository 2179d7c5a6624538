// The contact inbox: the local record of every letter written to the makers
// (or whose completion went out), with what the service requires the client
// to keep (message id, reply token, route, sending time), the user's own
// subject, body and attachment names, the replies fetched for it with their
// read marks, and the images of HTML replies under contact_assets/. It works
// offline. Never stored: the reply e-mail address and attachment contents.
//
// Every read-modify-write of contact_messages.json and of contact_assets/
// runs under one re-entrant in-process lock and, inside it, a cross-process
// file lock, so two engines of one user cannot lose each other's records.
// A file lock that cannot be had fails the operation (nothing is written);
// reads then see the file as it is, without pruning.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::contactinbox {

using core::Json;
namespace fs = std::filesystem;

constexpr int RETENTION_DAYS = 365;
constexpr int REPORT_NO_REPLY_DAYS = 30;
constexpr double UNDELIVERED_KEEP_S = 7200;
constexpr size_t MAX_MESSAGES = 200;
constexpr size_t MAX_REPLIES_PER_MESSAGE = 50;
constexpr size_t MAX_REPLY_CHARS = 20000;
constexpr size_t MAX_REPLY_HTML_BYTES = 262144;
constexpr size_t MAX_ASSETS_PER_REPLY = 20;
constexpr long long MAX_ASSET_BYTES = 10485760;
constexpr long long MAX_ASSET_BYTES_PER_MESSAGE = 104857600;
constexpr long long MAX_ASSET_BYTES_TOTAL = 524288000;
constexpr long long MAX_REPLY_DOC_IMAGE_BYTES = 25165824;
constexpr size_t MAX_ASSET_SWEEP = 20;
constexpr size_t SUBJECT_CHARS = 120;
constexpr size_t BODY_CHARS = 5000;
constexpr size_t ATTACHMENT_NAME_CHARS = 120;
constexpr size_t MAX_ATTACHMENT_NAMES = 5;

inline constexpr const char* FILENAME = "contact_messages.json";
inline constexpr const char* LOCK_FILENAME = "contact_messages.lock";
inline constexpr const char* ASSETS_DIR = "contact_assets";
inline constexpr const char* TOO_BIG_NOTE = "图片较大，未在这里显示 / Image too large to show here";
inline constexpr const char* QUOTA_NOTE = "图片未保存（超出本机空间上限） / Image not saved (local storage limit reached)";
inline constexpr const char* PLACEHOLDER_GIF =
    "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

fs::path inbox_path();
fs::path assets_dir();

// Id shapes: QXM-XXXX-XXXX-XXXX-XXXX (message), QXD-… (problem report),
// r_… (reply), 64 lowercase hex digits (reply token).
bool valid_message_id(const std::string& s);
bool valid_report_id(const std::string& s);
bool valid_reply_id(const std::string& s);
bool valid_token(const std::string& s);

// Records a letter; idempotent by message id (a second add only fills what
// was empty and can turn delivered on). Whether the reply token is on disk.
bool add(const std::string& message_id, const std::string& reply_token, const std::string& route, bool delivered,
         const std::string& subject = "", const std::string& body = "",
         const std::vector<std::string>& attachment_names = {}, const std::string& kind = "letter",
         const std::string& report_id = "");
// Merges one poll answer; the number of new replies.
int apply_replies(const std::string& message_id, const std::string& state, const Json& replies);
bool mark_read(const std::string& message_id);
bool forget(const std::string& message_id);
// The records to poll (state not closed), tokens included: for the poller
// only, never answered by a route or logged.
std::vector<Json> pollable();
// Delivered records for the user interface, newest first, without tokens,
// HTML or images.
Json public_messages();
int unread_count();
// "too_large" or "bad_response"; any other value clears the error.
void set_poll_error(const std::string& message_id, const std::string& code);

struct PendingAsset {
  std::string reply_id;
  int n = 0;
  std::string content_type;
  long long size = 0;
};
std::vector<PendingAsset> pending_assets(const std::string& message_id);
// Closed records outside `exclude` that still have images to fetch.
std::vector<Json> with_pending_assets(const std::set<std::string>& exclude);

bool quota_allows(const std::string& message_id, const std::string& reply_id, int n, long long size);
void mark_asset_skipped(const std::string& message_id, const std::string& reply_id, int n, const std::string& reason);
bool save_asset(const std::string& message_id, const std::string& reply_id, int n, const std::string& data);
// The image's path when every part of it has its shape (the guard against
// path traversal); nothing otherwise. The file need not exist.
std::optional<fs::path> asset_file(const std::string& message_id, const std::string& reply_id, int n);
// One HTML reply as a standalone document with its images inlined, or
// nothing (no such reply, or a plain-text one).
std::optional<std::string> reply_doc(const std::string& message_id, const std::string& reply_id);

// Tests only: the orphan sweep's cursor back to 0 and the file lock's wait
// (10 s) restored; a shorter wait for the file lock.
void reset_for_testing();
void set_lock_wait_for_testing(long ms);

}  // namespace quorvel::contactinbox
