#!/usr/bin/env bash
# Installs what Kelvora needs to build and test. On Debian and Ubuntu the
# missing packages are named first and then installed with apt-get (through
# sudo when not root); on other systems the package names to install are
# printed.
#   scripts/deps.sh          build and run dependencies
#   scripts/deps.sh --test   also what the test suite, benchmarks and fuzzing use
set -euo pipefail

want_test=0
[[ "${1:-}" == "--test" ]] && want_test=1

id=""
id_like=""
if [[ -r /etc/os-release ]]; then
  # shellcheck disable=SC1091
  id=$(. /etc/os-release && echo "${ID:-}")
  id_like=$(. /etc/os-release && echo "${ID_LIKE:-}")
fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

case " $id $id_like " in
  *" debian "*|*" ubuntu "*)
    pkgs=(g++ cmake make pkg-config libcurl4-openssl-dev nlohmann-json3-dev ca-certificates)
    if [[ $want_test -eq 1 ]]; then
      pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev openssl curl
             iproute2 util-linux nghttp2-server debian-archive-keyring systemd
             ansible-core openssh-server openssh-client strace)
    fi
    missing=()
    for p in "${pkgs[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [[ ${#missing[@]} -gt 0 ]]; then
      if [[ ${#sudo[@]} -gt 0 ]] && ! command -v sudo >/dev/null; then
        echo "deps: ${missing[*]} must be installed, which needs root, and sudo is not installed: install them as root, or run this script as root" >&2
        exit 1
      fi
      echo "deps: installing with ${sudo[*]:+sudo }apt-get: ${missing[*]}"
      export DEBIAN_FRONTEND=noninteractive
      # The tests run sshd only inside their sandboxes: installing
      # openssh-server must not start the machine's own ssh service, so
      # services are held back (Debian's policy-rc.d) while it is installed.
      guard=""
      if [[ " ${missing[*]} " == *" openssh-server "* && ! -e /usr/sbin/policy-rc.d ]]; then
        guard=/usr/sbin/policy-rc.d
        trap '"${sudo[@]}" rm -f "$guard"' EXIT
        printf '#!/bin/sh\n# Held back while scripts/deps.sh installs packages.\nexit 101\n' |
          "${sudo[@]}" tee "$guard" >/dev/null
        "${sudo[@]}" chmod 0755 "$guard"
      fi
      "${sudo[@]}" apt-get update -qq
      "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
      if [[ -n "$guard" ]]; then
        "${sudo[@]}" rm -f "$guard"
        trap - EXIT
      fi
    fi
    ;;
  *" fedora "*|*" rhel "*|*" centos "*)
    echo "deps: install with dnf: gcc-c++ cmake make libcurl-devel json-devel" \
         "$([[ $want_test -eq 1 ]] && echo gtest-devel gmock-devel google-benchmark-devel openssl-devel zlib-devel curl iproute ansible-core openssh-server openssh-clients strace)"
    ;;
  *" suse "*|*" opensuse "*)
    echo "deps: install with zypper: gcc-c++ cmake make libcurl-devel nlohmann_json-devel" \
         "$([[ $want_test -eq 1 ]] && echo gtest gmock google-benchmark-devel libopenssl-devel zlib-devel curl iproute2 ansible-core openssh strace)"
    ;;
  *" arch "*)
    echo "deps: install with pacman: gcc cmake make curl nlohmann-json" \
         "$([[ $want_test -eq 1 ]] && echo gtest benchmark openssl zlib iproute2 ansible-core openssh strace)"
    ;;
  *)
    echo "deps: unknown system '$id'; needed: a C++23 compiler (g++ 12 or later), CMake 3.25, libcurl (OpenSSL), nlohmann/json" >&2
    ;;
esac
