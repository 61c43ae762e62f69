# One new file of 100 KB added to a bundle, then searched with it: the run
# that appends against a repeat of the same search with nothing new, for
# bundles of 1 GiB (64 files of 16 MiB, cut from the 1 GiB log at line
# ends) and 4 GiB (those 64 files four times over, under other names). The
# append rewrites the bundle from its last complete block on, so it costs
# what it adds plus that tail, whatever the bundle's size. First without
# the extra sections (ZKQ_EXTRA=0), then with them, where the append run
# also builds the bundle's sections anew.
dir="$BENCH_DIR/append"
if [ ! -e "$dir/done" ]; then
  echo "bench: generating $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir/g1" "$dir/g4"
  (cd "$dir/g1" && split -d -a 2 -n l/64 --additional-suffix=.log "$BENCH_LOG" part-)
  # Copies, not links: one file under two names is one input to a bundle.
  for f in "$dir"/g1/part-*.log; do
    b=$(basename "$f" .log)
    for k in a b c d; do cp "$f" "$dir/g4/$b-$k.log"; done
  done
  head -c 102400 "$dir/g1/part-05.log" | sed '$d' > "$dir/new-100k.log"
  touch "$dir/done"
fi
zkt="'$BENCH_BIN/cli/zkt'"
zhome="$BENCH_WORK/append-home"
mkdir -p "$zhome"
for set in g1 g4; do
  work="$BENCH_WORK/append-$set"
  rm -rf "$work"
  mkdir -p "$work/logs"
  for f in "$dir/$set"/*.log; do ln "$f" "$work/logs/" 2>/dev/null || cp "$f" "$work/logs/"; done
  (cd "$work" && HOME="$zhome" "$BENCH_BIN/cli/zkt" 'logs/*' ERROR > /dev/null 2>&1)
  size=$([ "$set" = g1 ] && echo 1g || echo 4g)
  for extra in 0 1; do
    env="HOME='$zhome'"
    label="append-100k-to-$size"
    if [ "$extra" = 0 ]; then env="$env ZKQ_EXTRA=0"; label="$label-no-sections"; fi
    repeat=$(bench_time "cd '$work' && $env $zkt 'logs/*' ERROR | wc -c")
    add=$(bench_time "cd '$work' && cp '$dir/new-100k.log' \"logs/zz-\$(date +%s%N).log\" && $env $zkt 'logs/*' ERROR | wc -c")
    bench_report "$label" "$add" "repeat" "$repeat"
  done
done
