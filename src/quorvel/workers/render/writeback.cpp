/*
 * Rewrites a figure's PDF and PNG files on disk with a render of its edited state, and refuses
 * rather than overwrite something it did not expect. A request first passes checks that need no
 * replay, then is replayed in a one-shot worker that exports into hidden staging files beside the
 * targets, and is at last committed by a backup followed by one replacement per file. Up to the
 * first replacement a failure only has to delete staging files and backup; after it, the files
 * already replaced are rolled back from the backup. Refusals are thrown as WriteBackError, whose
 * code and JSON fields are later turned into a status and response body. The replaceable commit
 * steps are shared process-wide behind a mutex.
 */
#include "quorvel/workers/render/writeback.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/capture/bakedbaseline.h"
#include "quorvel/capture/previews.h"
#include "quorvel/capture/replaycompare.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/rendercore/math/mathtypeset.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

namespace quorvel::writeback {

namespace {

constexpr const char* LOGGER = "quorvel.http";
namespace rc = replaycompare;

// Guards g_hooks. Readers copy the hooks out under the lock and call them after releasing it, so a
// slow file operation does not block set_hooks.
std::mutex g_hooks_mu;
Hooks g_hooks;

// Returns a copy with each unset hook filled by its default: replace is a plain rename,
// prune_backups does nothing, and backup_root is the project's backup folder. Because it is a
// copy, a commit keeps one consistent set even if set_hooks runs meanwhile.
Hooks hooks() {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  Hooks h = g_hooks;
  if (!h.replace)
    h.replace = [](const fs::path& staging, const fs::path& target) { fs::rename(staging, target); };
  if (!h.prune_backups) h.prune_backups = [](const fs::path&, int) {};
  if (!h.backup_root) h.backup_root = [] { return http::project_backup_dir(); };
  return h;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // the bytes of UTF-8 text can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const Json& names, const char* sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n.is_string() ? n.get<std::string>() : core::dump_compact(n);
  }
  return out;
}

using Fingerprint = std::optional<std::pair<long long, long long>>;  // (mtime_ns, size)

// Gives nullopt when stat fails, so two missing files compare equal and a missing one differs from
// a present one. A rename keeps both mtime and size, which lets rollback recognise a published
// file by the fingerprint its staging file had.
Fingerprint fingerprint(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<long long>(st.st_size));
}

// Drops the nanoseconds, so 1700000000.9 s becomes 1700000000; a file that could not be read
// counts as 0.
long long whole_seconds(const Fingerprint& f) { return f ? f->first / 1000000000LL : 0; }

// The staging file sits in the target's own folder, so that the final rename stays within one
// directory: fig.pdf is staged as .fig.pdf.updating. Its extension no longer tells the format, so
// exports must be given the format separately.
fs::path staging_of(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".updating");
}

std::string local_time_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// A path with links resolved as far as they exist, for comparing files.
std::string norm_path(const fs::path& p) {
  std::error_code ec;
  fs::path n = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : n).string();
}

WriteBackError source_changed(const std::string& name, long long expected, long long actual,
                              const Json& kept = Json::array()) {
  return WriteBackError("source_changed", name + " 已被外部修改",
                        Json{{"name", name}, {"expected", expected}, {"actual", actual}, {"kept_external", kept}});
}

WriteBackError multipage(const std::string& name) {
  return WriteBackError("write_back_multipage_pdf", name + " 是脚本用 PdfPages 写的 PDF，写回不会覆盖它；请用导出",
                        Json{{"name", name}, {"format", ""}});
}

WriteBackError foreign(const std::string& name) {
  return WriteBackError("write_back_foreign_file", name + " 不是这张图自己保存的文件，写回不会覆盖它",
                        Json{{"name", name}, {"format", ""}});
}

// The lists say what became of the files already replaced: restored, still holding new content, or
// kept because someone else changed them. The note that files were rolled back is added only if no
// rollback failed, since it also says that the originals are unchanged.
WriteBackError file_locked(const std::string& name, const std::string& error_text, const Json& updated,
                           const Json& rolled_back, const Json& failed, const Json& kept) {
  std::string msg = name + " 正被其它程序占用，无法覆盖：" + error_text;
  if (!rolled_back.empty() && failed.empty()) msg += "（已回滚 " + join(rolled_back, "、") + "，原文件未变）";
  if (!failed.empty()) msg += "（" + join(failed, "、") + " 回滚失败，仍是新内容）";
  if (!kept.empty()) msg += "（" + join(kept, "、") + " 在替换之后又被外部修改，已保留外部版本、未回滚）";
  return WriteBackError("file_locked", msg,
                        Json{{"name", name},
                             {"updated", updated},
                             {"rolled_back", rolled_back},
                             {"rollback_failed", failed},
                             {"kept_external", kept}});
}

// Can be called with paths that were never written, because removing a missing file is not an
// error. The error_code form keeps it from throwing inside the catch blocks that use it, where a
// second exception would replace the real one.
void discard_updating(const std::vector<fs::path>& staging) {
  for (const auto& s : staging) {
    std::error_code ec;
    fs::remove(s, ec);
    if (ec) log::warning(LOGGER, "写回失败后清理临时文件失败: %s", s.string());
  }
}

// Copies bytes, syncs the copy, and gives it the source's times and mode.
void copy_with_times(const fs::path& from, const fs::path& to) {
  // Read before the contents, so that the access time put on the copy is the one from before this
  // read.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw fs::filesystem_error("stat", from, std::error_code(errno, std::generic_category()));
  std::string data = atomicio::read_file(from);
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("open", to, std::error_code(errno, std::generic_category()));
  size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop continues
  // from done until all bytes are out.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      throw fs::filesystem_error("write", to, std::error_code(e, std::generic_category()));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw fs::filesystem_error("fsync", to, std::error_code(e, std::generic_category()));
  }
  ::close(fd);
  // Set after the last write, since writing would move the modification time again. The file is
  // created with 0600 and gets the source's mode only here, so a new copy is not open to other
  // users while it is being filled.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0 || ::chmod(to.c_str(), st.st_mode & 07777) != 0)
    throw fs::filesystem_error("utimensat", to, std::error_code(errno, std::generic_category()));
}

// One file to overwrite, with the fingerprint it had during preparation. Without a fingerprint the
// check for outside changes skips it.
struct Target {
  fs::path path;
  Fingerprint before;
};

// Every target with a known fingerprint must still have it.
void assert_sources_unchanged(const std::vector<Target>& targets, size_t from = 0) {
  // The commit passes the index of the next file as from, because the targets before it already
  // hold new content and would be taken for outside changes.
  for (size_t i = from; i < targets.size(); ++i) {
    const auto& t = targets[i];
    if (!t.before) continue;
    Fingerprint now = fingerprint(t.path);
    if (now != t.before) throw source_changed(t.path.filename().string(), whole_seconds(t.before), whole_seconds(now));
  }
}

// The backup folder with a copy of every target, all synced. Throws
// WriteBackError write_back_persist_failed (nothing of the backup left).
fs::path backup_targets(const std::vector<Target>& targets, const std::vector<fs::path>& staging,
                        const fs::path& root, const std::string& stem) {
  std::vector<fs::path> created;
  // Notes the missing folders from root upwards before they are created, because their parents
  // must be synced afterwards. With only /p existing, a root of /p/a/b gives /p/a/b and /p/a. A
  // filesystem root is its own parent, so that test ends the loop.
  for (fs::path p = root; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    created.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::path folder;
  std::vector<fs::path> written;
  try {
    core::makefolders::make(root);
    std::string base = local_time_text("%m%d_%H%M%S");
    // mkdir both tests and claims the name in one step, so two write-backs in the same second
    // cannot share a folder: the first gets 0314_101500, the second 0314_101500-2. An error other
    // than an existing name ends the search.
    for (int n = 1;; ++n) {
      fs::path candidate = root / (n == 1 ? base : base + "-" + std::to_string(n));
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        folder = candidate;
        break;
      }
      if (errno != EEXIST) throw fs::filesystem_error("mkdir", candidate, std::error_code(errno, std::generic_category()));
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      fs::path copy = folder / targets[i].path.filename();
      // Recorded before the copy starts, so that a half-written copy is also removed on failure.
      written.push_back(copy);
      copy_with_times(targets[i].path, copy);
      // The new content has to be on disk before any rename; otherwise a crash could leave the
      // target's name pointing at a file whose data was never written.
      atomicio::fsync_file(staging[i]);
    }
    atomicio::fsync_dir(folder);
    for (const auto& c : created) atomicio::fsync_dir(c.parent_path());
    if (created.empty()) atomicio::fsync_dir(root);
  } catch (const std::exception& e) {
    // Removes just the copies listed here, and then the folder if that left it empty. The staging
    // files go too, so the caller has nothing to clean up when this throws.
    for (const auto& w : written) {
      std::error_code ec;
      fs::remove(w, ec);
      if (ec) log::warning(LOGGER, "写回失败后清理备份失败: %s", w.string());
    }
    if (!folder.empty()) {
      std::error_code ec;
      if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
    }
    discard_updating(staging);
    log::error(LOGGER, "写回落盘失败（替换之前，原文件未动）: %s: %s", stem, e.what());
    throw WriteBackError("write_back_persist_failed", e.what(), Json{{"reason", e.what()}});
  }
  return folder;
}

// Each replaced file ends up in exactly one of the three lists, by file name.
struct Rollback {
  Json rolled_back = Json::array(), failed = Json::array(), kept = Json::array();
};

// replaced and published run in parallel: published[i] is the fingerprint that replaced[i] had
// when it was put in place. A file that no longer matches was changed by someone else since, and
// restoring the backup would destroy that work, so it is kept. Backups are found by file name
// alone, which requires the targets' names to differ. A failure on one file does not stop the
// others.
Rollback rollback(const std::vector<fs::path>& replaced, const fs::path& backup,
                  const std::vector<Fingerprint>& published) {
  Rollback r;
  for (size_t i = 0; i < replaced.size(); ++i) {
    std::string name = replaced[i].filename().string();
    if (fingerprint(replaced[i]) != published[i]) {
      log::warning(LOGGER, "写回回滚跳过: %s 在替换之后被外部修改，保留外部版本", name);
      r.kept.push_back(name);
      continue;
    }
    try {
      // The old content is written beside the target first and then renamed over it, so a copy
      // that fails halfway leaves the target whole with the new content.
      fs::path part = replaced[i].parent_path() / ("." + name + ".restoring");
      copy_with_times(backup / name, part);
      fs::rename(part, replaced[i]);
      r.rolled_back.push_back(name);
    } catch (const std::exception&) {
      log::error(LOGGER, "写回回滚失败: %s（备份在 %s）", name, backup.string());
      r.failed.push_back(name);
    }
  }
  return r;
}

// Adds the reply's warnings to into, each text once, since the override and every export may
// repeat the same one. Entries that are not strings are stored as their JSON text, so callers can
// read each element as a string.
Json warnings_of(const Json& reply, Json& into) {
  if (reply.is_object() && reply.contains("warnings") && reply["warnings"].is_array())
    for (const auto& w : reply["warnings"]) {
      Json text = w.is_string() ? w : Json(core::dump_compact(w));
      bool seen = false;
      for (const auto& x : into) seen = seen || x == text;
      if (!seen) into.push_back(text);
    }
  return into;
}

// The PdfPages files of a build as normalised project paths.
std::set<std::string> pdfpages_files(const Worker& w) {
  std::set<std::string> out;
  if (!w->last_build_pdf_pages.is_array()) return out;
  for (const auto& item : w->last_build_pdf_pages) {
    if (!item.is_object()) continue;
    Json scope = item.value("scope", Json()), path = item.value("path", Json());
    // An entry counts only with one of these two scopes and a non-empty path. Joining an absolute
    // path to figures_dir yields the absolute path itself, so both forms end up comparable.
    if ((scope != "project" && scope != "execution") || !path.is_string() || path.get<std::string>().empty()) continue;
    out.insert(norm_path(fs::path(w->figures_dir) / path.get<std::string>()));
  }
  return out;
}

// The original artifacts of the build's figures of other stems.
std::set<std::string> foreign_files(const Worker& w, const std::string& stem) {
  // Covers both original_artifact and the artifacts list of each descriptor. Descriptors of the
  // stem itself are skipped, so the figure's own files do not block its write-back. Without a
  // descriptor list the set is empty and no file counts as foreign.
  std::set<std::string> out;
  if (!w->last_build_descriptors.is_array()) return out;
  for (const auto& d : w->last_build_descriptors) {
    if (!d.is_object() || d.value("stem", Json()) == stem) continue;
    auto add = [&](const Json& rel) {
      if (rel.is_string() && !rel.get<std::string>().empty())
        out.insert(norm_path(fs::path(w->figures_dir) / rel.get<std::string>()));
    };
    add(d.value("original_artifact", Json()));
    Json arts = d.value("artifacts", Json::array());
    if (arts.is_array())
      for (const auto& a : arts) add(a);
  }
  return out;
}

// Drops foreign and PdfPages targets; refuses an asset that is one.
std::vector<Target> own_write_back_targets(const Worker& fresh, const std::string& stem, const fs::path& asset,
                                           const std::vector<Target>& targets, bool needs_pdf) {
  // Both sets come from the fresh build, not the hot one, so they reflect what the replay really
  // wrote. The PdfPages test comes first, so an asset in both sets is refused as a multipage file.
  auto foreign_set = foreign_files(fresh, stem);
  auto pages = pdfpages_files(fresh);
  std::string a = norm_path(asset);
  if (pages.count(a)) throw multipage(asset.filename().string());
  if (foreign_set.count(a)) throw foreign(asset.filename().string());
  std::vector<Target> kept;
  std::optional<std::pair<fs::path, bool>> first_dropped_pdf;  // (path, is PdfPages)
  for (const auto& t : targets) {
    std::string n = norm_path(t.path);
    bool is_pages = pages.count(n) > 0, is_foreign = foreign_set.count(n) > 0;
    if (!is_pages && !is_foreign) {
      kept.push_back(t);
      continue;
    }
    if (!first_dropped_pdf && core::to_lower_ascii(t.path.extension().string()) == ".pdf")
      first_dropped_pdf = std::make_pair(t.path, is_pages);
  }
  // Annotating starts from the PDF, so a dropped PDF cannot simply be skipped then. Say fig.png is
  // written back and fig.pdf belongs to another figure: without annotations only fig.png is kept,
  // with them the request is refused and the error names fig.pdf.
  if (needs_pdf) {
    bool has_pdf = false;
    for (const auto& t : kept) has_pdf = has_pdf || core::to_lower_ascii(t.path.extension().string()) == ".pdf";
    if (!has_pdf && first_dropped_pdf) {
      std::string name = first_dropped_pdf->first.filename().string();
      if (first_dropped_pdf->second) throw multipage(name);
      throw foreign(name);
    }
  }
  return kept;
}

// Compares the first replaced PDF with the size in the manifest. An empty result means either that
// the sizes agree or that they could not be compared, for example when only a PNG was written. The
// files are already replaced by now, so a mismatch is reported and not undone.
std::string post_check_size(const std::vector<fs::path>& replaced, const Json& manifest) {
  const fs::path* pdf = nullptr;
  for (const auto& r : replaced)
    if (core::to_lower_ascii(r.extension().string()) == ".pdf") {
      pdf = &r;
      break;
    }
  Json size = manifest.is_object() ? manifest.value("size_mm", Json()) : Json();
  if (!pdf || !size.is_array() || size.size() != 2 || !size[0].is_number() || !size[1].is_number()) return "";
  double w_mm = 0, h_mm = 0;
  try {
    Json probe = rendercore::pdfbackend::probe_asset(*pdf, "pdf");
    // There are 72 points and 25.4 mm to an inch, so a width of 252 pt gives 88.9 mm.
    w_mm = probe.at("w_pt").get<double>() * 25.4 / 72;
    h_mm = probe.at("h_pt").get<double>() * 25.4 / 72;
  } catch (const std::exception&) {
    log::warning(LOGGER, "写回后尺寸自检读不出 PDF: %s", pdf->string());
    return "";
  }
  double mw = size[0].get<double>(), mh = size[1].get<double>();
  if (std::fabs(w_mm - mw) > POST_CHECK_SIZE_TOL || std::fabs(h_mm - mh) > POST_CHECK_SIZE_TOL) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.2f×%.2fmm，manifest %.2f×%.2fmm", w_mm, h_mm, mw, mh);
    log::error(LOGGER, "写回后尺寸自检不符: %s 实际 %s", pdf->filename().string(), std::string(buf));
    return "size_mismatch";
  }
  return "";
}

// Unlike hot_manifest, a missing file is an error here: without the replay's manifest there is
// nothing to verify or hash.
Json read_manifest(const Worker& w, const std::string& stem) {
  fs::path p = previews::usable_preview_path(w->out_dir, stem, ".json");
  auto text = atomicio::try_read_file(p);
  if (!text) throw pool::WorkerError("重放后没有 " + stem + " 的 manifest", "", "manifest_missing");
  return core::parse_json(*text);
}

}  // namespace

// An unsupported format is a bad request and gets 400; the other codes are conflicts with the
// current state of files or session and get 409.
WriteBackError::WriteBackError(const std::string& code, const std::string& message, Json fields)
    : Error(code, message, code == "write_back_format_unsupported" ? 400 : 409), fields_(std::move(fields)) {}

Hooks installed_hooks() { return hooks(); }

// Members left unset fall back to the defaults when the hooks are read, so passing an empty Hooks
// restores the default behaviour.
void set_hooks(Hooks h) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_hooks = std::move(h);
}

std::optional<WriteBackError> write_back_format_error(const fs::path& asset) {
  std::string ext = core::to_lower_ascii(asset.extension().string());
  if (ext == ".pdf" || ext == ".png") return std::nullopt;
  // The dot is cut only if there is an extension, because substr(1) on an empty string throws. For
  // fig.svg the reported format is SVG, for a file without extension it is empty.
  std::string fmt = upper(ext.empty() ? std::string() : ext.substr(1));
  return WriteBackError("write_back_format_unsupported", "写回只支持 PDF / PNG 素材，这张是 " + fmt,
                        Json{{"format", fmt}});
}

// The manifest of the hot session, provided it holds exactly the patches being written. Every
// failure gives nullopt instead of an error, because the comparison is an extra check: the
// write-back then goes on with the fresh replay alone and is marked fresh_only.
std::optional<Json> hot_manifest(const Worker& hot, const std::string& stem, const Json& patches) {
  try {
    if (pool::stem_patch_hash(*hot, stem) != patchspec::patch_hash(patches)) return std::nullopt;
    fs::path p = previews::usable_preview_path(hot->out_dir, stem, ".json");
    // The patches match but the preview's manifest is gone, so they are applied again and the path
    // is looked up anew.
    if (!fs::exists(p)) {
      hot->override(stem, patches);
      p = previews::usable_preview_path(hot->out_dir, stem, ".json");
    }
    auto text = atomicio::try_read_file(p);
    if (!text) return std::nullopt;
    return core::try_parse_json(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// Copies script, entry, inputs and run from the hot session and pins its Python if known, so that
// a difference found by the replay comes from the figure's state and not from another interpreter.
pool::OneShotArgs replay_args(const Worker& hot) {
  pool::OneShotArgs args;
  args.script_name = hot->script_name;
  args.figures_dir = hot->figures_dir;
  args.entry = hot->entry;
  args.script_inputs = hot->last_build_script_inputs;
  args.run = hot->run;
  if (!hot->python.empty()) args.pinned = Json{{"python", hot->python}, {"source", hot->python_source}};
  return args;
}

// Returns a difference with the state diverged, or no difference with ok or hot_rebuilt. The last
// one means that the comparison was abandoned, which does not block the write-back. fresh_patches
// lets the fresh side be rendered from another patch list; when unset, both use patches.
std::pair<std::optional<Json>, std::string> replay_pixel_diff(const Worker& hot, const Worker& fresh,
                                                              const std::string& stem, const Json& patches,
                                                              const std::optional<Json>& fresh_patches) {
  // Each rendering applies the patches within its one worker request: work
  // queued on the hot session in the meantime (a snapshot capture after its
  // build applies the script's own state) cannot come between the patches
  // and the pixels.
  fs::path a = hot->preview_png(stem, patches, rc::REPLAY_PIXEL_WIDTH, "replay");
  if (!hot->built) {
    log::warning(LOGGER, "写回像素门：热会话在探针中途被重开，本次像素比对作废: %s", stem);
    return {std::nullopt, "hot_rebuilt"};
  }
  fs::path b = fresh->preview_png(stem, fresh_patches ? *fresh_patches : patches, rc::REPLAY_PIXEL_WIDTH, "replay");
  std::string bytes_a = hot->read_png(a), bytes_b = fresh->read_png(b);
  // Equal bytes mean equal pixels, so the metrics are skipped. Different bytes can still end as ok
  // when the difference stays within the tolerance.
  if (bytes_a == bytes_b) return {std::nullopt, "ok"};
  Json metrics = rendercore::pdfbackend::compare_png(a, b);
  auto diff = rc::pixel_difference(metrics);
  if (!diff) return {std::nullopt, "ok"};
  log::warning(LOGGER, "写回像素门发现分歧: %s %s（阈值 %s）", stem, core::dump_compact(metrics),
               core::dump_compact(rc::pixel_tolerance()));
  return {diff, "diverged"};
}

// Returns a summary of the files written; a refusal is thrown. Staging files exist only between
// the exports and the end of the commit, and each way out in between has to discard them.
Json write_source_files(const overrides::WriteBackRequest& req) {
  const fs::path asset = req.file;
  const std::string stem = req.stem.empty() ? asset.stem().string() : req.stem;
  const Json patches = req.patches.is_array() ? req.patches : Json::array();
  const Worker& hot = req.worker;
  const bool annotated = req.annotations.is_array() && !req.annotations.empty();
  if (auto e = write_back_format_error(asset)) throw *e;

  // 1. prepare
  if (!req.expected_mtime.is_null()) {
    long long actual = whole_seconds(fingerprint(asset));
    double want = req.expected_mtime.is_number() ? req.expected_mtime.get<double>() : std::nan("");
    // Times are compared in whole seconds: an expected 1700000000.7 matches a file modified at
    // 1700000000.2. A value that is not a finite number never matches and is reported as 0, while
    // null skips the check.
    if (!(std::isfinite(want) && static_cast<long long>(want) == actual))
      throw source_changed(asset.filename().string(), std::isfinite(want) ? static_cast<long long>(want) : 0, actual);
  }
  // The hot session still shows the code it was started with, while the replay would run the
  // script as it is now, so an edited script would write a picture the user has not seen. The
  // check is skipped if any of the values is missing.
  if (!hot->figures_dir.empty() && !hot->script_name.empty() && !hot->script_sha1.empty()) {
    std::string now = pool::script_sha1(hot->figures_dir, hot->script_name);
    if (!now.empty() && now != hot->script_sha1)
      throw WriteBackError("script_changed", "脚本 " + hot->script_name + " 已改动",
                           Json{{"script", hot->script_name}, {"expected", hot->script_sha1}, {"actual", now}});
  }
  // An early answer from the hot build, which spares the replay. The same test is repeated later
  // against the fresh build.
  if (pdfpages_files(hot).count(norm_path(asset))) throw multipage(asset.filename().string());

  std::vector<Target> targets;
  // Both formats of the stem are updated together if they exist, so writing back fig.png also
  // renews a fig.pdf beside it and the two do not drift apart. If neither is a regular file, the
  // asset itself is the only target.
  for (const char* ext : {".pdf", ".png"}) {
    fs::path t = asset.parent_path() / (stem + ext);
    std::error_code ec;
    if (fs::is_regular_file(t, ec)) targets.push_back({t, fingerprint(t)});
  }
  if (targets.empty()) targets.push_back({asset, fingerprint(asset)});

  std::optional<Json> hot_m = hot_manifest(hot, stem, patches);

  // 2. verify, on a fresh one-shot replay
  pool::OneShotArgs args = replay_args(hot);
  // The optional must hold a list before the loop pushes through it. The list is made from the
  // targets before ownership is checked, so it also names files that are dropped later.
  args.isolate_writes = std::vector<std::string>();
  for (const auto& t : targets) args.isolate_writes->push_back(fs::absolute(t.path).string());

  std::vector<fs::path> staging;
  Json fresh_manifest, verification;
  long long fresh_remap = 0;
  auto fresh = pool::one_shot(args);
  try {
    Json warnings = Json::array();
    Json applied = fresh->override(stem, patches);
    // Runs after the override because it reads the build record of the fresh session. It must come
    // before the exports, which make one staging file for each remaining target.
    targets = own_write_back_targets(fresh, stem, asset, targets, annotated);
    warnings_of(applied, warnings);
    fresh_manifest = read_manifest(fresh, stem);
    Json diffs = Json::array();
    long compared = 0;
    std::optional<std::string> pixels;
    if (hot_m) {
      auto [d, n] = rc::compare_manifests(*hot_m, fresh_manifest);
      diffs = d;
      compared = n;
      // Pixels are rendered only if the manifests agree; a manifest difference already blocks the
      // write-back. Without a hot manifest neither comparison runs and pixels stays unset.
      if (diffs.empty()) {
        auto [pd, state] = replay_pixel_diff(hot, fresh, stem, patches);
        pixels = state;
        if (pd) diffs.push_back(*pd);
      }
    }
    for (const auto& t : targets) {
      fs::path s = staging_of(t.path);
      // Added before the export, so a failed export's partial file is discarded as well.
      // staging[i] belongs to targets[i] from here on, and the annotation step and the commit rely
      // on it.
      staging.push_back(s);
      std::string fmt = core::to_lower_ascii(t.path.extension().string()).substr(1);
      Json reply = fresh->export_(stem, patches, s.string(), fmt, EXPORT_DPI);
      warnings_of(reply, warnings);
    }
    if (annotated) {
      std::optional<fs::path> pdf, png;
      for (size_t i = 0; i < targets.size(); ++i) {
        std::string ext = core::to_lower_ascii(targets[i].path.extension().string());
        if (ext == ".pdf" && !pdf) pdf = staging[i];
        if (ext == ".png" && !png) png = staging[i];
      }
      auto layouts = rendercore::mathtypeset::layouts_for(req.annotations, hot->figures_dir);
      rendercore::pdfbackend::annotate_asset(*pdf, png, req.annotations, EXPORT_DPI, &layouts);
    }
    // A single warning stops the write-back, as it may mean that an edit did not reach the figure.
    // The message quotes the first three, so five warnings give three texts and a count of 2,
    // while the fields carry them all. Warnings are reported ahead of differences if there are
    // both.
    if (!warnings.empty()) {
      std::string msg;
      for (size_t i = 0; i < warnings.size() && i < 3; ++i) msg += (i ? "；" : "") + warnings[i].get<std::string>();
      if (warnings.size() > 3) msg += "（另有 " + std::to_string(warnings.size() - 3) + " 条）";
      throw WriteBackError("write_back_warnings", msg, Json{{"warnings", warnings}});
    }
    if (!diffs.empty()) {
      std::string msg;
      for (size_t i = 0; i < diffs.size() && i < 3; ++i) {
        // A difference without gid belongs to the whole figure, so a field named size reads
        // figure.size.
        std::string gid = diffs[i].value("gid", "");
        msg += (i ? "；" : "") + (gid.empty() ? std::string("figure") : gid) + "." + diffs[i].value("field", "");
      }
      if (diffs.size() > 3) msg += "（另有 " + std::to_string(diffs.size() - 3) + " 处）";
      Json kept = Json::array();
      for (size_t i = 0; i < diffs.size() && i < rc::REPLAY_DIFF_LIMIT; ++i) kept.push_back(diffs[i]);
      throw WriteBackError("replay_divergence", msg, Json{{"diffs", kept}});
    }
    verification = hot_m ? Json{{"replay", "ok"}, {"elements", compared}}
                         : Json{{"replay", "fresh_only"}, {"reason", "hot_state_differs"}, {"elements", 0}};
    if (pixels) verification["pixels"] = *pixels;
    fresh_remap = fresh->remap_generation;
  } catch (...) {
    // Also reached by the refusals thrown above, so that no staging file or one-shot worker
    // outlives a failed verification.
    discard_updating(staging);
    pool::discard(fresh);
    throw;
  }
  pool::discard(fresh);

  // 3. commit
  Hooks h = hooks();
  fs::path backup_root = h.backup_root();
  std::vector<fs::path> replaced;
  std::vector<Fingerprint> published;
  fs::path backup;
  // Run either inside remap_landing or directly. Its progress lives in replaced and published
  // outside the lambda, so the code after it can tell how far it came even when it throws.
  auto commit = [&] {
    try {
      // Checked before the backup so that the backup holds the versions seen during preparation.
      // The check is repeated before each replacement, because the replay and the copying leave
      // time for another program to save.
      assert_sources_unchanged(targets);
    } catch (...) {
      discard_updating(staging);
      throw;
    }
    backup = backup_targets(targets, staging, backup_root, stem);
    for (size_t i = 0; i < targets.size(); ++i) {
      const fs::path& t = targets[i].path;
      try {
        assert_sources_unchanged(targets, i);
      } catch (const WriteBackError& e) {
        discard_updating(staging);
        // No target has been touched yet, so the backup only duplicates the files in place and is
        // removed.
        if (replaced.empty()) {
          std::error_code ec;
          fs::remove_all(backup, ec);
          throw;
        }
        Rollback r = rollback(replaced, backup, published);
        // If a file could not be restored, new content remains on disk, and source_changed would
        // wrongly tell the user that the write-back left nothing behind. It is therefore reported
        // as file_locked with the lists of what happened.
        if (!r.failed.empty()) {
          Json updated = r.failed;
          for (const auto& k : r.kept) updated.push_back(k);
          throw file_locked(e.fields().value("name", ""), e.what(), updated, r.rolled_back, r.failed, r.kept);
        }
        Json f = e.fields();
        throw source_changed(f.value("name", ""), f.value("expected", 0LL), f.value("actual", 0LL), r.kept);
      }
      // Taken before the replacement, because the staging path is gone afterwards. A custom
      // replace hook must keep mtime and size, or a rollback would take the published file for an
      // outside change and leave it.
      Fingerprint staged = fingerprint(staging[i]);
      try {
        h.replace(staging[i], t);
      } catch (const std::exception& e) {
        discard_updating(staging);
        log::warning(LOGGER, "写回原图失败（文件被占用？）: %s: %s", t.filename().string(), e.what());
        // The target that failed is not in replaced, so only the files before it are restored.
        Rollback r = rollback(replaced, backup, published);
        Json updated = r.failed;
        for (const auto& k : r.kept) updated.push_back(k);
        throw file_locked(t.filename().string(), e.what(), updated, r.rolled_back, r.failed, r.kept);
      }
      replaced.push_back(t);
      published.push_back(staged);
    }
  };
  std::vector<std::optional<long long>> gens;
  if (!hot->figures_dir.empty()) {
    // Both renderings took part in the result, so the remap generations of the hot and the fresh
    // session are handed over together.
    gens = {hot->remap_generation, fresh_remap};
    try {
      pool::remap_landing(hot->figures_dir, gens, commit);
    } catch (const WriteBackError&) {
      // Thrown by the commit, which has already discarded its staging files and rolled back.
      throw;
    } catch (...) {
      // The remap rules changed before the commit began: nothing replaced.
      if (replaced.empty()) discard_updating(staging);
      throw;
    }
  } else {
    commit();
  }

  // Syncing the folder makes the renames themselves durable; a set, so that a PDF and PNG side by
  // side need one sync. A failure is only logged, as the files are already replaced and the backup
  // exists.
  std::set<fs::path> folders;
  for (const auto& r : replaced) folders.insert(r.parent_path());
  for (const auto& f : folders) {
    try {
      atomicio::fsync_dir(f);
    } catch (const std::exception&) {
      log::error(LOGGER, "写回后目录项落盘失败（文件已替换，备份在 %s）: %s", backup.string(), f.string());
    }
  }
  try {
    // Runs once the new files are in place, and a failure here must not turn a finished write-back
    // into an error.
    h.prune_backups(backup_root, BACKUP_KEEP);
  } catch (const std::exception&) {
  }
  Json names = Json::array();
  for (const auto& r : replaced) names.push_back(r.filename().string());
  log::info(LOGGER, "更新原图: %s → %s（备份 %s，标注 %d 条）", stem, join(names, ", "), backup.filename().string(),
            static_cast<long long>(annotated ? req.annotations.size() : 0));

  Json sha = Json::object(), identity = Json::object();
  for (const auto& r : replaced) {
    // A file whose identity cannot be determined is left out of both maps but stays in the list of
    // updated names.
    if (auto id = bakedbaseline::file_identity(r)) {
      sha[r.filename().string()] = (*id)["sha1"];
      identity[r.filename().string()] = *id;
    }
  }
  return Json{{"updated", names},
              {"backup_dir", backup.string()},
              {"patch_hash", patchspec::patch_hash(patches)},
              {"source_sha1", sha},
              {"file_identity", identity},
              {"manifest_hash", rc::manifest_hash(fresh_manifest)},
              {"verification", verification},
              {"post_check", post_check_size(replaced, fresh_manifest)}};
}

// Rethrows the stored exception to learn its type, so error must not be null. A result of nullopt
// means that it is no write-back refusal known here and the caller has to handle it.
std::optional<std::pair<int, Json>> write_back_error_response(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const WriteBackError& e) {
    // Each branch below reads the fields set where its code is thrown, so a new code or a renamed
    // field needs a change in both places.
    const Json& f = e.fields();
    const std::string& code = e.code();
    Json body = Json::object();
    auto name = [&] { return f.value("name", std::string()); };
    if (code == "source_changed") {
      Json kept = f.value("kept_external", Json::array());
      std::string msg = name() + " 已被外部修改（本工具之外），写回已取消，原文件未做任何改动。请刷新素材面板后重新确认再写回。";
      // The default text promises that no original was changed. That does not hold for files kept
      // in an outside version after their replacement, so this text names them instead.
      if (!kept.empty())
        msg = name() + " 已被外部修改（本工具之外），写回已取消。" + join(kept, "、") +
              " 在本次替换之后也被外部修改过，已保留外部那一版、没有用备份覆盖。请刷新素材面板后重新确认再写回。";
      body = Json{{"error", msg}, {"code", code}, {"file", name()}, {"expected", f["expected"]}, {"actual", f["actual"]}};
      if (!kept.empty()) body["kept_external"] = kept;
    } else if (code == "script_changed") {
      body = Json{{"error", "生成这张图的脚本 " + f.value("script", std::string()) +
                                " 在本次会话开始后被改动过，当前渲染的仍是旧代码，写回已取消（原文件未做任何改动）。请重新渲染该面板确认效果后再写回。"},
                  {"code", code},
                  {"script", f["script"]}};
    } else if (code == "replay_divergence") {
      body = Json{{"error", "热编辑状态与全新重放不一致，写回已阻断，原文件未做任何改动。分歧：" + e.message() +
                                "。这属于引擎级问题，请把此信息报告给开发者。"},
                  {"code", code},
                  {"diffs", f["diffs"]}};
    } else if (code == "write_back_warnings") {
      body = Json{{"error", "写回前自检未通过，原文件未做任何修改：" + e.message() +
                                "。这些元素/属性没能应用到图上——通常是脚本改过了（元素的 gid 变了或已删除）。请重新渲染确认当前效果，或撤销对应的修改后再写回。"},
                  {"code", code},
                  {"warnings", f["warnings"]}};
    } else if (code == "write_back_persist_failed") {
      body = Json{{"error", "写回前的落盘准备失败（备份或临时文件没能写入磁盘）：" + e.message() +
                                "。写回已取消，原文件未做任何改动。请检查磁盘空间与目录权限后重试。"},
                  {"code", code},
                  {"params", Json{{"reason", f.value("reason", e.message())}}}};
    } else if (code == "file_locked") {
      body = Json{{"error", e.message() + "。请关闭正在打开它的程序（PDF 阅读器 / 看图工具）后重试。"},
                  {"code", code},
                  {"file", name()},
                  {"updated", f["updated"]},
                  {"rolled_back", f["rolled_back"]},
                  {"rollback_failed", f["rollback_failed"]}};
      if (!f["kept_external"].empty()) body["kept_external"] = f["kept_external"];
    } else if (code == "write_back_multipage_pdf" || code == "write_back_foreign_file") {
      body = Json{{"error", e.message()}, {"code", code}, {"params", Json{{"file", name()}}}};
    } else if (code == "write_back_format_unsupported") {
      body = Json{{"error", e.message()}, {"code", code}, {"params", Json{{"format", f["format"]}}}};
    } else {
      return std::nullopt;
    }
    return std::make_pair(e.status(), body);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// Builds a new store on each call; the stores share one lock, which is passed by address.
bakedbaseline::BakedBaselineStore baked_store() {
  return bakedbaseline::BakedBaselineStore(config::data_path({"baked_overrides"}),
                                           config::data_path({"baked_overrides.json"}), &bakedbaseline::shared_lock());
}

// The returned function keeps the registry found at this moment, so one load or append judges all
// stems by the same registry. With no registry, no stem is known.
bakedbaseline::StemKnown stem_known() {
  auto reg = http::current_registry();
  return [reg](const std::string& stem) { return reg && reg->for_stem(stem).has_value(); };
}

}  // namespace

// The baked functions look up the current context when they are called, not when services() runs,
// so one Services value can be kept while the open project changes.
overrides::Services services() {
  overrides::Services s;
  s.load_baked = [] {
    auto ctx = http::current_ctx();
    return baked_store().load(ctx->id, stem_known());
  };
  s.append_baked = [](const std::string& stem, const Json& patches, const Json& files) {
    auto ctx = http::current_ctx();
    baked_store().append(ctx->id, stem, patches, stem_known(), files);
  };
  s.write_source_files = write_source_files;
  s.write_back_error_response = write_back_error_response;
  return s;
}

}  // namespace quorvel::writeback
