# Building the sparse line index of the 1 GiB log, against `wc -l`.
cat "$BENCH_LOG" > /dev/null
z=$(bench_time "'$BENCH_BIN/bench/lineindex' '$BENCH_LOG'")
w=$(bench_time "wc -l < '$BENCH_LOG'")
bench_report "line-index-1g" "$z" "wc-l" "$w"
