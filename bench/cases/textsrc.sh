# Builds through the sequential text sources: the 1 GiB log as Shift_JIS with
# CRLF line ends, transcoded into a container, against `iconv -f CP932 -t
# UTF-8`; the same file gzip-compressed, against `gzip -dc`; and 1,000,000
# random offsets of the log turned into line numbers through its container.
sjis="$BENCH_DIR/log-1g-sjis-crlf.txt"
if [ ! -s "$sjis" ]; then
  echo "bench: generating $sjis" >&2
  sed 's/$/\r/' "$BENCH_LOG" | iconv -c -f UTF-8 -t CP932 > "$sjis.tmp"
  mv "$sjis.tmp" "$sjis"
fi
if [ ! -s "$sjis.gz" ]; then
  gzip -c "$sjis" > "$sjis.gz.tmp"
  mv "$sjis.gz.tmp" "$sjis.gz"
fi
cat "$sjis" "$sjis.gz" > /dev/null
z=$(bench_time "'$BENCH_BIN/bench/textsrc_build' '$sjis' '$BENCH_WORK/sjis.tnkz' | wc -c")
r=$(bench_time "iconv -f CP932 -t UTF-8 '$sjis' | wc -c")
bench_report "textsrc-sjis-crlf-build-1g" "$z" "iconv" "$r"
z=$(bench_time "'$BENCH_BIN/bench/textsrc_build' '$sjis.gz' '$BENCH_WORK/sjis-gz.tnkz' | wc -c")
r=$(bench_time "gzip -dc '$sjis.gz' | wc -c")
bench_report "textsrc-sjis-gz-build-1g" "$z" "gzip-dc" "$r"
# The container sits beside a link to the log, so the cached log stays clean.
ln -sf "$BENCH_LOG" "$BENCH_WORK/lines.log"
"$BENCH_BIN/bench/offsets_to_lines" "$BENCH_WORK/lines.log" 1 > /dev/null
z=$(bench_time "'$BENCH_BIN/bench/offsets_to_lines' '$BENCH_WORK/lines.log' 1000000 | wc -c")
call=$("$BENCH_BIN/bench/offsets_to_lines" "$BENCH_WORK/lines.log" 1000000 | cut -d' ' -f1)
awk -v z="$z" -v c="$call" 'BEGIN {printf "offsets-to-lines-1m zkt=%.3f (conversion alone %.3f)\n", z, c}'
