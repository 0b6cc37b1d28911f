# Shared start of the load benchmarks' run.sh: finds zvengine in the bench build and checks the
# tools a harness needs; a missing one skips the benchmark with a message (exit 0).
# Usage (sourced): bench_start NAME BUILD_FOLDER "TOOLS" "PEERS"
#   TOOLS must be on PATH; PEERS may also be in /usr/sbin (install-deps.sh --bench installs them).
#   Sets `engine` to zvengine's path.
bench_start() {
  local name=$1 build=$2 tools=$3 peers=$4 tool
  engine=$(find "$(cd "$build" && pwd)" -type f -executable -name zvengine | head -n1)
  [ -n "$engine" ] || { echo "$name: zvengine not built, skipped"; exit 0; }
  for tool in $tools; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$name: $tool missing, skipped"; exit 0; }
  done
  for tool in $peers; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      { echo "$name: $tool missing (scripts/install-deps.sh --bench), skipped"; exit 0; }
  done
}
