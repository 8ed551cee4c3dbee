# Shared by run.sh and test.sh: installs with apt-get only the Debian packages
# that are missing. Sourced, not run.
QOR_PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libxlsxwriter-dev libjpeg-dev
  python3-openpyxl libxml2-utils
  xvfb xauth fonts-dejavu-core
)

qor_install_deps() {
  local missing=()
  local p
  for p in "${QOR_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}
