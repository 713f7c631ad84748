#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every one of them at the same time for
# the given number of seconds.
#   scripts/fuzz.sh [seconds] [target...]     (default: 20 seconds, every target)
#   JOBS=N   the build's parallel jobs (default: every core)
# Each target starts from its seed corpus in fuzz/<target>/corpus/ and keeps the
# inputs it finds in build/fuzz/corpus/<target>/ for the next run. An input that
# breaks a property, crashes or trips a sanitizer is written to
# build/fuzz/findings/<target>/ and makes the script fail. At the end one line
# per target gives its executions.
#
# The targets need a clang whose C++ library support covers std::expected
# (clang 19 with libstdc++ 12); on Debian and Ubuntu, when no such compiler is
# there, the script says so and installs clang-19 and libclang-rt-19-dev with
# apt-get (through sudo when not root).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
[[ $# -gt 0 ]] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -lt 1 ]]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi
jobs=${JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: JOBS must be a positive whole number, not '$jobs'" >&2
  exit 2
fi

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT

# Whether $1 builds a libFuzzer program that uses std::expected.
usable() {
  command -v "$1" >/dev/null || return 1
  cat >"$probe_dir/probe.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  std::expected<std::string, int> e = std::string(reinterpret_cast<const char*>(d), n);
  return e ? 0 : 1;
}
EOF
  "$1" -std=c++2b -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
    >/dev/null 2>&1
}

find_compiler() {
  for cxx in clang++-19 clang++-20 clang++-21 clang++-22 clang++; do
    if usable "$cxx"; then
      echo "$cxx"
      return 0
    fi
  done
  return 1
}

cxx=$(find_compiler || true)
if [[ -z "$cxx" ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  if command -v apt-get >/dev/null && { [[ ${#sudo[@]} -eq 0 ]] || command -v sudo >/dev/null; }; then
    echo "fuzz: no usable clang; installing with ${sudo[*]:+sudo }apt-get: clang-19 libclang-rt-19-dev"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
    cxx=$(find_compiler || true)
  fi
  if [[ -z "$cxx" ]]; then
    echo "fuzz: no clang that builds libFuzzer programs with std::expected (install clang-19 and libclang-rt-19-dev)" >&2
    exit 1
  fi
fi

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVORA_BUILD_FUZZ=ON -DKELVORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzzers >/dev/null

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in fuzz/*/; do
    name=$(basename "$dir")
    [[ -f "$dir/CMakeLists.txt" ]] && targets+=("$name")
  done
fi

symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "fuzz: ${#targets[@]} targets for ${seconds}s each with $cxx"
pids=()
for t in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$t"
  if [[ ! -x "$program" ]]; then
    echo "fuzz: no target named $t" >&2
    exit 2
  fi
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/findings/$t/")
  [[ -f "fuzz/$t/$t.dict" ]] && args+=(-dict="fuzz/$t/$t.dict")
  "$program" "${args[@]}" "$build/corpus/$t" "fuzz/$t/corpus" >"$build/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$t.log" | tail -1)
  if [[ $status -eq 0 ]]; then
    printf 'fuzz: %-18s clean   %12s executions (%s/s)\n' "$t" "${executions:-?}" "${rate:-?}"
  else
    failed=1
    printf 'fuzz: %-18s FAILED  %12s executions (status %d; input in %s, log %s)\n' "$t" "${executions:-?}" \
      "$status" "$build/findings/$t/" "$build/$t.log"
    grep -E -A1 -m 5 'property failed|ERROR:|SUMMARY:' "$build/$t.log" | sed 's/^/    /' || true
  fi
done
exit $failed
