# Converting documents and map data to text through the text sources that a
# container build reads.
#  - a workbook of 1,000,000 rows x 10 cells: time and peak memory (must stay
#    under 256 MB); compared with merely inflating its sheet (`unzip -p`),
#    the floor of any conversion.
#  - an OSM PBF of 5,000,000 nodes: time with rendering spread over the
#    cores, compared with the same conversion on one render thread. The text
#    is consumed in-process, as a container build does: piping 700 MB of XML
#    through `wc -c` would time the pipe, not the conversion.
doc_book=$BENCH_DIR/book-1m-x-10.xlsx
if [ ! -s "$doc_book" ]; then
  echo "bench: generating $doc_book" >&2
  "$BENCH_BIN/bench/gen_documents" xlsx "$doc_book.tmp" 1000000 10
  mv "$doc_book.tmp" "$doc_book"
fi
doc_map=$BENCH_DIR/map-5m.pbf
if [ ! -s "$doc_map" ]; then
  echo "bench: generating $doc_map" >&2
  "$BENCH_BIN/bench/gen_documents" pbf "$doc_map.tmp" 5000000
  mv "$doc_map.tmp" "$doc_map"
fi

z=$(bench_time "'$BENCH_BIN/bench/doc_convert' xlsx '$doc_book' | wc -c")
u=$(bench_time "unzip -p '$doc_book' xl/worksheets/sheet1.xml | wc -c")
bench_report "xlsx-1m-x-10" "$z" "unzip-p" "$u"
peak=$("$BENCH_BIN/bench/doc_convert" --rss xlsx "$doc_book")
awk -v p="$peak" 'BEGIN {printf "xlsx-1m-x-10 peak-memory=%.1fMB limit=256MB %s\n", p, (p < 256 ? "ok" : "OVER")}'

z=$(bench_time "'$BENCH_BIN/bench/doc_convert' --rss pbf '$doc_map' | wc -c")
one=$(bench_time "'$BENCH_BIN/bench/doc_convert' --rss pbf '$doc_map' 1 | wc -c")
bench_report "pbf-5m-nodes" "$z" "one-thread" "$one"
