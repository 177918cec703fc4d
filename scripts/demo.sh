#!/bin/sh
# First run on a fresh Debian 12 machine: installs the missing build packages
# (make among them), builds, and samples the bundled stream into demo-out/.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
make demo
