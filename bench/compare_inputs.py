# The inputs of bench/compare: every file is made from a seeded random
# generator, so one seed always gives the same bytes. Each group is a folder
# that one sequence of command lines runs in; the files a group adds between
# runs (to extend a bundle) are written into its "staged" folder and copied in
# by the runner when a command line asks for them.
import bz2
import gzip
import io
import lzma
import os
import random
import shutil
import subprocess
import zipfile
import zlib

# Words that the command lines search for; the generator plants them at known rates.
RARE = "RARE-EVENT-7"
NEEDLE = "NEEDLE"

LEVELS = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
COMPONENTS = ["auth", "db", "http", "cache", "queue", "sched", "mail"]
# Messages that every encoding can hold (ASCII and Japanese of JIS X 0208).
MESSAGES_JA_SAFE = [
    "request completed",
    "connection reset by peer",
    "timeout waiting for lock",
    "user login ok",
    "user logout",
    "status | ok",
    "retry a,b,c later",
    "path C:\\temp\\file.txt opened",
    'said "quoted" words',
    "cost $1 and $2 paid",
    "-dash started option-like text",
    "tab\tseparated\tfields",
    "障害 発生: ディスク 容量 不足",
    "ユーザー ログイン 成功",
    "ひらがな と カタカナ の 文",
    "全角 ＡＢＣ ｆｕｌｌｗｉｄｔｈ １２３",
    "x!y member-like text",
    "aaa bbb ccc repeated letters",
    "lock acquired; lock released",
]
# Messages with characters outside Shift_JIS / EUC-JP.
MESSAGES_WIDE = [
    "café order for ÉCOLE",
    "straße STRASSE Straße",
    "σοφια ΣΟΦΙΑ Σοφία",
    "emoji 🙂 smile 😀",
    "İstanbul ıi dotless",
    "Ünïcödé naïve façade",
]


def log_line(rng, i, wide=True):
    """One log line without its line end; line i decides the clock."""
    level = rng.choice(LEVELS)
    message = rng.choice(MESSAGES_JA_SAFE + (MESSAGES_WIDE if wide else []))
    if rng.random() < 0.0015:
        message += " " + RARE
    seconds = i * 7
    return (
        f"2024-03-{1 + seconds // 86400 % 28:02d}T{seconds // 3600 % 24:02d}:{seconds // 60 % 60:02d}:"
        f"{seconds % 60:02d}.{rng.randrange(1000):03d}Z {level:<5} [t-{rng.randrange(16)}] "
        f"{rng.choice(COMPONENTS)}: {message} code={rng.choice([200, 200, 201, 302, 404, 500, 503])} "
        f"user=u{rng.randrange(60)} ip=10.0.{rng.randrange(4)}.{rng.randrange(256)} took={rng.randrange(2000)}ms"
    )


def log_lines(rng, count, wide=True, start=0):
    return [log_line(rng, start + i, wide) for i in range(count)]


def json_line(rng, i):
    level = rng.choice(LEVELS)
    path = rng.choice(["/api/v1/items", "/api/v1/users", "/login", "/logout", "/health"])
    return (
        '{"ts":"2024-03-01T%02d:%02d:%02dZ","level":"%s","code":%d,"user":"u%d","path":"%s","ms":%d,'
        '"msg":"%s"}'
        % (i // 3600 % 24, i // 60 % 60, i % 60, level, rng.choice([200, 404, 500, 503]), rng.randrange(40),
           path, rng.randrange(900), rng.choice(["ok", "slow", "failed: timeout", "retry, then ok", "障害"]))
    )


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def text(lines, end="\n", final=True):
    body = end.join(lines)
    return (body + end) if (final and lines) else body


def compress_with(tool, data, args):
    """Compresses through the command-line tool; None when the tool is missing."""
    if shutil.which(tool) is None:
        return None
    return subprocess.run([tool] + args, input=data, stdout=subprocess.PIPE, check=True).stdout


def gzip_bytes(data):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0, filename="") as f:
        f.write(data)
    return out.getvalue()


ZIP_TIME = (2024, 3, 1, 12, 0, 0)


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    return out.getvalue()


def docx_bytes(paragraphs):
    ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    body = "".join(f"<w:p><w:r><w:t xml:space=\"preserve\">{xml_escape(p)}</w:t></w:r></w:p>" for p in paragraphs)
    document = (f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{ns}"><w:body>{body}</w:body>'
                "</w:document>")
    return zip_bytes([("[Content_Types].xml", b'<?xml version="1.0"?><Types/>'),
                      ("word/document.xml", document.encode())])


def xlsx_bytes(rows, shared):
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    sheet = f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{ns}"><sheetData>{rows}</sheetData></worksheet>'
    sst = f'<sst xmlns="{ns}">' + "".join(f"<si><t>{xml_escape(s)}</t></si>" for s in shared) + "</sst>"
    styles = (f'<styleSheet xmlns="{ns}"><numFmts count="1"><numFmt numFmtId="164" formatCode="#,##0.00"/></numFmts>'
              '<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="10"/><xf numFmtId="164"/>'
              "</cellXfs></styleSheet>")
    book = (f'<?xml version="1.0"?><workbook xmlns="{ns}" xmlns:r="{rel}"><sheets>'
            '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
    rels = ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="ws" Target="worksheets/sheet1.xml"/></Relationships>')
    return zip_bytes([("xl/_rels/workbook.xml.rels", rels.encode()), ("xl/workbook.xml", book.encode()),
                      ("xl/sharedStrings.xml", sst.encode()), ("xl/styles.xml", styles.encode()),
                      ("xl/worksheets/sheet1.xml", sheet.encode())])


def xml_escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def pdf_bytes(pages):
    """A plain PDF with one Helvetica text line per entry of each page."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join(f"{4 + 2 * i} 0 R" for i in range(len(pages)))
    objects.append(f"<< /Type /Pages /Kids [{kids}] /Count {len(pages)} >>")
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for i, lines in enumerate(pages):
        content = "".join(
            "BT /F1 10 Tf 40 %d Td (%s) Tj ET\n"
            % (780 - 14 * n, line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)"))
            for n, line in enumerate(lines))
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                       f"/Contents {5 + 2 * i} 0 R >>")
        objects.append(f"<< /Length {len(content)} >>\nstream\n{content}\nendstream")
    pdf = "%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objects):
        offsets.append(len(pdf))
        pdf += f"{i + 1} 0 obj\n{obj}\nendobj\n"
    xref = len(pdf)
    pdf += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010d} 00000 n \n" for o in offsets)
    pdf += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
    return pdf.encode("latin-1")


class Inputs:
    """Writes every group under root; kinds whose tool is missing are left out (see skipped)."""

    def __init__(self, root, seed):
        self.root = root
        self.seed = seed
        self.groups = {}  # group name -> description of its main input
        self.skipped = []

    def rng(self, name):
        return random.Random(f"{self.seed}:{name}")

    def put(self, group, name, data):
        write(os.path.join(self.root, "groups", group, name), data)

    def stage(self, group, name, data):
        write(os.path.join(self.root, "staged", group, name), data)

    def make(self):
        r = self.rng
        base = log_lines(r("base"), 14000)
        self.put("lf", "app.log", text(base).encode())
        self.put("lf-first", "app.log", text(base[:6000]).encode())
        self.put("blocks64k", "app.log", text(base[:9000]).encode())
        self.put("nosidecar", "app.log", text(base[:5000]).encode())
        self.put("crlf", "app.log", text(log_lines(r("crlf"), 4000), "\r\n").encode())
        self.put("cr", "app.log", text(log_lines(r("cr"), 3000), "\r").encode())
        mixed = log_lines(r("mixedends"), 2000)
        self.put("mixed-ends", "app.log",
                 "".join(line + r("ends").choice(["\n", "\r\n", "\r"]) for line in mixed).encode())
        self.put("nofinal", "app.log", text(log_lines(r("nofinal"), 2500), final=False).encode())
        self.put("empty", "app.log", b"")
        self.put("oneline", "app.log", b"2024-03-01T00:00:00.000Z ERROR [t-1] db: only line code=500 user=u1")
        self.put("bom", "app.log", b"\xef\xbb\xbf" + text(log_lines(r("bom"), 3000)).encode())
        self.put("bom-crlf", "app.log", b"\xef\xbb\xbf" + text(log_lines(r("bomcrlf"), 2000), "\r\n").encode())
        self.put("invalid-utf8", "app.log",
                 b"".join(line.encode() + (b" \xff\xfe bad \xc3(" if i % 50 == 0 else b"") + b"\n"
                          for i, line in enumerate(log_lines(r("invalid"), 2000))))
        self.make_long_lines()
        ja = log_lines(r("ja"), 4000, wide=False)
        self.put("sjis", "app.log", text(ja, "\r\n").encode("shift_jis"))
        self.put("eucjp", "app.log", text(ja).encode("euc_jp"))
        wide = log_lines(r("utf16"), 3000)
        self.put("utf16le", "app.log", b"\xff\xfe" + text(wide, "\r\n").encode("utf-16-le"))
        self.put("utf16be", "app.log", b"\xfe\xff" + text(wide).encode("utf-16-be"))
        self.make_compressed()
        self.make_zip()
        self.make_tree()
        self.make_documents()
        self.make_json()
        self.make_mixed()
        self.put("errors", "app.log", text(base[:300]).encode())
        self.put("errors", "junk.tnkz", b"not a container at all\n")
        self.put("errors", "sub/x.log", text(base[:20]).encode())
        return self

    def make_long_lines(self):
        rng = self.rng("long")
        lines = log_lines(rng, 300)
        filler = "".join(rng.choice("abcdefghij klmnop") for _ in range(200_000))
        # A needle inside the first 64 KiB of a long line, one far past it, one line over 1 MiB.
        lines[10] = "long-A " + filler[:30_000] + f" {NEEDLE} early " + filler[:50_000]
        lines[20] = "long-B " + filler[:70_000] + f" {NEEDLE} late code=503 " + filler[:20_000]
        lines[30] = "long-C ERROR " + filler[:65_530] + "ERROR tail"
        huge = "huge ERROR " + (filler * 6)[:1_100_000] + f" {NEEDLE} at the end of a huge line"
        self.put("long-lines", "app.log", text(lines).encode())
        self.put("huge-line", "app.log", text(log_lines(rng, 200) + [huge] + log_lines(rng, 200, start=200)).encode())

    def make_compressed(self):
        data = text(log_lines(self.rng("compressed"), 6000)).encode()
        makers = {
            "gz": lambda: gzip_bytes(data),
            "bz2": lambda: bz2.compress(data, 9),
            "xz": lambda: lzma.compress(data, format=lzma.FORMAT_XZ),
            "lzma": lambda: lzma.compress(data, format=lzma.FORMAT_ALONE),
            "zst": lambda: compress_with("zstd", data, ["-q", "-c", "-3"]),
            "lz4": lambda: compress_with("lz4", data, ["-q", "-c"]),
            "br": lambda: compress_with("brotli", data, ["-c", "-q", "5"]),
        }
        for ext, make in makers.items():
            packed = make()
            if packed is None:
                self.skipped.append(f"app.log.{ext} (no command-line tool to make it)")
                continue
            self.put(ext, f"app.log.{ext}", packed)
        # Two gzip members back to back, and a damaged gzip stream.
        half = len(data) // 2
        self.put("gz-multi", "app.log.gz", gzip_bytes(data[:half]) + gzip_bytes(data[half:]))
        bad = bytearray(gzip_bytes(data))
        bad[len(bad) // 2] ^= 0x55
        self.put("gz-bad", "app.log.gz", bytes(bad))

    def make_zip(self):
        rng = self.rng("zip")
        members = [
            ("app/one.log", text(log_lines(rng, 1500)).encode()),
            ("app/two.log", text(log_lines(rng, 1500), "\r\n").encode()),
            ("app/sub/three.log", text(log_lines(rng, 800)).encode()),
            ("readme.txt", "readme: no errors here\nsecond line\n".encode()),
            ("sjis.txt", text(log_lines(rng, 300, wide=False)).encode("shift_jis")),
            ("blob.bin", bytes(rng.randrange(256) for _ in range(4096))),
            ("empty.log", b""),
        ]
        self.put("zip", "logs.zip", zip_bytes(members))

    def make_tree(self):
        """A folder of a few hundred small files for bundles, with an ignore file and nested folders."""
        rng = self.rng("tree")
        g = "tree"
        for i in range(240):
            self.put(g, f"logs/app/app-{i:03d}.log", text(log_lines(rng, rng.randrange(3, 25))).encode())
        for i in range(30):
            self.put(g, f"logs/app/deep/er/f{i:02d}.log", text(log_lines(rng, 8), "\r\n").encode())
        for i in range(10):
            self.put(g, f"logs/db/db-{i}.log.gz", gzip_bytes(text(log_lines(rng, 40)).encode()))
        for i in range(12):
            self.put(g, f"logs/skip/s{i}.log", text(log_lines(rng, 5)).encode())
            self.put(g, f"logs/app/tmp-{i}.tmp", text(log_lines(rng, 5)).encode())
        self.put(g, "logs/.hidden/h.log", text(log_lines(rng, 5)).encode())
        self.put(g, "logs/.ignore", b"skip/\n*.tmp\n")
        self.put(g, "logs/empty.log", b"")
        self.put(g, "other/sj.log", text(log_lines(rng, 30, wide=False)).encode("shift_jis"))
        self.put(g, "my rules", b"db/\n")
        self.put(g, "a b.log", text(log_lines(rng, 20)).encode())
        self.put(g, "c,d.log", text(log_lines(rng, 20)).encode())
        # Added between runs: names after every existing one extend the bundle, one in the middle rebuilds it.
        for i in range(3):
            self.stage(g, f"logs/zz-new-{i}.log", text(log_lines(rng, 12, start=1000 * i)).encode())
        self.stage(g, "logs/zz-new-9.log.gz", gzip_bytes(text(log_lines(rng, 30)).encode()))
        self.stage(g, "logs/app/zz-app-3.log", text(log_lines(rng, 9)).encode())
        self.stage(g, "logs/app/app-100b.log", text(log_lines(rng, 9)).encode())

    def make_documents(self):
        rng = self.rng("documents")
        paragraphs = [line.replace("\t", " ") for line in log_lines(rng, 400)]
        self.put("docx", "report.docx", docx_bytes(paragraphs))
        shared = [f"name-{i} {rng.choice(['ERROR', 'INFO', 'WARN'])}" for i in range(50)]
        rows = []
        for r_ in range(1, 401):
            rows.append(
                f'<row r="{r_}"><c r="A{r_}" t="s"><v>{r_ % 50}</v></c><c r="B{r_}"><v>{r_}</v></c>'
                f'<c r="C{r_}" s="1"><v>{45000 + r_}</v></c><c r="D{r_}" s="2"><v>0.{r_ % 97:02d}</v></c>'
                f'<c r="E{r_}" s="3"><v>{r_ * 1234}.5</v></c>'
                f'<c r="F{r_}" t="inlineStr"><is><t>code={rng.choice([200, 500, 503])} item {r_}</t></is></c></row>')
        self.put("xlsx", "book.xlsx", xlsx_bytes("".join(rows), shared))
        ascii_lines = [line for line in log_lines(rng, 300, wide=False) if line.isascii()]
        pages = [ascii_lines[i:i + 50] for i in range(0, len(ascii_lines), 50)]
        self.put("pdf", "paper.pdf", pdf_bytes(pages))

    def make_json(self):
        rng = self.rng("json")
        self.put("json", "events.log", text([json_line(rng, i) for i in range(5000)]).encode())

    def make_mixed(self):
        """Several kinds bundled in one run, and files added to that bundle later."""
        rng = self.rng("mixed")
        g = "mixed"
        self.put(g, "a.log", text(log_lines(rng, 500)).encode())
        self.put(g, "b.log.gz", gzip_bytes(text(log_lines(rng, 500)).encode()))
        self.put(g, "c.log.bz2", bz2.compress(text(log_lines(rng, 300)).encode()))
        self.put(g, "d.docx", docx_bytes([line.replace("\t", " ") for line in log_lines(rng, 50)]))
        self.put(g, "e.sjis.log", text(log_lines(rng, 200, wide=False), "\r\n").encode("shift_jis"))
        self.put(g, "f.utf16.log", b"\xff\xfe" + text(log_lines(rng, 200)).encode("utf-16-le"))
        self.put(g, "pack.zip", zip_bytes([("in/x.log", text(log_lines(rng, 100)).encode()),
                                           ("in/y.log", text(log_lines(rng, 100)).encode())]))
        self.stage(g, "g.log", text(log_lines(rng, 100)).encode())
