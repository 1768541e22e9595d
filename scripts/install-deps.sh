#!/usr/bin/env bash
# Installs the Debian packages the engine builds and runs with; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format
  libtorch-dev python3-torch python3-torchvision
  libopenblas0-openmp
  libopencv-dev libcli11-dev libboost-dev libonig-dev nlohmann-json3-dev
  libutf8proc-dev zlib1g-dev libspdlog-dev libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
