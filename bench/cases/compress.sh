# Decoding the 1 GiB log compressed as .gz, .zst, .xz and .bz2 (made once
# with the command-line tools and cached beside the log), against each
# format's own tool. Both sides write the decoded text into `wc -c`.
for fmt in gz zst xz bz2; do
  file=$BENCH_LOG.$fmt
  if [ ! -s "$file" ]; then
    echo "bench: compressing $file" >&2
    case $fmt in
      gz) gzip -c "$BENCH_LOG" > "$file.tmp" ;;
      zst) zstd -q -c "$BENCH_LOG" > "$file.tmp" ;;
      # -T0 writes independent blocks, as any recent xz does by default.
      xz) xz -T0 -c "$BENCH_LOG" > "$file.tmp" ;;
      bz2) bzip2 -c "$BENCH_LOG" > "$file.tmp" ;;
    esac
    mv "$file.tmp" "$file"
  fi
done

z=$(bench_time "'$BENCH_BIN/bench/decompress' '$BENCH_LOG.gz' | wc -c")
r=$(bench_time "gzip -dc '$BENCH_LOG.gz' | wc -c")
bench_report "decode-gz-1g" "$z" "gzip-dc" "$r"

z=$(bench_time "'$BENCH_BIN/bench/decompress' '$BENCH_LOG.zst' | wc -c")
r=$(bench_time "zstd -q -dc '$BENCH_LOG.zst' | wc -c")
bench_report "decode-zst-1g" "$z" "zstd-dc" "$r"

# zkt decodes .xz blocks on up to 8 threads; xz 5.4 decodes on one unless
# told otherwise, so the threaded tool is reported too.
z=$(bench_time "'$BENCH_BIN/bench/decompress' '$BENCH_LOG.xz' | wc -c")
r=$(bench_time "xz -dc '$BENCH_LOG.xz' | wc -c")
bench_report "decode-xz-1g" "$z" "xz-dc" "$r"
r=$(bench_time "xz -T0 -dc '$BENCH_LOG.xz' | wc -c")
bench_report "decode-xz-1g" "$z" "xz-T0-dc" "$r"

z=$(bench_time "'$BENCH_BIN/bench/decompress' '$BENCH_LOG.bz2' | wc -c")
r=$(bench_time "bzip2 -dc '$BENCH_LOG.bz2' | wc -c")
bench_report "decode-bz2-1g" "$z" "bzip2-dc" "$r"
