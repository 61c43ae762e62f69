# Many inputs as one: 64 files of 16 MiB cut from the 1 GiB log at line ends,
# a quarter of them gzip-compressed. The merged container built from them
# (the build alone; the first search of those files also greps on the way)
# against `rg -n -z ERROR` over the same files; and four more files of 16 MiB
# appended to that container against building it anew from all 68.
dir="$BENCH_DIR/merged64"
if [ ! -e "$dir/done" ]; then
  echo "bench: generating $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && split -d -a 2 -n l/64 --additional-suffix=.log "$BENCH_LOG" part-)
  for f in "$dir"/part-*.log; do
    n=${f##*part-}
    n=${n%.log}
    if [ $((10#$n % 4)) -eq 0 ]; then gzip -1 "$f"; fi
  done
  for i in 1 2 3 5; do head -c $((16 * 1024 * 1024)) "$dir/part-0$i.log" > "$dir/new-$i.log"; done
  touch "$dir/done"
fi
files=$(cd "$dir" && ls part-* | tr '\n' ' ')
news="new-1.log new-2.log new-3.log new-5.log"
(cd "$dir" && cat $files $news > /dev/null)
mb="'$BENCH_BIN/bench/merged_build'"
work="$BENCH_WORK"
z=$(bench_time "cd '$dir' && $mb build '$work/m64.tnkz' spec $files")
r=$(bench_time "cd '$dir' && rg -n -z ERROR $files | wc -c")
bench_report "merged-build-64x16m" "$z" "rg-n-z" "$r"
r2=$(bench_time "cd '$dir' && rg -n ERROR $files | wc -c")
echo "merged-build-64x16m rg-n-z=$r rg-n=$r2 (rg without -z skips the gzip files)"

(cd "$dir" && "$BENCH_BIN/bench/merged_build" build "$work/base.tnkz" spec $files > /dev/null)
c=$(bench_time "cp '$work/base.tnkz' '$work/app.tnkz'")
a=$(bench_time "cp '$work/base.tnkz' '$work/app.tnkz' && cd '$dir' && $mb append '$work/app.tnkz' spec $news | grep -q 1")
r=$(bench_time "cd '$dir' && $mb build '$work/m68.tnkz' spec $files $news")
appended=$(awk -v a="$a" -v c="$c" 'BEGIN {printf "%.3f", a - c}')
bench_report "merged-append-4x16m" "$appended" "rebuild-68" "$r"
echo "merged-append-4x16m (the copy of the 64-file container, $c s, taken off)"

# The same 64 files searched through the built zkt as one input: the first
# time (the merged container built while the search runs) and again through
# that container, against rg -n -z over the same files. zkt runs in a folder
# of its own, where its container goes; every hit is written with its file
# name and line number.
zkt="'$BENCH_BIN/cli/zkt'"
zhome="$BENCH_WORK/merged-home"
zwork="$BENCH_WORK/merged-search"
mkdir -p "$zhome" "$zwork"
spec="$dir/part-*"
first=$(bench_time "cd '$zwork' && rm -f zq-* && HOME='$zhome' $zkt '$spec' ERROR | wc -c")
(cd "$zwork" && HOME="$zhome" "$BENCH_BIN/cli/zkt" "$spec" ERROR > /dev/null 2>&1)
again=$(bench_time "cd '$zwork' && HOME='$zhome' $zkt '$spec' ERROR | wc -c")
rz=$(bench_time "cd '$zwork' && rg -n -z ERROR '$dir'/part-* | wc -c")
bench_report "merged-search-first-64x16m" "$first" "rg-n-z" "$rz"
bench_report "merged-search-again-64x16m" "$again" "rg-n-z" "$rz"
