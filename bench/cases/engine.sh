# The parallel search engine on the container of the 1 GiB log, on every core:
# a collecting scan (hits with line numbers and texts, printed afterwards) and
# a streaming scan (hits printed while scanning), each printing every hit with
# its line number, against rg -n and grep -n on the plain file. Output goes
# into a byte counter. The sections are not read (ZKQ_EXTRA=0) except in the
# marks case, which also reports the share of blocks decompressed.
cat "$BENCH_LOG" > /dev/null
tnkz="$BENCH_WORK/log-1g-engine.tnkz"
if [ ! -s "$tnkz" ]; then
  rm -f "$tnkz" "$tnkz.x"
  "$BENCH_BIN/bench/sections" build "$BENCH_LOG" "$tnkz" > /dev/null
fi
cat "$tnkz" > /dev/null
engine="'$BENCH_BIN/bench/engine'"
log="'$BENCH_LOG'"
echo "engine: $BENCH_CORES cores" >&2

engine_case() {  # CASE ENGINE_ARGS RG_ARGS GREP_ARGS
  local scan stream rg grep
  scan=$(bench_time "ZKQ_EXTRA=0 $engine scan $2 '$tnkz' | wc -c")
  stream=$(bench_time "ZKQ_EXTRA=0 $engine stream $2 '$tnkz' | wc -c")
  rg=$(bench_time "rg -n $3 $log | wc -c")
  grep=$(bench_time "grep -n $4 $log | wc -c")
  bench_report "$1-scan" "$scan" rg-n "$rg"
  bench_report "$1-scan" "$scan" grep-n "$grep"
  bench_report "$1-stream" "$stream" rg-n "$rg"
  bench_report "$1-stream" "$stream" grep-n "$grep"
}

# about one line in 200
engine_case engine-literal "ERROR" "ERROR" "ERROR"
# a handful of lines
engine_case engine-rare "QXZRAREWORD" "QXZRAREWORD" "QXZRAREWORD"
engine_case engine-rare-i "-i qxzrareword" "-i qxzrareword" "-i qxzrareword"
# an expression with a required literal
engine_case engine-regex-literal "-e 'ttl=9[0-9]{5}'" "'ttl=9[0-9]{5}'" "-E 'ttl=9[0-9]{5}'"

# The rare token with the marks read: the share of blocks decompressed.
z=$(bench_time "$engine stream QXZRAREWORD '$tnkz' | wc -c")
r=$(bench_time "rg -n QXZRAREWORD $log | wc -c")
bench_report "engine-rare-marks-stream" "$z" rg-n "$r"
z=$(bench_time "$engine scan QXZRAREWORD '$tnkz' | wc -c")
bench_report "engine-rare-marks-scan" "$z" rg-n "$r"
eval "$engine scan QXZRAREWORD '$tnkz'" 2>&1 >/dev/null |
  awk -F'[ =/]' '/blocks=/ {printf "engine-rare-marks-blocks decompressed=%d blocks=%d share=%.4f\n", $5, $6, $5 / $6}'
