// update-bench: one download of the shell's self-update as the page's
// download command runs it (the check of the code host, then the candidate
// download over libcurl with its signature check), for bench/update_download_bench.py.
//
//   update-bench CODE_HOST_MANIFEST PUBKEY one|probe
//
// `one` downloads from the code host alone (stage Steady); `probe` starts
// on the code host in stage Trial with the mirror (QUORVEL_TEST_MIRROR_URL)
// as the probe's source. Prints one JSON line: seconds, bytes, source,
// progress events and the process's peak resident memory in KiB.
#include "app_update.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

using namespace quorvel::shell;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update-bench CODE_HOST_MANIFEST PUBKEY one|probe\n");
    return 2;
  }
  const std::string mode = argv[3];
  appcontext::AppContext context = appcontext::app_context();
  context.config.plugins["updater"]["endpoints"] = quorvel::core::Json::array({argv[1]});
  context.config.plugins["updater"]["pubkey"] = argv[2];
  auto endpoints = app_update::read_updater_endpoints(context);
  if (!endpoints) return 3;
  app_update::UpdateState state;
  auto io = app_update::net_io(context, *endpoints, app_update::download_policy(), false);
  auto checked = io->check(app_update::UpdateSource::Github);
  if (checked.what != app_update::CheckOutcome::What::Release) return 4;
  uint64_t events = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = app_update::download_candidate(
      *io, state, app_update::UpdateSource::Github, *checked.release,
      mode == "probe" ? std::optional(app_update::UpdateSource::Mirror) : std::nullopt,
      mode == "probe" ? app_update::Stage::Trial : app_update::Stage::Steady, app_update::download_policy(),
      [&events](const app_update::DownloadEvent&) { ++events; });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.delivered) return 5;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"seconds\": %.3f, \"bytes\": %zu, \"source\": \"%s\", \"events\": %llu, \"max_rss_kib\": %ld}\n", secs,
              r.delivered->installer.bytes().size(), app_update::source_json(r.delivered->source),
              static_cast<unsigned long long>(events), ru.ru_maxrss);
  return 0;
}
