# Sourced by the benchmark scripts: a release build in $b, a scratch folder
# in $work, and everything whose pid is in $pids stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
b=build-release
cmake -S . -B $b -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build $b >/dev/null
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
