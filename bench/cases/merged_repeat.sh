# Searching a bundle again, as a user searches a log folder: the 1 GiB log
# cut at line ends into 64, 1,024 and 8,192 files, each folder's bundle
# built once, then searched through the built zkt with every hit written
# with its file name and line number. A rare term (a handful of hits)
# against `rg -n TERM dir` over the same folder; ERROR (one line in 200)
# against the repeat search of the uncut log through its own container.
# The machine may be shared: each pair of commands runs in turn, A B A B,
# and the report gives the medians, the median of the pair ratios and its
# spread (min-max).
# The cut folders are those of the first-search case (manyfiles.sh).
repeat_dir="$BENCH_DIR/manyfiles"
bench_cut_folders
zkt="$BENCH_BIN/cli/zkt"
rhome="$BENCH_WORK/repeat-home"
rwork="$BENCH_WORK/repeat-search"
mkdir -p "$rhome" "$rwork/single"
for n in 64 1024 8192; do
  mkdir -p "$rwork/b$n"
  (cd "$rwork/b$n" && HOME="$rhome" "$zkt" "$repeat_dir/$n/part-*.log" ERROR > /dev/null 2>&1)
  cat "$repeat_dir/$n"/part-*.log > /dev/null
done
# The uncut log under a name of this run's own, so that its container is built here.
ln -f "$BENCH_LOG" "$rwork/single/log.txt" 2>/dev/null || cp "$BENCH_LOG" "$rwork/single/log.txt"
(cd "$rwork/single" && HOME="$rhome" "$zkt" log.txt ERROR > /dev/null 2>&1)

# bench_pair CASE A_COMMAND REFNAME B_COMMAND: BENCH_RUNS pairs after one
# warm-up of each, run in turn.
bench_pair() {
  local a=() b=() i s e
  bash -c "$2" >/dev/null 2>&1 || { echo "bench: failed: $2" >&2; return 1; }
  bash -c "$4" >/dev/null 2>&1 || { echo "bench: failed: $4" >&2; return 1; }
  for ((i = 0; i < BENCH_RUNS; i++)); do
    s=$(date +%s.%N); bash -c "$2" >/dev/null 2>&1; e=$(date +%s.%N)
    a+=("$(awk -v s="$s" -v e="$e" 'BEGIN {printf "%.6f", e - s}')")
    s=$(date +%s.%N); bash -c "$4" >/dev/null 2>&1; e=$(date +%s.%N)
    b+=("$(awk -v s="$s" -v e="$e" 'BEGIN {printf "%.6f", e - s}')")
  done
  paste <(printf '%s\n' "${a[@]}") <(printf '%s\n' "${b[@]}") | awk -v c="$1" -v r="$3" '
    { a[NR] = $1; b[NR] = $2; q[NR] = ($2 > 0 ? $1 / $2 : 0) }
    function median(x, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
      return x[int((n + 1) / 2)]
    }
    END {
      n = NR; m = median(q, n)
      printf "%s zkt=%.3f %s=%.3f ratio=%.2f (pairs %.2f-%.2f)\n", c, median(a, n), r, median(b, n), m, q[1], q[n]
    }'
}

for n in 1024 8192; do
  bench_pair "merged-repeat-rare-${n}x" \
    "cd '$rwork/b$n' && HOME='$rhome' '$zkt' '$repeat_dir/$n/part-*.log' QXZRAREWORD | wc -c" \
    "rg-n-dir" "rg -n QXZRAREWORD '$repeat_dir/$n' | wc -c"
done
# The same rare term through the uncut log's own container: what the bundle
# road's checks come on top of.
bench_pair "repeat-rare-single-file" "cd '$rwork/single' && HOME='$rhome' '$zkt' log.txt QXZRAREWORD | wc -c" \
  "rg-n-dir" "rg -n QXZRAREWORD '$repeat_dir/8192' | wc -c"
for n in 64 1024 8192; do
  bench_pair "merged-repeat-error-${n}x" \
    "cd '$rwork/b$n' && HOME='$rhome' '$zkt' '$repeat_dir/$n/part-*.log' ERROR | wc -c" \
    "zkt-single-file" "cd '$rwork/single' && HOME='$rhome' '$zkt' log.txt ERROR | wc -c"
done
