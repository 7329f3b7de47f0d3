#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 60), each on a working copy of
# its seed corpus, in parallel. Fails when any target finds a crash, leak, timeout or memory
# blow-up; the input that did it is left in <build>/artifacts.
#
#   tools/run-fuzz.sh [SECONDS] [BUILD_DIR]      BUILD_DIR defaults to build/fuzz
#   FUZZ_TARGETS="eval regex" tools/run-fuzz.sh  runs only those targets
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
# A build directory given on the command line is taken from where the script was started.
build=$(cd "${2:-$root/build/fuzz}" && pwd) || exit 1
cd "$root"
read -r -a targets <<<"${FUZZ_TARGETS:-reader regex grammar eval read_direct quiet}"
bin=$build/fuzz
work=$build/fuzz-work
artifacts=$build/artifacts
mkdir -p "$work" "$artifacts"

pids=()
for name in "${targets[@]}"; do
    if [ ! -x "$bin/fuzz_$name" ]; then
        echo "fuzz_$name: not built in $bin" >&2
        exit 1
    fi
    mkdir -p "$work/$name"
    cp -n "$root/fuzz/corpus/$name/"* "$work/$name/" 2>/dev/null || true
    dict=()
    [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
    # The targets of texts that grow large (patterns, grammars, graph descriptions) may grow
    # longer inputs; their seeds and amplify.h reach far longer texts still.
    case $name in
    regex | grammar | quiet) max_len=16384 ;;
    *) max_len=4096 ;;
    esac
    # New inputs go to the working copy (the first directory); the seeds stay as they are.
    "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -max_len=$max_len -close_fd_mask=3 -print_final_stats=1 ${dict[@]+"${dict[@]}"} \
        -artifact_prefix="$artifacts/$name-" "$work/$name" "$root/fuzz/corpus/$name" \
        >"$work/$name.log" 2>&1 &
    pids+=($!)
done

status=0
k=0
for name in "${targets[@]}"; do
    if wait "${pids[$k]}"; then
        result=clean
    else
        result=FAILED
        status=1
    fi
    execs=$(grep -m1 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}')
    echo "fuzz_$name: $result after ${seconds}s, ${execs:-?} executions (log: $work/$name.log)"
    [ "$result" = clean ] || tail -n 40 "$work/$name.log"
    k=$((k + 1))
done
exit $status
