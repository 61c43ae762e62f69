# The container of the 1 GiB log: building it against `zstd -1` on all cores,
# reading its whole text back on all cores against one-threaded `zstd -dc`,
# and its size against the `zstd -1` file.
cat "$BENCH_LOG" > /dev/null
tnkz="$BENCH_WORK/log-1g.txt.tnkz"
zst="$BENCH_WORK/log-1g.txt.zst"
z=$(bench_time "'$BENCH_BIN/bench/container_build' '$BENCH_LOG' '$tnkz' | wc -c")
r=$(bench_time "zstd -q -1 -T$BENCH_CORES -c '$BENCH_LOG' | wc -c")
bench_report "container-build-1g" "$z" "zstd-1-T$BENCH_CORES" "$r"
zstd -q -1 -T"$BENCH_CORES" -f -o "$zst" "$BENCH_LOG"
z=$(bench_time "'$BENCH_BIN/bench/container_read' '$tnkz' $BENCH_CORES | wc -c")
r=$(bench_time "zstd -q -dc '$zst' | wc -c")
bench_report "container-read-1g-${BENCH_CORES}cores" "$z" "zstd-dc" "$r"
awk -v t="$(stat -c %s "$tnkz")" -v s="$(stat -c %s "$zst")" \
  'BEGIN {printf "container-size-1g tnkz=%d zstd-1=%d ratio=%.2f\n", t, s, t / s}'
