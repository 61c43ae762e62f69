# The command lines of bench/compare, made from tables: search terms, options,
# pipelines, commands and refusals, crossed per input group. A seeded
# generator picks the crossings, so one seed (and mode) always gives the same
# list in the same order. Each case is a dict:
#   group    the folder it runs in (its cwd); cases of one group run in order
#   argv     the words after "zkt"; "{out}" becomes a name unique to the case,
#            "{glob:PATTERN}" the first name matching PATTERN in the folder then
#   lang     en / ja (settings file in HOME), LANG=ja / LANG=en (no settings file, LANG)
#   env      extra environment
#   before   actions run first: ("stage", path) copies a staged file in, ("remove", path),
#            ("copy", from, to), ("corrupt", path, fraction), ("truncate", path, fraction),
#            ("append", path, text), ("write", path, text), ("mknod", path) a null device
#   stdin    bytes for standard input (default none)
#   normalize_stdout  standard output holds times or the version (--info, --version, mcp)
#   kind     a label for the summary
import random

from compare_inputs import NEEDLE, RARE

LANGS = ["en", "ja", "LANG=ja", "LANG=en"]

TERMS = [
    ("literal", ["ERROR"]),
    ("literal-rare", [RARE]),
    ("literal-space", ["connection reset"]),
    ("literal-every-line", ["code="]),
    ("literal-no-hit", ["NO-SUCH-TERM-42"]),
    ("literal-ja", ["障害"]),
    ("literal-fullwidth", ["ＡＢＣ"]),
    ("literal-emoji", ["🙂"]),
    ("literal-tab", ["tab\tseparated"]),
    ("literal-dollar", ["$1"]),
    ("literal-backslash", ["C:\\temp"]),
    ("literal-quote", ['"quoted"']),
    ("literal-pipe", ["status | ok"]),
    ("literal-comma", ["a,b,c"]),
    ("literal-bang", ["x!y"]),
    ("literal-cr", ["reset\rby"]),
    ("literal-lf", ["reset\nby"]),
    ("literal-dash", ["-grep", "-dash"]),
    ("literal-spaces", [" ERROR "]),
    ("literal-needle", [NEEDLE]),
    ("literal-long-line", ["ERROR tail"]),
    ("i-ascii", ["error", "-i"]),
    ("i-ascii-space", ["TIMEOUT WAITING", "-i"]),
    ("i-accent", ["CAFÉ", "-i"]),
    ("i-greek", ["σοφια", "-i"]),
    ("i-sharp-s", ["STRASSE", "-i"]),
    ("i-fullwidth", ["ＦＵＬＬＷＩＤＴＨ", "-i"]),
    ("i-dotted", ["İSTANBUL", "-i"]),
    ("i-needle", ["needle", "-i"]),
    ("E-literal", ["code=50\\d", "-E"]),
    ("E-group", ["user=(u\\d+) ip", "-E"]),
    ("E-alternation", ["(ERROR|WARN) \\[t-1\\d\\]", "-E"]),
    ("E-no-literal", ["\\d\\d:\\d\\d:\\d5\\.\\d+Z", "-E"]),
    ("E-anchor-start", ["^\\S+Z\\s+WARN", "-E"]),
    ("E-anchor-end", ["took=1\\d\\dms$", "-E"]),
    ("E-lookbehind", ["(?<=user=)u1\\d\\b", "-E"]),
    ("E-backreference", ["(\\w)\\1\\1 ", "-E"]),
    ("E-hiragana", ["\\p{IsHiragana}+", "-E"]),
    ("E-named", ["code=(?<code>5\\d\\d)", "-E"]),
    ("E-i", ["error.*timeout", "-E", "-i"]),
    ("E-no-hit", ["zzz\\d+qqq", "-E"]),
    ("E-dot-astral", ["emoji .", "-E"]),
    ("E-needle", ["NEEDLE \\w+", "-E"]),
    ("E-cr", ["reset\\rby", "-E"]),
    ("w", ["lock", "-w"]),
    ("w-i", ["RESET", "-w", "-i"]),
    ("w-part-no-hit", ["loc", "-w"]),
    ("w-needle", [NEEDLE, "-w"]),
    ("v", ["INFO", "-v"]),
    ("v-every-line", ["code=", "-v"]),
    ("v-E", ["code=(200|201)", "-E", "-v"]),
    ("v-i-needle", ["needle", "-i", "-v"]),
    ("C", [RARE, "-C", "2"]),
]

# Terms that find something in every text input; options are tried with these.
HIT_TERMS = [["ERROR"], ["error", "-i"], ["code=50\\d", "-E"], ["user=(u\\d+) ip", "-E"], ["lock", "-w"],
             ["INFO", "-v"], ["code="], ["障害"], ["CAFÉ", "-i"], ["WARN"]]
GROUP_TERMS = [["code=(\\d+) user=(u\\d+)", "-E"], ["(?<lvl>ERROR|WARN) +\\[(?<t>t-\\d+)\\]", "-E"],
               ["took=(\\d+)ms", "-E"]]

# (label, words after the term, terms to use: None = HIT_TERMS, "groups" = GROUP_TERMS)
OPTIONS = [
    ("limit", ["-limit", "5"], None),
    ("limit-0", ["-limit", "0"], None),
    ("limit-none", ["-limit", "none"], None),
    ("limit-grouped", ["-limit", "1,000,000"], None),
    ("head", ["-head", "3"], None),
    ("head-0", ["-head", "0"], None),
    ("tail", ["-tail", "4"], None),
    ("head-tail", ["-head", "50", "-tail", "2"], None),
    ("uniq", ["-uniq", "code=(\\d+)"], None),
    ("uniq-c", ["-uniq", "-c", "user=(u\\d+)"], None),
    ("uniq-sort-count", ["-uniq", "user=(u\\d+)", "-sort", "count", "-head", "5"], None),
    ("uniq-sort-value", ["-uniq", "code=(\\d+)", "-sort", "value"], None),
    ("uniq-csv", ["-uniq", "code=(\\d+)", "--csv"], None),
    ("uniq-json", ["-uniq", "\\[(t-\\d+)\\]", "--json"], None),
    ("uniq-no-group", ["-uniq", "code=\\d+"], None),
    ("uniq-two-groups", ["-uniq", "(\\w+)=(\\d+)"], None),
    ("sort", ["-sort", "took=(\\d+)", "-head", "20"], None),
    ("sort-tail", ["-sort", "user=(u\\d+)", "-tail", "5"], None),
    ("seq", ["-seq", "login,logout"], None),
    ("seq-range", ["-seq", "login,logout", "-range"], None),
    ("seq-range-max", ["-seq", "login,logout", "-range", "--range-max", "5"], None),
    ("mask", ["-mask", "user=u\\d+", "user=***"], None),
    ("mask-groups", ["-mask", "ip=(\\d+)\\.(\\d+)", "ip=$2.$1"], None),
    ("mask-named", ["-mask", "(?<z>user=)(u\\d+)", "[$2$1${z}]"], None),
    ("format", ["-format", "$2 <- $1"], "groups"),
    ("format-named", ["-format", "${lvl}/${t}/$1"], "groups"),
    ("format-all", ["-format-all", "[$1]"], "groups"),
    ("format-csv", ["-format", "$1,$2", "--csv", "--csv-header", "a,b"], "groups"),
    ("format-json", ["-format", "$1", "--json"], "groups"),
    ("format-no-regex", ["-format", "$1"], None),
    ("json", ["--json"], None),
    ("csv", ["--csv"], None),
    ("no-file-name", ["-h"], None),
    ("file-name", ["-H"], None),
    ("no-line-number", ["--no-line-number"], None),
    ("json-no-line-number", ["--json", "--no-line-number", "-H"], None),
    ("context", ["-C", "1", "-head", "12"], None),
    ("stage-2", ["-grep", "timeout", "-i"], None),
    ("stage-2-v", ["-grep", "INFO", "-v", "-head", "30"], None),
    ("stage-2-E", ["-grep", "took=\\d{4}ms", "-E"], None),
    ("stage-2-w-ja", ["-grep", "発生", "-w"], None),
    ("no-extra", ["--no-extra"], None),
    ("raw", ["--raw"], None),
    ("out-txt", ["-out", "{out}.txt"], None),
    ("out-gz", ["-out", "{out}.txt.gz"], None),
    ("out-zip", ["-out", "{out}.zip"], None),
    ("out-bz2", ["-out", "{out}.bz2"], None),
    ("out-xz", ["-out", "{out}.xz"], None),
    ("out-lzma", ["-out", "{out}.lzma"], None),
    ("out-zst", ["-out", "{out}.zst"], None),
    ("out-lz4", ["-out", "{out}.lz4"], None),
    ("out-br", ["-out", "{out}.br"], None),
    ("out-csv", ["-uniq", "code=(\\d+)", "--csv", "-out", "{out}.csv"], None),
    ("out-csv-no-bom", ["-uniq", "code=(\\d+)", "--csv", "--no-bom", "-out", "{out}.csv"], None),
    ("out-format-csv", ["-format", "$1;$2", "--csv", "-out", "{out}.csv"], "groups"),
    ("out-json", ["--json", "-out", "{out}.jsonl"], None),
    ("out-fd1", ["-out", "/dev/fd/1"], None),
    ("out-fd2", ["-head", "5", "-out", "/dev/fd/2"], None),
    ("out-device", ["-out", "null.dev"], None),
    ("out-folder", ["-out", "."], None),
    ("out-missing-folder", ["-out", "no-such-dir/x.txt"], None),
    ("replace-stdout", ["-replace", "<X>"], None),
    ("replace-out", ["-replace", "[$0]", "-out", "{out}.txt"], None),
    ("replace-groups", ["-replace", "<$2|$1|${1}x>", "-out", "{out}.txt"], "groups"),
    ("replace-named", ["-replace", "${lvl}:${t}:$2", "-out", "{out}.txt"], "groups"),
    ("replace-gz", ["-replace", "#", "-out", "{out}.txt.gz"], None),
    ("rebuild", ["--rebuild"], None),
]

PIPES = [
    "ERROR | uniq -c code=(\\d+) | sort count | head 5",
    "error -i | grep -v timeout | head 20",
    "grep ERROR | grep -i timeout | tail 3",
    "/code=5\\d\\d/ | uniq user=(u\\d+) | sort value | head 10",
    "WARN | mask ip=\\S+ ip=x | head 4",
    "user | seq login logout | range | head 3",
    "/code=(\\d+) user=(u\\d+)/ | format $2=$1 --csv | head 5",
    "/code=(\\d+) user=(u\\d+)/ | format-all $1 --json | tail 2",
    "\"status | ok\" | head 2",
    "ERROR | grep -C1 lock | head 6",
    "ERROR | head",
    "ERROR || head 3",
    "ERROR | bogus 3",
    "ERROR | uniq",
    "ERROR | range x",
    "| head 3",
    "ERROR | head -5",
    "/(/ | head 1",
]

# Refusals and texts that need no input, run in both languages.
def refusals(file):
    return [
        ["missing.log", "ERROR"],
        ["missing*.log", "x"],
        ["missing.zip!a.log", "x"],
        [file, "(", "-E"],
        [file, "a{70000}", "-E"],
        [file, "(?<=a+)b", "-E"],
        [file, "(?<open-close>x)", "-E"],
        [file, "\\p{Hiragana}", "-E"],
        [file, "[[:alpha:]]", "-E"],
        [file, "x", "-bogus"],
        [file],
        [],
        ["--help"],
        ["--help", "files"],
        ["--help", "regex"],
        ["help", "files"],
        ["-h", "files"],
        ["--help", "bogus"],
        ["--version"],
        ["-V", "ignored", "words"],
        [file, "ERROR", "-head"],
        [file, "ERROR", "-head", "x"],
        [file, "ERROR", "-limit", "-3"],
        [file, "ERROR", "-limit", "1.5"],
        [file, "ERROR", "-out"],
        [file, "ERROR", "-C", "x"],
        [file, "ERROR", "-replace", "X", "--csv"],
        [file, "ERROR", "--csv-header", "a,b"],
        [file, "ERROR", "-mask", "("],
        [file, "ERROR", "-uniq", "("],
        [file, "ERROR", "-sort"],
        [file, "ERROR", "-seq"],
        [file, "ERROR", "--range-max", "0", "-range"],
        [file, "ERROR", "-open", "-head", "2"],
        [file, "--info", "ERROR"],
        [file, "-info"],
        [file, "-x"],
        ["convert"],
        ["cat"],
        ["cat", "missing.log"],
        ["convert", "missing.log"],
        ["convert", file, "-out", "x.txt"],
        ["convert", file, "-out", "x.TNKZ"],
        ["junk.tnkz", "--info"],
        ["junk.tnkz", "-extract"],
        ["junk.tnkz", "ERROR"],
        [".tnk", "-extract", "gz"],
        [file + ".tnkz", "-extract", "pdf", "-out", "x.txt"],
        [file + ".tnkz", "-extract", "bogus"],
        [file + ".tnkz", "-extract", "pbf"],
        [file, "-extract"],
        ["mcp", "--bogus"],
        ["MCP"],
        ["--tune", "missing.log"],
        ["sub", "ERROR"],
        ["sub/**", "ERROR"],
        ["pack.tar.gz", "x"],
        ["{a,b", "x"],
    ]


MCP_SESSION = "".join(line + "\n" for line in [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '{"jsonrpc":"2.0","id":2,"method":"tools/list"}',
    '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zkt_sources"}}',
    '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"zkt_search","arguments":'
    '{"source":"SOURCE","stages":[{"grep":"ERROR"}],"limit":5}}}',
    '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"zkt_count","arguments":'
    '{"source":"SOURCE","stages":[{"grep":"code="}],"key":"code=(\\\\d+)"}}}',
    '{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"zkt_next","arguments":{"cursor":"bogus"}}}',
    "{oops",
    '{"jsonrpc":"2.0","id":7,"method":"bogus"}',
]).encode()


class Cases:
    """The ordered command lines of every group; quick mode takes a seeded sample of each table."""

    def __init__(self, seed, quick):
        self.seed = seed
        self.quick = quick
        self.cases = []
        self.per_group = {}

    def rng(self, name):
        return random.Random(f"{self.seed}:cases:{name}")

    def add(self, group, argv, lang=None, env=None, before=(), stdin=None, normalize_stdout=False, kind="search"):
        env = dict(env or {})
        if any(a == "-limit" and b not in ("0", "none") for a, b in zip(argv, argv[1:])):
            # A cut-off result holds the hits the threads found first: one thread makes it repeatable.
            env.setdefault("ZKQ_MAX_THREADS", "1")
        count = self.per_group.get(group, 0)
        self.per_group[group] = count + 1
        self.cases.append({
            "group": group, "argv": list(argv), "lang": lang or LANGS[count % len(LANGS)],
            "env": env, "before": [list(a) for a in before], "stdin": stdin,
            "normalize_stdout": normalize_stdout, "kind": kind,
        })

    def pick(self, rng, items, count):
        """All items in full mode; a seeded sample of count in quick mode."""
        if not self.quick or count >= len(items):
            return list(items)
        return [items[i] for i in sorted(rng.sample(range(len(items)), count))]

    # One input searched again and again: the first search builds its container, then every term, every
    # option with a few terms, pipelines, commands on the input and its container, a damaged container.
    def single(self, group, file, env=None, terms_per_option=2, first_each=False, commands=True, container=True):
        rng = self.rng(group)
        info = [file, "--info"]
        before = [("remove", file + ".tnkz")] if first_each else []
        self.add(group, [file, "ERROR"], env=env, kind="first-search")
        if container:
            self.add(group, info, env=env, normalize_stdout=True, kind="info")
        for label, words in self.pick(rng, TERMS, 3):
            self.add(group, [file] + words, env=env, before=before, kind="term:" + label)
        offset = rng.randrange(len(HIT_TERMS))
        for n, (label, words, terms) in enumerate(self.pick(rng, OPTIONS, 4)):
            pool = GROUP_TERMS if terms == "groups" else HIT_TERMS
            for k in range(1 if self.quick else terms_per_option):
                term = pool[(offset + n + k * 3) % len(pool)]
                actions = list(before)
                if label == "out-device":
                    actions.append(("mknod", "null.dev"))
                self.add(group, [file] + term + words, env=env, before=actions, kind="option:" + label)
        for pipe in self.pick(rng, PIPES, 1):
            self.add(group, [file, pipe], env=env, before=before, kind="pipe")
        if commands:
            self.commands(group, file, env, rng, container)

    def commands(self, group, file, env, rng, container):
        cmds = []
        tnkz = file + ".tnkz"
        cmds.append(([ "cat", file], {}))
        cmds.append((["cat", file, "-out", "{out}.txt"], {}))
        cmds.append((["cat", file, "-out", "{out}.gz"], {}))
        cmds.append((["cat", file, "-out", "/dev/fd/1"], {}))
        cmds.append(([file, "ERROR", "-replace", "FAULT"], {}))
        cmds.append(([file, "code=(\\d+)", "-E", "-replace", "<$1>", "-out", "{out}.txt"], {}))
        cmds.append(([file, "(?<lvl>ERROR|WARN) (\\[)", "-E", "-replace", "[$1|$2|${lvl}|$$|$0]", "-out",
                      "{out}.txt"], {}))
        cmds.append(([file, "error", "-i", "-replace", "$1"], {}))
        cmds.append(([file, "NO-SUCH-TERM-42", "-replace", "x"], {}))
        cmds.append(([file, NEEDLE, "-E", "-replace", "N", "-out", "{out}.txt"], {}))
        cmds.append(([file, "ERROR", "-out", "dup.txt"], {}))
        cmds.append(([file, "WARN", "-out", "dup.txt"], {}))
        cmds.append(([file, "WARN", "-out", "dup.txt", "--force"], {}))
        cmds.append(([file, "ERROR", "-replace", "F", "-out", file, "--force"], {"skip": True}))
        if container:
            cmds.append(([tnkz, "--info"], {"normalize_stdout": True, "kind": "info"}))
            cmds.append(([tnkz, "ERROR", "-head", "5"], {"kind": "container-named"}))
            cmds.append(([tnkz, RARE, "-i"], {"kind": "container-named"}))
            cmds.append(([tnkz, "-extract"], {"kind": "extract"}))
            cmds.append((["restore/" + tnkz, "-extract"], {"kind": "extract", "before": [("copy", tnkz, "restore/" + tnkz)]}))
            for fmt in ["txt", "gz", "bz2", "xz", "lzma", "zst", "lz4", "br", "zip"]:
                cmds.append(([tnkz, "-extract", fmt, "-out", "{out}." + fmt], {"kind": "extract"}))
            cmds.append(([tnkz, "-extract", "-out", "{out}.orig"], {"kind": "extract"}))
            cmds.append(([file, "--extra-status"], {"normalize_stdout": True, "kind": "info"}))
            cmds.append(([file, "--build-extra"], {"normalize_stdout": True, "kind": "info"}))
            cmds.append(([file, "--extra-status"], {"normalize_stdout": True, "kind": "info"}))
            cmds.append((["convert", file, "-out", "{out}.tnkz"], {"kind": "convert"}))
            cmds.append((["convert", file], {"kind": "convert"}))
            cmds.append(([file, "ERROR", "--rebuild", "-head", "3"], {"kind": "rebuild"}))
            cmds.append((["mcp", "--allow", "."], {"stdin": MCP_SESSION.replace(b"SOURCE", tnkz.encode()),
                                                 "normalize_stdout": True, "kind": "mcp"}))
        cmds = [c for c in cmds if not c[1].get("skip")]
        for argv, extra in self.pick(rng, cmds, 3):
            self.add(group, argv, env=env, before=extra.get("before", ()), stdin=extra.get("stdin"),
                     normalize_stdout=extra.get("normalize_stdout", False), kind=extra.get("kind", "command"))
        if container:
            # A damaged container: a block fails its check, then the container is cut short.
            for action in [("corrupt", tnkz, 0.5), ("truncate", tnkz, 0.6)]:
                if self.quick and action[0] == "truncate":
                    continue
                self.add(group, [file, "ERROR"], env=env, before=[action], kind="damaged")
                self.add(group, [file, "ERROR", "-E", "-out", "/dev/fd/1"], env=env, before=[action], kind="damaged")
                self.add(group, [file, "code=50\\d", "-E", "-head", "3"], env=env, kind="damaged-after")

    def refusal_group(self, group, file):
        rng = self.rng(group)
        self.add(group, [file, "ERROR"], lang="en", kind="first-search")
        for argv in self.pick(rng, refusals(file), 12):
            for lang in LANGS:
                norm = any(w in ("--version", "-V", "--info", "-info") for w in argv)
                self.add(group, argv, lang=lang, normalize_stdout=norm, kind="refusal")

    def tree(self, group):
        rng = self.rng(group)
        add = lambda argv, **kw: self.add(group, argv, **kw)
        specs = ["logs/**", "logs/app/*.log", "logs/**/*.{log,gz}", "logs/app/app-0{0,1}?.log",
                 "a b.log,c,d.log", "a b.log,logs/app/app-001.log",
                 "logs/app/app-00?.log logs/db/db-1.log.gz", "logs/app/deep/**,logs/db/*.gz",
                 "other/*,logs/app/app-00?.log"]
        add(["logs/**", "ERROR"], kind="first-search")
        add(["logs/**", RARE], kind="bundle-repeat")
        add(["zq-logs%s%a%a.tnkz", RARE], kind="container-named")
        add(["zq-logs%s%a%a.tnkz", "--info"], normalize_stdout=True, kind="info")
        # Appends: names after every existing one extend the bundle; one in the middle, a removed file
        # and a changed file make it rebuild.
        add(["logs/app/*.log", "ERROR", "-tail", "3"], kind="bundle")
        add(["logs/**", "ERROR", "-tail", "3"], before=[("stage", "logs/zz-new-0.log")], kind="append")
        add(["zq-logs%s%a%a.tnkz", "--info"], normalize_stdout=True, kind="info")
        add(["logs/**", "lock", "-w", "-tail", "3"], before=[("stage", "logs/zz-new-1.log"),
                                                            ("stage", "logs/zz-new-2.log")], kind="append")
        add(["logs/**", "code=503"], kind="bundle-repeat")
        add(["logs/**", "ERROR", "-tail", "3"], before=[("stage", "logs/zz-new-9.log.gz")], kind="append")
        add(["logs/app/*.log", "ERROR", "-tail", "3"], before=[("stage", "logs/app/zz-app-3.log")], kind="append")
        add(["logs/**", "ERROR", "-tail", "3"], kind="append-middle")
        add(["logs/**", "ERROR", "-tail", "3"], before=[("stage", "logs/app/app-100b.log")], kind="append-middle")
        add(["logs/app/*.log", "ERROR", "-tail", "3"], kind="append-middle")
        for spec in self.pick(rng, specs, 3):
            add([spec, "--files"], kind="files")
            add([spec, "ERROR", "-head", "20"], kind="bundle-first")
            add([spec, "code=50\\d", "-E", "-tail", "5"], kind="bundle-repeat")
            add([spec, "--info"], normalize_stdout=True, kind="info")
        for words in self.pick(rng, [["--no-ignore"], ["--ignore-file", "my rules"], ["--no-ignore-files"],
                                     ["--ignore-file", "my rules", "--no-ignore"], ["-h"], ["--json"],
                                     ["--no-line-number"]], 3):
            add(["logs/**", "--files"] + words, kind="files")
            add(["logs/**", "WARN", "-head", "7"] + words, kind="bundle")
        for label, words in self.pick(rng, TERMS, 8):
            add(["logs/**"] + words, kind="bundle-term:" + label)
        for n, (label, words, terms) in enumerate(self.pick(rng, OPTIONS, 6)):
            if label in ("rebuild", "out-device"):
                continue
            pool = GROUP_TERMS if terms == "groups" else HIT_TERMS
            add(["logs/**"] + pool[n % len(pool)] + words, kind="bundle-option:" + label)
        add(["logs/**", "ERROR", "-head", "3"], before=[("remove", "logs/app/app-005.log")], kind="removed-file")
        add(["logs/**", "ERROR", "-tail", "3"], before=[("append", "logs/app/app-010.log",
                                                        "2024-03-09T00:00:00.000Z ERROR appended line\n")],
            kind="changed-file")
        add(["logs/**", "ERROR", "--rebuild", "-head", "2"], kind="rebuild")
        add(["zq-logs%s%a%a.tnkz", "-extract", "-out", "back"], kind="extract")
        add(["zq-logs%s%a%a.tnkz", "-extract", "-out", "back"], kind="extract")
        add(["zq-logs%s%a%a.tnkz", "-extract", "zip", "-out", "{out}.zip"], kind="extract")
        add(["convert", "logs/app/deep/**", "-out", "{out}.tnkz"], kind="convert")
        add(["cat", "logs/app/deep/**"], kind="cat")
        add(["mcp", "--allow", "."], stdin=MCP_SESSION.replace(b"SOURCE", b"zq-logs%s%a%a.tnkz"),
            normalize_stdout=True, kind="mcp")

    def zip_group(self, group):
        rng = self.rng(group)
        add = lambda argv, **kw: self.add(group, argv, **kw)
        add(["logs.zip", "ERROR"], kind="first-search")
        add(["logs.zip", "--info"], normalize_stdout=True, kind="info")
        add(["logs.zip", "--files"], kind="files")
        for spec in ["logs.zip!app/*.log", "logs.zip!readme.txt", "logs.zip!nothing*", "logs.zip!app/**",
                     "logs.zip!sjis.txt", "logs.zip!blob.bin"]:
            add([spec, "ERROR", "-head", "4"], kind="member")
            add([spec, "--files"], kind="files")
        for label, words in self.pick(rng, TERMS, 6):
            add(["logs.zip"] + words, kind="term:" + label)
        for n, (label, words, terms) in enumerate(self.pick(rng, OPTIONS, 5)):
            if label == "out-device":
                continue
            pool = GROUP_TERMS if terms == "groups" else HIT_TERMS
            add(["logs.zip"] + pool[n % len(pool)] + words, kind="option:" + label)
        add(["logs.zip.tnkz", "-extract", "-out", "zipback"], kind="extract")
        add(["logs.zip.tnkz", "-extract", "zip", "-out", "{out}.zip"], kind="extract")
        add(["cat", "logs.zip!app/one.log"], kind="cat")
        add(["convert", "logs.zip!app/*.log", "-out", "{out}.tnkz"], kind="convert")

    def mixed_group(self, group):
        rng = self.rng(group)
        add = lambda argv, **kw: self.add(group, argv, **kw)
        every = "a.log,b.log.gz,c.log.bz2,d.docx,e.sjis.log,f.utf16.log,pack.zip"
        add([every, "ERROR"], kind="first-search")
        add([every, "ERROR", "-H", "-head", "3"], kind="bundle-repeat")
        add([every, "--info"], normalize_stdout=True, kind="info")
        add(["*.log", "ERROR", "-tail", "2"], kind="bundle-first")
        add(["*", "--files"], kind="files")
        add(["*", "障害", "-head", "5"], kind="bundle-first")
        add(["pack.zip!in/*.log,a.log", "ERROR", "-tail", "2"], kind="bundle-first")
        for label, words in self.pick(rng, TERMS, 6):
            add([every] + words, kind="bundle-term:" + label)
        for n, (label, words, terms) in enumerate(self.pick(rng, OPTIONS, 5)):
            if label == "out-device":
                continue
            pool = GROUP_TERMS if terms == "groups" else HIT_TERMS
            add([every] + pool[n % len(pool)] + words, kind="bundle-option:" + label)
        add(["*.log", "ERROR", "-tail", "2"], before=[("stage", "g.log")], kind="append")
        add(["*.log", "--info"], normalize_stdout=True, kind="info")
        add(["{glob:zq-%a.log*.tnkz}", "-extract", "-out", "back"], kind="extract")
        add(["cat", "e.sjis.log"], kind="cat")
        add(["e.sjis.log", "障害"], kind="first-search")
        add(["e.sjis.log.tnkz", "-extract", "-out", "{out}.txt"], kind="extract")
        add(["f.utf16.log", "CAFÉ", "-i"], kind="first-search")
        add(["f.utf16.log.tnkz", "-extract", "-out", "{out}.txt"], kind="extract")
        add(["d.docx", "ERROR"], kind="first-search")
        add(["d.docx.tnkz", "-extract"], kind="extract")
        add(["d.docx.tnkz", "-extract", "docx", "-out", "{out}.txt"], kind="extract")

    def make(self):
        text_groups = ["lf", "crlf", "cr", "mixed-ends", "nofinal", "empty", "oneline", "bom", "bom-crlf",
                       "invalid-utf8", "long-lines", "huge-line", "sjis", "eucjp", "utf16le", "utf16be", "json"]
        for group in text_groups:
            self.single(group, "events.log" if group == "json" else "app.log",
                        terms_per_option=3 if group == "lf" else 2)
        self.single("lf-first", "app.log", first_each=True, commands=False)
        self.single("blocks64k", "app.log", env={"ZKQ_BLOCK_SIZE": "65536"}, terms_per_option=1)
        self.single("nosidecar", "app.log", env={"ZKQ_NO_SIDECAR": "1"}, terms_per_option=1, container=False)
        for ext in ["gz", "bz2", "xz", "lzma", "zst", "lz4", "br", "gz-multi"]:
            name = "app.log." + ext.split("-")[0]
            self.single(ext, name, terms_per_option=1)
        self.single("gz-bad", "app.log.gz", terms_per_option=1, commands=False)
        for group, name in [("docx", "report.docx"), ("xlsx", "book.xlsx"), ("pdf", "paper.pdf")]:
            self.single(group, name, terms_per_option=1)
        self.tree("tree")
        self.zip_group("zip")
        self.mixed_group("mixed")
        self.refusal_group("errors", "app.log")
        return self.cases
