# Sourced by the scripts that set up a fresh Debian 12 machine (as root).
#
# install_missing [apt-get option ...] -- package ...: installs the packages
# that are not installed yet.
install_missing() {
  local opts=() missing=() p
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${opts[@]}" "${missing[@]}"
  fi
}

# The packages the default preset needs to configure and build, without the
# cross, emulator and fuzz tools: the kernel headers and make for the kbuild
# of the kernel module, and qemu, busybox and cpio that its VM run looks for
# at configure time (without the recommended extras).
install_default_build() {
  install_missing -- cmake ninja-build g++ googletest libbenchmark-dev libssl-dev util-linux
  install_missing --no-install-recommends -- linux-headers-amd64 make qemu-system-x86 busybox-static cpio kmod
}
