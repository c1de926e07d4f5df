# Sourced by the other scripts: installs what the project needs on a Debian
# machine (system packages, a Python 3.13 virtual environment with pinned
# packages) and puts the environment's tools first on PATH. Safe to repeat:
# a second run installs nothing.
set -euo pipefail

QORV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QORV_VENV="$QORV_ROOT/.venv"
QORV_JOBS=${QORV_JOBS:-$(nproc 2>/dev/null || echo 2)}  # a shared machine sets fewer

qorv_apt_packages=(
  g++ binutils pkg-config
  libblis-serial-dev libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev clang libclang-rt-14-dev openssl ca-certificates
  ladspa-sdk sox ffmpeg lv2-dev lilv-utils sordi pipewire pipewire-bin wireplumber dbus
)

qorv_install_apt() {
  local missing=() pkg
  for pkg in "${qorv_apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

qorv_find_python() {
  local candidate
  for candidate in "${QORV_PYTHON:-}" python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -n "$candidate" ] || continue
    if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  echo "setup: no Python 3.13 found; set QORV_PYTHON to its path" >&2
  return 1
}

qorv_install_venv() {
  if ! "$QORV_VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
    rm -rf "$QORV_VENV"
    "$(qorv_find_python)" -m venv "$QORV_VENV"
  fi
  local want have
  want=$(sha256sum "$QORV_ROOT/requirements-dev.txt" | cut -d' ' -f1)
  have=$(cat "$QORV_VENV/.requirements.sha256" 2>/dev/null || true)
  if [ "$want" != "$have" ]; then
    echo "setup: installing pinned Python packages"
    "$QORV_VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$QORV_ROOT/requirements-dev.txt"
    echo "$want" > "$QORV_VENV/.requirements.sha256"
  fi
}

# Builds and installs the qorv_sdk module into the environment; the build
# directory is kept, so a second run only relinks what changed.
qorv_install_module() {
  "$QORV_VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    -C build-dir="$QORV_ROOT/build/wheel" "$QORV_ROOT"
}

qorv_install_apt
qorv_install_venv
export PATH="$QORV_VENV/bin:$PATH"
