#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and runs with.
# Quick when everything is already there: apt is only called for what is missing.
set -euo pipefail

packages=(
    # build
    g++ cmake ninja-build pkg-config qt6-base-dev qt6-qpa-plugins
    libsqlite3-dev libssl-dev libsnmp-dev zlib1g-dev fonts-noto-core
    # real peers the tests talk to
    snmpsim snmpd snmp python3-aiosmtpd python3-cryptography openssl curl xvfb xauth
    iproute2
    # time zones of the usage report (and its tests)
    tzdata
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
