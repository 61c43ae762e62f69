# Opening a target, driven through bench/open_search (the opening and the
# result writers as a search run uses them): the first search of the 1 GiB
# log, whose container is written in the same pass, against `zstd -1` on all
# cores; of a gzip copy against `ugrep -z -c` (gzip -dc | grep -c without
# ugrep); of a Shift_JIS CRLF copy against iconv | grep -n; the second search
# of the log and of the gzip copy (containers reused) against rg -n / rg -z -n;
# every hit written as JSON lines and as CSV records against rg --json.
# Inputs are links in the work folder, so containers never land beside the
# cached inputs.
os="'$BENCH_BIN/bench/open_search'"
gz="$BENCH_DIR/log-1g.txt.gz"
if [ ! -s "$gz" ]; then
  echo "bench: generating $gz" >&2
  gzip -c "$BENCH_LOG" > "$gz.tmp"
  mv "$gz.tmp" "$gz"
fi
sjis="$BENCH_DIR/log-1g-sjis-crlf.txt"
if [ ! -s "$sjis" ]; then
  echo "bench: generating $sjis" >&2
  sed 's/$/\r/' "$BENCH_LOG" | iconv -c -f UTF-8 -t CP932 > "$sjis.tmp"
  mv "$sjis.tmp" "$sjis"
fi
plain_link="$BENCH_WORK/open-log.txt"
gz_link="$BENCH_WORK/open-log.txt.gz"
sjis_link="$BENCH_WORK/open-sjis.txt"
ln -sf "$BENCH_LOG" "$plain_link"
ln -sf "$gz" "$gz_link"
ln -sf "$sjis" "$sjis_link"
cat "$BENCH_LOG" "$gz" "$sjis" > /dev/null

z=$(bench_time "$os first '$plain_link' ERROR | wc -c")
r=$(bench_time "zstd -q -1 -T$BENCH_CORES -c '$BENCH_LOG' | wc -c")
bench_report open-first-1g "$z" "zstd-1-T$BENCH_CORES" "$r"
z=$(bench_time "ZKQ_EXTRA=0 $os first '$plain_link' ERROR | wc -c")
bench_report open-first-1g-no-sections "$z" "zstd-1-T$BENCH_CORES" "$r"

z=$(bench_time "$os first '$gz_link' ERROR | wc -c")
if command -v ugrep > /dev/null; then
  r=$(bench_time "ugrep -z -c ERROR '$gz'")
  bench_report open-first-gz-1g "$z" ugrep-z-c "$r"
else
  r=$(bench_time "gzip -dc '$gz' | grep -c ERROR")
  bench_report open-first-gz-1g "$z" gzip-dc-grep-c "$r"
fi

z=$(bench_time "$os first '$sjis_link' ERROR | wc -c")
r=$(bench_time "iconv -f SHIFT_JIS -t UTF-8 '$sjis' | grep -n ERROR | wc -c")
bench_report open-first-sjis-crlf-1g "$z" iconv-grep-n "$r"

"$BENCH_BIN/bench/open_search" again "$plain_link" ERROR > /dev/null 2>&1
z=$(bench_time "$os again '$plain_link' ERROR | wc -c")
r=$(bench_time "rg -n ERROR '$BENCH_LOG' | wc -c")
bench_report open-again-1g "$z" rg-n "$r"
"$BENCH_BIN/bench/open_search" again "$gz_link" ERROR > /dev/null 2>&1
z=$(bench_time "$os again '$gz_link' ERROR | wc -c")
r=$(bench_time "rg -z -n ERROR '$gz' | wc -c")
bench_report open-again-gz-1g "$z" rg-z-n "$r"

r=$(bench_time "rg --json ERROR '$BENCH_LOG' | wc -c")
z=$(bench_time "$os json '$plain_link' ERROR | wc -c")
bench_report write-json-1g "$z" rg-json "$r"
z=$(bench_time "$os csv '$plain_link' ERROR | wc -c")
bench_report write-csv-1g "$z" rg-json "$r"
