#!/bin/sh
# Installs the Debian 12 packages the build needs, when they are missing.
set -e
need=""
for pkg in make cmake ninja-build g++ libgtest-dev libpng-dev libjpeg62-turbo-dev dpkg-dev file; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
[ -z "$need" ] && exit 0
echo "installing:$need"
if [ "$(id -u)" -eq 0 ]; then
  apt-get update && apt-get install -y $need
else
  sudo apt-get update && sudo apt-get install -y $need
fi
