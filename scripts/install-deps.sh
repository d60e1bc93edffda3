#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Runs as root, or through sudo when it is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev libicu-dev libfmt-dev libncurses-dev
  libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev
  sqlite3 python3
  unicode-data
  clang libclang-rt-14-dev locales
  chromium
)
windows=false
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(hyperfine)
elif [[ "${1:-}" == "--slurm" ]]; then
  # A workload manager and its authentication, for scripts/slurm-check's
  # cluster on this machine.
  packages+=(slurm-wlm munge)
elif [[ "${1:-}" == "--bazel" ]]; then
  # Debian's Bazel and the rule packages it runs offline with, for
  # scripts/bazel-check, with a junit reader to check its documents.
  packages+=(bazel-bootstrap bazel-rules-cc bazel-rules-java python3-junitparser unzip)
elif [[ "${1:-}" == "--windows" ]]; then
  # The cross compiler, Wine to run its programs, and what builds SQLite's
  # single-file source from Debian's source package.
  packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev tcl)
  windows=true
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

# `apt-get source` needs the source archive next to the binary one.
source_list=/etc/apt/sources.list.d/debian-sources.sources
updated=false
if $windows && ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "adding Debian's source archive to apt"
  "${sudo[@]}" tee "$source_list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  "${sudo[@]}" apt-get update -qq
  updated=true
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  $updated || "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locale test compares the program's output under this locale with C.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "generating the de_DE.UTF-8 locale"
  "${sudo[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
