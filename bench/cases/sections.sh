# The acceleration sections of the 1 GiB log's container: building the
# container with the sections collected alongside against building it alone
# (ZKQ_EXTRA=0), the size of each section against the text, and per term the
# share of blocks whose trigram marks say the term may be there (the rare
# token must leave under 2 % of the blocks).
cat "$BENCH_LOG" > /dev/null
with="$BENCH_WORK/log-1g-sections.tnkz"
without="$BENCH_WORK/log-1g-plain.tnkz"
z=$(bench_time "rm -f '$with' '$with.x'; '$BENCH_BIN/bench/sections' build '$BENCH_LOG' '$with' | wc -c")
r=$(bench_time "rm -f '$without'; ZKQ_EXTRA=0 '$BENCH_BIN/bench/sections' build '$BENCH_LOG' '$without' | wc -c")
bench_report "sections-build-1g" "$z" "no-sections" "$r"
"$BENCH_BIN/bench/sections" report "$with" QXZRAREWORD ERROR
