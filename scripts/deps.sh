# Shared by run.sh and test.sh: installs with apt-get only the Debian packages
# that are missing, and makes a locale with a decimal comma available (the
# receivers' number parsing is tested under one). Sourced, not run.
QOR_PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libxlsxwriter-dev libjpeg-dev
  python3-openpyxl libxml2-utils
  xvfb xauth fonts-dejavu-core x11-utils locales procps
)

# The locale with a decimal comma the tests switch to.
QOR_COMMA_LOCALE_SOURCE=ru_RU
QOR_COMMA_LOCALE=ru_RU.UTF-8

qor_install_deps() {
  local missing=()
  local p
  for p in "${QOR_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if [ ${#missing[@]} -ne 0 ]; then
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  qor_comma_locale "${sudo[@]}"
}

# Generates QOR_COMMA_LOCALE when the machine lacks it: into the system's
# locales where we may write them (root, or sudo without a password), else
# into a folder of our own that LOCPATH then names (with C.UTF-8 beside it,
# since glibc looks nowhere else while LOCPATH is set).
qor_comma_locale() {
  locale -a 2>/dev/null | grep -qix "${QOR_COMMA_LOCALE/UTF-8/utf8}" && return 0
  if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
    echo "Generating the locale $QOR_COMMA_LOCALE"
    "$@" localedef -i "$QOR_COMMA_LOCALE_SOURCE" -f UTF-8 "$QOR_COMMA_LOCALE" && return 0
  fi
  local dir="${XDG_CACHE_HOME:-$HOME/.cache}/qor-locale"
  if [ ! -d "$dir/$QOR_COMMA_LOCALE" ]; then
    echo "Generating the locale $QOR_COMMA_LOCALE in $dir"
    mkdir -p "$dir"
    localedef -i "$QOR_COMMA_LOCALE_SOURCE" -f UTF-8 "$dir/$QOR_COMMA_LOCALE"
    localedef -i C -f UTF-8 "$dir/C.UTF-8" 2>/dev/null || true
  fi
  export LOCPATH="$dir"
}
