# Raw line grep of the 1 GiB log on one thread, printing every hit with its
# line number, against grep -n and rg -n. Output goes into a byte counter
# (grep short-circuits when it writes to /dev/null).
cat "$BENCH_LOG" > /dev/null
rawgrep="'$BENCH_BIN/bench/rawgrep'"
log="'$BENCH_LOG'"

search_case() {  # CASE REFNAME ZKT_ARGS REF_COMMAND
  local z r
  z=$(bench_time "$rawgrep $3 $log | wc -c")
  r=$(bench_time "$4 $log | wc -c")
  bench_report "$1" "$z" "$2" "$r"
}

# about one line in 200
search_case search-literal grep-n "ERROR" "grep -n ERROR"
# a handful of lines
search_case search-rare rg-n "QXZRAREWORD" "rg -n QXZRAREWORD"
search_case search-rare-i rg-n-i "-i qxzrareword" "rg -n -i qxzrareword"
# an expression with a required literal
search_case search-regex-literal rg-n "-e 'ttl=9[0-9]{5}'" "rg -n 'ttl=9[0-9]{5}'"
# an expression without any literal (grep -E has no \d)
search_case search-regex-noliteral grep-nE "-e '\\d{3}-\\d{4}'" "grep -nE '[0-9]{3}-[0-9]{4}'"
# a look-ahead (rg needs its PCRE2 mode for it)
search_case search-lookahead rg-nP "-e 'ERROR(?=.*status=500)'" "rg -nP 'ERROR(?=.*status=500)'"
