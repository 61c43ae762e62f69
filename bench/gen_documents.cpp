// Writes the inputs of the document benchmarks:
//   gen_documents xlsx OUT ROWS COLS   a workbook of ROWS rows x COLS cells
//   gen_documents pbf OUT NODES        an OSM PBF of NODES dense nodes (and
//                                      a way per 100 nodes), zlib blocks
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "documents/osm/pbf_test_support.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "gen_documents: %s\n", message.c_str());
  return 2;
}

// Spreadsheet letters have no zero digit, hence the shift by one before each division: 0 gives A,
// 25 gives Z, and 26 becomes 27, which yields A, then A again, so AA.
std::string ColumnName(int c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

int Workbook(const std::string& out, long rows, int cols) {
  const char* ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string sheet_path = out + ".sheet.xml";
  {
    // The sheet goes to a file beside the output, row by row, so its size does not count against
    // memory. The enclosing block closes the stream, and so flushes it, before libzip reads the
    // file.
    std::ofstream sheet(sheet_path, std::ios::binary | std::ios::trunc);
    sheet << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" << ns
          << "\"><sheetData>";
    std::string row;
    for (long r = 1; r <= rows; ++r) {
      row.clear();
      row += "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < cols; ++c) {
        std::string ref = ColumnName(c) + std::to_string(r);
        // Ten kinds of cell repeat across the columns: shared strings, plain and styled numbers, a
        // boolean, an inline string and a formula with a cached text. A sheet needs at least ten
        // columns to hold them all.
        switch (c % 10) {
          // The value is an index into the shared strings, so the modulus must match the 1000
          // entries written below; column 8 follows the same rule.
          case 0: row += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(r % 1000) + "</v></c>"; break;
          case 1: row += "<c r=\"" + ref + "\"><v>" + std::to_string(r) + "</v></c>"; break;
          case 2: row += "<c r=\"" + ref + "\"><v>" + std::to_string(r) + ".25</v></c>"; break;
          // A date is stored as a day number with a date style; the remainder keeps it between
          // 40000 and 48999.
          case 3: row += "<c r=\"" + ref + "\" s=\"1\"><v>" + std::to_string(40000 + r % 9000) + "</v></c>"; break;
          case 4: row += "<c r=\"" + ref + "\" s=\"2\"><v>0." + std::to_string(r % 997) + "</v></c>"; break;
          case 5: row += "<c r=\"" + ref + "\" s=\"3\"><v>" + std::to_string(r * 7) + ".5</v></c>"; break;
          case 6: row += "<c r=\"" + ref + "\" t=\"b\"><v>" + std::to_string(r & 1) + "</v></c>"; break;
          case 7:
            row += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>item " + std::to_string(r) + "</t></is></c>";
            break;
          case 8: row += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string((r * 7) % 1000) + "</v></c>"; break;
          default:
            row += "<c r=\"" + ref + "\" t=\"str\"><f>A" + std::to_string(r) + "&amp;B" + std::to_string(r) +
                   "</f><v>x" + std::to_string(r) + "</v></c>";
            break;
        }
      }
      row += "</row>";
      sheet << row;
    }
    sheet << "</sheetData></worksheet>";
  }
  std::string shared = std::string("<sst xmlns=\"") + ns + "\">";
  for (int i = 0; i < 1000; ++i) shared += "<si><t>name-" + std::to_string(i) + "</t></si>";
  shared += "</sst>";
  // The s attribute of a cell counts into cellXfs from 0: s="1" is the date format 14, s="2" the
  // percentage format 10, and s="3" the custom format 164 declared here. Reordering the entries
  // changes how columns 3 to 5 read.
  std::string styles = std::string("<styleSheet xmlns=\"") + ns +
                       "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"#,##0.00\"/></numFmts>"
                       "<cellXfs count=\"4\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"10\"/>"
                       "<xf numFmtId=\"164\"/></cellXfs></styleSheet>";
  std::string workbook = std::string("<workbook xmlns=\"") + ns +
                         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                         "<sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  std::remove(out.c_str());
  int error = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return Fail("cannot create " + out);
  // With a last argument of 0 libzip neither copies nor frees the buffer. The strings passed in
  // must therefore live, unchanged, until zip_close has written them.
  auto add = [&](const char* name, const std::string& text) {
    zip_source_t* s = zip_source_buffer(z, text.data(), text.size(), 0);
    return s != nullptr && zip_file_add(z, name, s, ZIP_FL_OVERWRITE) >= 0;
  };
  // This source too is read only in zip_close, so the sheet file may be removed only after that
  // call.
  zip_source_t* sheet = zip_source_file(z, sheet_path.c_str(), 0, -1);
  bool ok = add("xl/workbook.xml", workbook) && add("xl/_rels/workbook.xml.rels", rels) &&
            add("xl/sharedStrings.xml", shared) && add("xl/styles.xml", styles) && sheet != nullptr &&
            zip_file_add(z, "xl/worksheets/sheet1.xml", sheet, ZIP_FL_OVERWRITE) >= 0;
  if (!ok || zip_close(z) != 0) return Fail("cannot write " + out);
  std::remove(sheet_path.c_str());
  return 0;
}

int Map(const std::string& out, long nodes) {
  using tarnik::qor::pbf::testing::BlobOf;
  using tarnik::qor::pbf::testing::Framed;
  using tarnik::qor::pbf::testing::HeaderBlock;
  using tarnik::qor::pbf::testing::Pb;
  using tarnik::qor::pbf::testing::PrimitiveBlock;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << Framed("OSMHeader", BlobOf(HeaderBlock()));
  const long per_block = 8000;
  // Tags and user names refer to these by index, so the order matters: 1 and 2 make amenity=cafe,
  // 5 and 6 highway=residential, and 7 is the user. Index 0 stays empty because a 0 ends a node's
  // tags.
  std::vector<std::string> strings = {"", "amenity", "cafe", "name", "Café & Bar \"No. 1\"", "highway", "residential",
                                      "alice"};
  // Irregular deltas, as real extracts have, so blocks compress realistically.
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (long first = 0; first < nodes; first += per_block) {
    // The last block takes what is left: 20000 nodes make blocks of 8000, 8000 and 4000.
    long n = std::min(per_block, nodes - first);
    std::vector<int64_t> ids, lats, lons, stamps, changesets, uids, users;
    std::vector<uint64_t> versions, kv;
    for (long i = 0; i < n; ++i) {
      // Dense nodes store differences, and these start anew in each block. So the first entry is
      // the full value and later ones are steps, here 1 to 3 for ids and -10000 to 10000 for
      // coordinates.
      ids.push_back(i == 0 ? first + 1 : 1 + static_cast<int64_t>(next() % 3));
      lats.push_back(i == 0 ? 515000000 : static_cast<int64_t>(next() % 20001) - 10000);
      lons.push_back(i == 0 ? -1200000 : static_cast<int64_t>(next() % 20001) - 10000);
      versions.push_back(1 + next() % 9);
      stamps.push_back(i == 0 ? 1700000000 : static_cast<int64_t>(next() % 200001) - 100000);
      changesets.push_back(i == 0 ? 1000 : static_cast<int64_t>(next() % 2001) - 1000);
      // Zero steps repeat the first value, so every node has user id 42 and name index 7.
      uids.push_back(i == 0 ? 42 : 0);
      users.push_back(i == 0 ? 7 : 0);
      // Every tenth node gets two tags as key and value indexes. The 0 after it is pushed for
      // untagged nodes too, since the reader finds where each node's tags end by these zeros.
      if (i % 10 == 0) kv.insert(kv.end(), {1, 2, 3, 4});
      kv.push_back(0);
    }
    Pb info;
    // Versions are stored as plain values, while the other four lists are differences.
    info.Packed(1, versions).PackedS(2, stamps).PackedS(3, changesets).PackedS(4, uids).PackedS(5, users);
    Pb dense;
    dense.PackedS(1, ids).Msg(5, info).PackedS(8, lats).PackedS(9, lons).Packed(10, kv);
    Pb group;
    group.Msg(2, dense);
    Pb ways;
    for (long w = 0; w < n / 100; ++w) {
      Pb way;
      // Way ids run on across blocks: the block starting at 8000 begins with 8000 / 100 + 1 = 81,
      // after 80 ways in the first.
      way.U(1, static_cast<uint64_t>(first / 100 + w + 1)).Packed(2, {5}).Packed(3, {6});
      std::vector<int64_t> refs;
      // References are differences as well: the way with w = 2 in the first block refers to 201,
      // 204, 207, 210 and 213.
      for (int k = 0; k < 5; ++k) refs.push_back(k == 0 ? first + w * 100 + 1 : 3);
      way.PackedS(8, refs);
      ways.Msg(3, way);
    }
    // Nodes and ways go into separate groups because the format allows one kind of element in a
    // group.
    file << Framed("OSMData", BlobOf(PrimitiveBlock(strings, {group, ways})));
  }
  return file ? 0 : Fail("cannot write " + out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "xlsx") return Workbook(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
  if (argc >= 4 && std::string(argv[1]) == "pbf") return Map(argv[2], std::atol(argv[3]));
  return Fail("usage: gen_documents xlsx OUT ROWS COLS | pbf OUT NODES");
}
