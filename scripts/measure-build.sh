#!/usr/bin/env bash
# Measures what a build costs on a fresh clone: the CPU time of a cold
# `make build` (compiler cache emptied: a private CCACHE_DIR), `make test`
# on a few cores (2 by default, pinned with taskset), and a second clone in
# another folder built from the first one's cache after a few files
# changed, with its own `make test`. CPU time (user + system of every
# process of the build) is the figure to compare; wall times depend on the
# machine's other work, so each is printed with the mean load average
# beside it. Also printed: the steps that cost the most CPU (each compile
# and link timed through the cache's prefix command and a link launcher)
# and the longest test suites.
#
# Usage: scripts/measure-build.sh [options]
#   --rev REV        commit to measure (default HEAD of this checkout)
#   --cpus LIST      CPUs the builds and tests run on (taskset -c; default 0,1)
#   --jobs N         parallel jobs (default: the number of CPUs in --cpus)
#   --no-tests       builds only
#   --no-second      no second clone
#   --change FILE    a file the second clone changes before its build (a
#                    comment line appended); repeatable; default three
#                    sources of the engine and its tests
#   --work DIR       folder for the clones and the cache (default a new
#                    folder under /tmp); at the end, unless --keep, only
#                    report.txt and the logs of failed runs stay in it
#   --keep           keep everything in the work folder: the clones, the
#                    cache and every log
#   --cache DIR      start from a copy of the compiler cache in DIR (e.g.
#                    the ccache folder a --keep run left) instead of an
#                    empty one; DIR itself is not changed
#   --warm-only      no first clone: only the second clone's build and its
#                    `make test` (needs --cache; the figures of a machine
#                    that built an earlier commit just before)
#
# Needs git, ccache, taskset and /usr/bin/time besides the build's own
# packages (scripts/setup-debian.sh).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
rev=HEAD
cpus=0,1
jobs=""
tests=1
second=1
keep=0
work=""
cache=""
warm_only=0
changes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rev) rev="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-tests) tests=0; shift ;;
    --no-second) second=0; shift ;;
    --change) changes+=("$2"); shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --cache) cache="$2"; shift 2 ;;
    --warm-only) warm_only=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "measure-build: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ "$warm_only" -eq 1 ] && [ -z "$cache" ]; then
  echo "measure-build: --warm-only needs --cache" >&2; exit 2
fi
if [ -n "$cache" ] && [ ! -d "$cache" ]; then
  echo "measure-build: no cache folder $cache" >&2; exit 2
fi
if [ "$warm_only" -eq 1 ]; then
  second=1
fi
if [ ${#changes[@]} -eq 0 ]; then
  changes=(src/quorvel/workers/pool/pool.cpp src/quorvel/host/wiring.cpp src/quorvel/layout/package_test.cpp)
fi
if [ -z "$jobs" ]; then
  jobs=$(taskset -c "$cpus" nproc)
fi
for tool in git ccache taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "measure-build: $tool is missing" >&2; exit 1; }
done

sha=$(git -C "$repo" rev-parse --verify "$rev^{commit}")
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/quorvel-measure.XXXXXX)
  # Readable as a clone elsewhere is: some suites run the engine or a
  # worker as another user, who reads the checkout.
  chmod 755 "$work"
else
  mkdir -p "$work"
fi
report="$work/report.txt"
failed_logs=()
# Without --keep, everything in the work folder but the report and the
# failed runs' logs goes at the end; the folder stays.
cleanup() {
  if [ -n "${sampler:-}" ]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true  # no last line into load.log after it is removed
  fi
  [ "$keep" -eq 0 ] || return 0
  local f g k
  for f in "$work"/*; do
    k=0
    for g in "$report" "${failed_logs[@]}"; do
      if [ "$f" = "$g" ]; then k=1; fi
    done
    if [ "$k" -eq 0 ]; then rm -rf "$f"; fi
  done
  echo "clones and cache removed; the report and failed runs' logs are in $work"
}
trap cleanup EXIT

# A private compiler cache, large enough to hold a whole build: empty, or a
# copy of the one --cache names.
export CCACHE_DIR="$work/ccache"
mkdir -p "$CCACHE_DIR"
if [ -n "$cache" ]; then
  cp -a "$cache/." "$CCACHE_DIR/"
fi
ccache --max-size=20G >/dev/null
ccache --zero-stats >/dev/null

# Every compile the cache runs and every link, timed: one line per step
# (user, system, wall seconds, output file) in steps.log.
steps="$work/steps.log"
timer="$work/timed"
cat >"$timer" <<EOF
#!/bin/sh
out=""
prev=""
for a in "\$@"; do
  if [ "\$prev" = "-o" ]; then out="\$a"; fi
  prev="\$a"
done
exec /usr/bin/time -a -o "$steps" -f "%U %S %e \$out" "\$@"
EOF
chmod +x "$timer"
export CCACHE_PREFIX="$timer"
launch="-DCMAKE_CXX_LINKER_LAUNCHER=$timer -DCMAKE_C_LINKER_LAUNCHER=$timer"

# The 1-minute load average, sampled every 15 s into load.log.
loadlog="$work/load.log"
( while :; do cut -d' ' -f1 /proc/loadavg >>"$loadlog"; sleep 15; done ) &
sampler=$!

: >"$report"
say() { echo "$*" | tee -a "$report"; }

# run LABEL DIR COMMAND...: times the command pinned to the CPUs and prints
# CPU and wall time with the mean load average over its run.
run() {
  local label="$1" dir="$2"
  shift 2
  local t="$work/time.$$"
  local before
  before=$(wc -l <"$loadlog")
  : >"$steps.part"
  local rc=0
  (cd "$dir" && taskset -c "$cpus" /usr/bin/time -o "$t" -f "%U %S %e" "$@") \
    >"$work/$label.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then failed_logs+=("$work/$label.log"); fi
  local user sys wall load
  # time writes "Command exited with non-zero status N" above its figures
  # when the command fails.
  read -r user sys wall < <(tail -n 1 "$t")
  load=$(tail -n +"$((before + 1))" "$loadlog" | awk '{s+=$1; n++} END{if(n) printf "%.1f", s/n; else print "?"}')
  say "$(awk -v l="$label" -v u="$user" -v s="$sys" -v w="$wall" -v load="$load" -v rc="$rc" 'BEGIN {
    printf "%-28s cpu %6.1f min (user %6.1f + sys %5.1f)  wall %6.1f min  load %s  exit %d",
      l, (u + s) / 60, u / 60, s / 60, w / 60, load, rc }')"
  return 0
}

# The steps of one build, by kind, and the costliest ones.
step_summary() {
  local log="$1"
  [ -s "$log" ] || return 0
  # A test program's objects lie in its <name>_tests.dir (its unity batch
  # too); the engine library's unity batches are other objects.
  awk '
    NF >= 4 {
      cpu = $1 + $2; o = $4
      if (o ~ /\.gch$/) k = "precompiled headers"
      else if (o ~ /\.o$/ && o ~ /_test\.cpp\.o$|_tests?\.dir\//) k = "test objects"
      else if (o ~ /\.o$/) k = "other objects"
      else k = "links"
      sum[k] += cpu; n[k]++
      total += cpu
    }
    END {
      for (k in sum) printf "    %-20s %6.1f cpu-min  %4d steps\n", k, sum[k] / 60, n[k]
      printf "    %-20s %6.1f cpu-min\n", "timed steps", total / 60
    }' "$log" | tee -a "$report"
  # awk, not head, ends these lists: head closing its input early would stop
  # sort with SIGPIPE, which pipefail turns into the end of the whole script.
  say "    costliest steps (cpu s, wall s):"
  awk 'NF >= 4 { printf "%8.1f %7.1f  %s\n", $1 + $2, $3, $4 }' "$log" | sort -rn | awk 'NR <= 15' |
    sed 's/^/    /' | tee -a "$report"
}

test_summary() {
  local dir="$1"
  local cost="$dir/build/Testing/Temporary/CTestCostData.txt"
  if [ -f "$dir/build/Testing/Temporary/LastTestsFailed.log" ]; then
    say "    failed: $(tail -n +1 "$dir/build/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')"
  fi
  [ -f "$cost" ] || return 0
  say "    longest suites (s):"
  awk 'NF == 3 { printf "%8.1f  %s\n", $3, $1 }' "$cost" | sort -rn | awk 'NR <= 10' | sed 's/^/    /' | tee -a "$report"
  awk 'NF == 3 { s += $3 } END { printf "    sum of suite times %.1f min\n", s / 60 }' "$cost" | tee -a "$report"
}

say "measure-build: $sha on CPUs $cpus, $jobs jobs, $(nproc) CPUs on the machine, $(date -u +%FT%TZ)"
if [ -n "$cache" ]; then
  say "    compiler cache: a copy of $cache ($(du -sh "$CCACHE_DIR" | cut -f1))"
fi

a="$work/a"
if [ "$warm_only" -eq 0 ]; then
  git clone -q "$repo" "$a"
  git -C "$a" checkout -q --detach "$sha"
  run "cold build" "$a" make build JOBS="$jobs" CMAKE_ARGS="$launch"
  step_summary "$steps"
  mv "$steps" "$work/steps-cold.log"
  if [ "$tests" -eq 1 ]; then
    run "cold make test (after build)" "$a" make test JOBS="$jobs"
    test_summary "$a"
  fi
  say "    cache: $(ccache --print-stats | awk -F'\t' '$1=="direct_cache_hit"||$1=="preprocessed_cache_hit"{h+=$2} $1=="cache_miss"{m=$2} END{printf "%d hits, %d misses", h, m}')"
  du -sh "$a/build" "$CCACHE_DIR" | sed 's/^/    size /' | tee -a "$report"
fi

if [ "$second" -eq 1 ]; then
  # The first clone's build folder goes before the second is built: the
  # second must find everything in the cache, nothing beside it.
  rm -rf "$a"
  ccache --zero-stats >/dev/null
  b="$work/second-clone"
  git clone -q "$repo" "$b"
  git -C "$b" checkout -q --detach "$sha"
  for f in "${changes[@]}"; do
    echo "// measure-build: changed" >>"$b/$f"
  done
  run "second clone build" "$b" make build JOBS="$jobs" CMAKE_ARGS="$launch"
  say "    changed: ${changes[*]}"
  say "    cache: $(ccache --print-stats | awk -F'\t' '$1=="direct_cache_hit"||$1=="preprocessed_cache_hit"{h+=$2} $1=="cache_miss"{m=$2} END{printf "%d hits, %d misses", h, m}')"
  step_summary "$steps"
  mv "$steps" "$work/steps-second.log"
  if [ "$tests" -eq 1 ]; then
    run "warm make test (after build)" "$b" make test JOBS="$jobs"
    test_summary "$b"
  fi
fi
say "report: $report"
