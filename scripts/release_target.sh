# Sourced by the scripts that build one program in Release form and run it as
# root: run.sh, try.sh and bench.sh.

# build_release DIR TARGET [CMAKE OPTION...]: configures DIR and builds TARGET,
# showing the build's output only when it fails.
build_release() {
  local dir=$1 target=$2
  shift 2
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  if ! cmake --build "$dir" -j"$(nproc)" --target "$target" >"$dir/build.log" 2>&1; then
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
