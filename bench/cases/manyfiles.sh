# Many files as one input, first search (the bundle is built in the same
# pass), `ERROR`: the 1 GiB log cut at line ends into 64 files of 16 MiB,
# 1,024 of 1 MiB and 8,192 of 128 KiB, against the same text as one file.
# The four runs take turns in every repetition, so a machine whose speed
# drifts hits them alike. One line per case: median wall seconds (min..max),
# median CPU seconds (user + system) and median peak memory; then the ratios
# the first search of many files is held to (8,192 small files against 64
# large ones; each bundle against the single file). Every run's output is
# compared with the single file's hits, file names and line numbers aside.
many="$BENCH_DIR/manyfiles"
bench_cut_folders
for n in 64 1024 8192; do cat "$many/$n"/part-*.log > /dev/null; done
mwork="$BENCH_WORK/manyfiles"
mhome="$mwork/home"
mkdir -p "$mhome" "$mwork/single" "$mwork/64" "$mwork/1024" "$mwork/8192"
# A hard link, so that the single file's container lands in the work folder.
ln -f "$BENCH_LOG" "$mwork/single/log.txt" 2>/dev/null || cp "$BENCH_LOG" "$mwork/single/log.txt"

# many_first KIND: one first search; appends "wall user sys peakKiB" to KIND.times.
many_first() {
  local kind=$1 spec
  if [ "$kind" = single ]; then spec=log.txt; else spec="$many/$kind/part-*.log"; fi
  (cd "$mwork/$kind" && rm -f zq-*.tnkz log.txt.tnkz &&
    HOME="$mhome" /usr/bin/time -f '%e %U %S %M' -o "$mwork/$kind.time" "$BENCH_BIN/cli/zkt" "$spec" ERROR \
      > "$mwork/$kind.out" 2> /dev/null)
  cat "$mwork/$kind.time" >> "$mwork/$kind.times"
  # The hits without the file name and the line number within it.
  if [ "$kind" = single ]; then cut -f2- "$mwork/$kind.out" > "$mwork/$kind.hits"
  else sed 's/^[^\t]*\t//' "$mwork/$kind.out" > "$mwork/$kind.hits"; fi
  cmp -s "$mwork/$kind.hits" "$mwork/single.hits" || echo "manyfiles: the hits of $kind differ from the single file's" >&2
}
rm -f "$mwork"/*.times
for kind in single 64 1024 8192; do many_first "$kind"; : > "$mwork/$kind.times"; done  # warm-up
for ((rep = 0; rep < BENCH_RUNS; rep++)); do
  for kind in single 64 1024 8192; do many_first "$kind"; done
done
# many_median KIND COLUMN-EXPRESSION: the median of one figure of KIND's runs.
many_median() {
  awk "{print $2}" "$mwork/$1.times" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'
}
for kind in single 64 1024 8192; do
  w=$(many_median "$kind" '$1')
  lo=$(awk '{print $1}' "$mwork/$kind.times" | sort -g | head -1)
  hi=$(awk '{print $1}' "$mwork/$kind.times" | sort -g | tail -1)
  c=$(many_median "$kind" '$2 + $3')
  p=$(many_median "$kind" '$4 / 1024')
  echo "manyfiles-first-$kind wall=${w}s ($lo..$hi) cpu=${c}s peak=${p}MiB"
  eval "mw_$kind=$w mc_$kind=$c mp_$kind=$p"
done
bench_report "manyfiles-first-8192x128k-vs-64x16m" "$mw_8192" "64x16m" "$mw_64"
bench_report "manyfiles-first-64x16m-vs-single" "$mw_64" "single" "$mw_single"
bench_report "manyfiles-first-1024x1m-vs-single" "$mw_1024" "single" "$mw_single"
bench_report "manyfiles-first-8192x128k-vs-single" "$mw_8192" "single" "$mw_single"
bench_report "manyfiles-first-cpu-64x16m-vs-single" "$mc_64" "single" "$mc_single"
bench_report "manyfiles-first-cpu-8192x128k-vs-single" "$mc_8192" "single" "$mc_single"
bench_report "manyfiles-first-peak-8192x128k-vs-single" "$mp_8192" "single" "$mp_single"
