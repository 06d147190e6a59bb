# Sourced by the scripts in this folder.
#   install_missing PACKAGE...
# Installs, with apt-get (through sudo when not root), those of the Debian
# packages that are not installed yet.  Sets apt_updated=1 when it ran
# apt-get update.
apt_updated=0
install_missing() {
    local missing=() p sudo=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q
    apt_updated=1
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}
