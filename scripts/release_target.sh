# Sourced by the scripts that build one program in Release form and run it as
# root: run.sh, try.sh and bench.sh. Sourcing it checks at once, before
# anything is installed or built, that the program can be run as root at the
# end: as root, or through sudo.
#   JOBS=N   the build's parallel jobs (default: every core)

# build_jobs: $JOBS, or the number of cores.
build_jobs() {
  local jobs=${JOBS:-$(nproc)}
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): JOBS must be a positive whole number, not '$jobs'" >&2
    exit 2
  fi
  echo "$jobs"
}

# build_release DIR TARGET [CMAKE OPTION...]: configures DIR and builds TARGET,
# showing the build's output only when it fails.
build_release() {
  local dir=$1 target=$2 jobs
  shift 2
  jobs=$(build_jobs) || exit
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" --target "$target" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    exit 1
  fi
}

# exec_as_root PROGRAM [ARG...]: replaces the script with PROGRAM, through sudo
# when not already root.
exec_as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    exec "$@"
  else
    exec sudo "$@"
  fi
}

if [[ $(id -u) -ne 0 ]] && ! command -v sudo >/dev/null; then
  echo "$(basename "$0"): it runs its program as root, but you are not root and sudo is not installed:" \
       "run it as root (nothing was installed or built)" >&2
  exit 1
fi
# A wrong JOBS is told before anything is installed, too.
build_jobs >/dev/null
