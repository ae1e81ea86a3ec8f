#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, and only those still missing
# (apt is not called when everything is there).
#
#   setup-debian.sh [build] [test] [run]      no group named: all three
#
# Each group is one list below; a new package goes into the list of the step that
# needs it (a library to compile against: build; a peer or tool the tests use:
# test; something the programs need at run time that the build's packages do not
# bring: run), with a comment when the reason is not plain from its name.
set -euo pipefail

build_packages=(
    g++ cmake ninja-build pkg-config qt6-base-dev
    lld                 # links the test programs faster than the default linker
    libsqlite3-dev libssl-dev libsnmp-dev
    fonts-noto-core     # compiled into the card renderer
)

test_packages=(
    snmpsim snmpd snmp  # SNMP agents and net-snmp's own tools
    python3 python3-aiosmtpd python3-cryptography openssl
    qt6-qpa-plugins     # the offscreen platform every test runs on
    xvfb xauth          # tools/settings-screenshots.sh
    iproute2            # network namespaces of the discovery tests
    clang libclang-rt-14-dev  # the test and fuzz builds: clang, its sanitizers, libFuzzer
    locales             # de_DE.UTF-8 (generated below): numbers under a decimal-comma locale
    strace              # kills the collector at a chosen database write
)

run_packages=(
    ca-certificates     # trust for the cloud service's HTTPS certificate
    tzdata              # time zones of the usage report (and its tests)
)

groups=("$@")
((${#groups[@]})) || groups=(build test run)
packages=()
for group in "${groups[@]}"; do
    case "$group" in
        build) packages+=("${build_packages[@]}") ;;
        test) packages+=("${test_packages[@]}") ;;
        run) packages+=("${run_packages[@]}") ;;
        *) echo "unknown package group: $group (build, test or run)" >&2; exit 2 ;;
    esac
done

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian generates only the locales listed in /etc/locale.gen.
if [[ " ${groups[*]} " == *" test "* ]] && ! locale -a | grep -qx 'de_DE.utf8'; then
    echo "Generating the de_DE.UTF-8 locale"
    "${sudo_cmd[@]}" sed -i -E 's/^# *(de_DE\.UTF-8 UTF-8)$/\1/' /etc/locale.gen
    grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo_cmd[@]}" locale-gen >/dev/null
fi
