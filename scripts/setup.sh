#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# when they are missing. Runs unattended; needs root (or sudo) only when
# something is missing.
set -euo pipefail

# lintian and logrotate serve the packaging tests (what lintian says of the
# package, log rotation under a running driver), python3 and a headless JDK
# the wrapper tests (the Java wrapper is compiled and run); cpp-httplib (built
# with OpenSSL) the service zkr_kasbd, openssl its tests' throw-away certificates;
# chromium (headless) runs the browser example against the service, and
# systemd's tools check the service's unit and make its user in a test root.
# lld links the test binaries faster than the GNU linker.
packages=(g++ cmake ninja-build libgtest-dev barcode zbar-tools clang clang-format-14 clang-tidy-14 libclang-rt-14-dev
          dpkg-dev file groff-base pkg-config libcairo2-dev fonts-dejavu-core
          lintian logrotate python3 default-jdk-headless nlohmann-json3-dev
          libcpp-httplib-dev libssl-dev openssl chromium systemd lld)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
