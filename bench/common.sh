# Sourced by the benchmark scripts: a release build in $b, a scratch folder
# in $work, and everything whose pid is in $pids stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
b=build-release
cmake -S . -B $b -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBENCH=ON >/dev/null
cmake --build $b >/dev/null
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A private PulseAudio with a null output as the default, on $PULSE_SERVER.
start_pulse() {
  HOME=$work XDG_RUNTIME_DIR=$work pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -L "module-native-protocol-unix socket=$work/native auth-anonymous=1" \
    -L "module-null-sink sink_name=null rate=48000" >/dev/null 2>&1 &
  pids+=("$!")
  export PULSE_SERVER="unix:$work/native"
  for _ in $(seq 50); do [ -S "$work/native" ] && break; sleep 0.1; done
}
