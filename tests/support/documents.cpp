#include "tests/support/documents.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace Vorn::Testing {

namespace {

namespace fs = std::filesystem;

const char* const kWords[] =
    {"the",      "report",   "quarter",  "budget",   "meeting", "project", "customer", "invoice",
     "we",       "will",     "have",     "to",       "review",  "and",     "agree",    "on",
     "a",        "new",      "plan",     "for",      "next",    "year",    "with",     "our",
     "team",     "please",   "find",     "attached", "figures", "sales",   "were",     "higher",
     "than",     "expected", "in",       "March",    "but",     "costs",   "rose",     "as",
     "well",     "thank",    "you",      "kind",     "regards", "office",  "schedule", "delivery",
     "contract", "signed",   "by",       "both",     "parties", "summary", "minutes",  "action",
     "items",    "owner",    "due",      "date",     "holiday", "photos",  "family",   "school",
     "garden",   "kitchen",  "repair",   "estimate", "total",   "tax",     "return",   "pension",
     "account",  "balance",  "transfer", "payment",  "received"};

std::string RandomBytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      entries[n] = c;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
  return BigEndian32(static_cast<uint32_t>(data.size())) + type + data +
         BigEndian32(Crc32(type + data));
}

// A PDF of text lines, and for some an embedded photo, with a true table of
// its objects' offsets.
std::string MakePdf(uint64_t seed, size_t size) {
  std::mt19937_64 random(seed);
  const bool withImage = random() % 2 == 0;
  const size_t textSize = withImage ? size / 3 : size;
  std::string content = "BT /F1 11 Tf 72 760 Td 14 TL\n";
  const std::string text = MakeText(seed, textSize);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.size(), start + 80);
    std::string line = text.substr(start, end - start);
    for (char& c : line) {
      if (c == '(' || c == ')' || c == '\\' || c == '\n') {
        c = ' ';
      }
    }
    content += "(" + line + ") '\n";
    start = end;
  }
  content += "ET\n";
  if (withImage) {
    content += "q 200 0 0 150 72 72 cm /Im1 Do Q\n";
  }
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                  "/Resources << /Font << /F1 5 0 R >>") +
          (withImage ? " /XObject << /Im1 6 0 R >>" : "") + " >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  if (withImage) {
    const std::string photo = MakeJpeg(seed + 1, size - textSize);
    objects.push_back(
        "<< /Type /XObject /Subtype /Image /Width 640 /Height 480 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /DCTDecode /Length " +
        std::to_string(photo.size()) + " >>\nstream\n" + photo + "\nendstream");
  }
  std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t table = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
  return pdf;
}

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The parts of an office document of one of three kinds, below `folder`.
void WriteOfficeKind(const std::string& folder, const std::string& kind, const std::string& text) {
  const struct {
    const char* extension;
    const char* mainPart;
    const char* contentType;
    // The main part's frame, and that of one paragraph of the text.
    const char* open;
    const char* close;
    const char* paragraphOpen;
    const char* paragraphClose;
  } kinds[] = {
      {"docx", "word/document.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:body>",
       "</w:body></w:document>", "<w:p><w:r><w:t>", "</w:t></w:r></w:p>"},
      {"xlsx", "xl/workbook.xml",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
       "<sheetData>",
       "</sheetData></workbook>", "<row><c t=\"inlineStr\"><is><t>", "</t></is></c></row>"},
      {"pptx", "ppt/presentation.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
       "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
       "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">",
       "</p:presentation>", "<p:sp><p:txBody><a:p><a:r><a:t>",
       "</a:t></a:r></a:p></p:txBody></p:sp>"},
  };
  const auto& chosen = *std::find_if(std::begin(kinds), std::end(kinds),
                                     [&](const auto& k) { return kind == k.extension; });
  const std::string main = chosen.mainPart;
  for (const char* sub : {"_rels", "docProps"}) {
    fs::create_directories(folder + "/" + sub);
  }
  fs::create_directories(fs::path(folder + "/" + main).parent_path());
  WriteFile(folder + "/[Content_Types].xml",
            std::string(kXmlHead) +
                "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" "
                "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/" +
                main + "\" ContentType=\"" + chosen.contentType +
                "\"/>"
                "<Override PartName=\"/docProps/core.xml\" "
                "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
                "</Types>");
  WriteFile(folder + "/_rels/.rels",
            std::string(kXmlHead) +
                "<Relationships "
                "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "officeDocument\" Target=\"" +
                main +
                "\"/><Relationship Id=\"rId2\" "
                "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                "core-properties\" Target=\"docProps/core.xml\"/></Relationships>");
  WriteFile(folder + "/docProps/core.xml",
            std::string(kXmlHead) +
                "<cp:coreProperties "
                "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                "<dc:creator>Office User</dc:creator><dc:title>" +
                XmlEscaped(text.substr(0, 40)) + "</dc:title></cp:coreProperties>");
  std::string body = chosen.open;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.size(), start + 300);
    body +=
        chosen.paragraphOpen + XmlEscaped(text.substr(start, end - start)) + chosen.paragraphClose;
    start = end;
  }
  WriteFile(folder + "/" + main, kXmlHead + body + chosen.close);
}

bool ProgramOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path == nullptr ? "/usr/bin:/bin" : path;
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = std::min(rest.find(':', start), rest.size());
    if (access((rest.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The documents of one count, made once.
struct Documents {
  TempDir folder;
  std::string root;
  std::string whyNot;
};

bool MakeDocuments(size_t count, const std::string& root, std::string& whyNot) {
  if (!ProgramOnPath("zip")) {
    whyNot = "no zip program to write office documents (Debian package zip)";
    return false;
  }
  static const char* const kTops[] = {"Finance", "Letters", "Projects", "Reports", "Home"};
  static const char* const kEvents[] = {"Holiday", "Birthday", "Garden", "School", "Wedding"};
  static const char* const kTextKinds[] = {"txt", "md", "csv"};
  static const char* const kOfficeKinds[] = {"docx", "xlsx", "pptx"};
  const std::string stage = root + ".parts";
  std::string zips = "set -e\n";
  std::mt19937_64 random(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t seed = random();
    // 1 to 48 KiB, most of them small, as a folder of documents has them.
    const size_t size =
        1024 + static_cast<size_t>(std::pow(static_cast<double>(seed % 1000) / 1000.0, 2.5) * 47.0 *
                                   1024.0);
    const std::string year = std::to_string(2019 + seed / 7 % 6);
    const size_t pick = i % 20;  // 6 text, 4 PDF, 5 office, 3 JPEG, 2 PNG
    std::string folder;
    std::string name;
    if (pick >= 15) {
      folder = "Photos/" + year + "/" + kEvents[seed / 53 % std::size(kEvents)];
      name = "IMG_" + std::to_string(1000 + i) + (pick < 18 ? ".jpg" : ".png");
    } else {
      folder = std::string(kTops[seed / 11 % std::size(kTops)]) + "/" + year;
      if (seed / 13 % 3 == 0) {
        folder += "/" + std::string(kEvents[seed / 17 % std::size(kEvents)]);
      }
      name = "document-" + std::to_string(i);
    }
    const std::string path = root + "/" + folder + "/";
    fs::create_directories(path);
    if (pick < 6) {
      const std::string extension = kTextKinds[pick % 3];
      WriteFile(path + name + "." + extension, MakeText(seed, size));
    } else if (pick < 10) {
      WriteFile(path + name + ".pdf", MakePdf(seed, size));
    } else if (pick < 15) {
      const std::string kind = kOfficeKinds[pick % 3];
      const std::string parts = stage + "/" + std::to_string(i);
      // Text compresses about three to one in the archive.
      WriteOfficeKind(parts, kind, MakeText(seed, 3 * size));
      zips += ZipOfficeCommand(parts, path + name + "." + kind) + "\n";
    } else if (pick < 18) {
      WriteFile(path + name, MakeJpeg(seed, size));
    } else {
      WriteFile(path + name, MakePng(seed, size));
    }
  }
  const std::string script = root + ".zip.sh";
  WriteFile(script, zips);
  const int status = std::system(("sh " + ShellQuoted(script) + " >&2").c_str());
  std::error_code ignored;
  fs::remove_all(stage, ignored);
  fs::remove(script, ignored);
  if (status != 0) {
    whyNot = "zip failed to write the office documents";
    return false;
  }
  return true;
}

}  // namespace

DocumentKind KindOf(const std::string& content) {
  if (content.starts_with("%PDF-")) {
    return DocumentKind::kPdf;
  }
  if (content.starts_with("PK\x03\x04") && content.size() >= 30 &&
      content.compare(30, 19, "[Content_Types].xml") == 0) {
    return DocumentKind::kOffice;
  }
  if (content.starts_with("\xFF\xD8\xFF")) {
    return DocumentKind::kJpeg;
  }
  if (content.starts_with("\x89PNG\r\n\x1A\n")) {
    return DocumentKind::kPng;
  }
  const size_t sample = std::min<size_t>(content.size(), 4096);
  if (sample == 0) {
    return DocumentKind::kUnknown;
  }
  for (size_t i = 0; i < sample; ++i) {
    const unsigned char c = static_cast<unsigned char>(content[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
      return DocumentKind::kUnknown;
    }
    if (c >= 0x7F) {
      return DocumentKind::kUnknown;
    }
  }
  return DocumentKind::kText;
}

const char* KindName(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::kText:
      return "text";
    case DocumentKind::kPdf:
      return "PDF";
    case DocumentKind::kOffice:
      return "office";
    case DocumentKind::kJpeg:
      return "JPEG";
    case DocumentKind::kPng:
      return "PNG";
    case DocumentKind::kUnknown:
      break;
  }
  return "unknown";
}

bool CopyDocuments(size_t count, const std::string& destination, std::string& whyNot) {
  static std::mutex made;
  static std::map<size_t, std::unique_ptr<Documents>> byCount;
  Documents* documents = nullptr;
  {
    const std::lock_guard<std::mutex> lock(made);
    std::unique_ptr<Documents>& slot = byCount[count];
    if (slot == nullptr) {
      slot = std::make_unique<Documents>();
      slot->root = slot->folder / "documents";
      if (!MakeDocuments(count, slot->root, slot->whyNot)) {
        slot->root.clear();
      }
    }
    documents = slot.get();
  }
  if (documents->root.empty()) {
    whyNot = documents->whyNot;
    return false;
  }
  std::error_code error;
  fs::copy(documents->root, destination, fs::copy_options::recursive, error);
  if (error) {
    whyNot = "cannot copy the documents to " + destination + ": " + error.message();
    return false;
  }
  return true;
}

std::string MakeJpeg(uint64_t seed, size_t size) {
  std::mt19937_64 random(seed);
  std::string jpeg = "\xFF\xD8";
  // JFIF application segment, a quantisation table, a baseline frame of
  // 640 x 480 in three components, and the start of the scan.
  jpeg += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  jpeg += std::string("\xFF\xDB\x00\x43\x00", 5);
  for (int i = 0; i < 64; ++i) {
    jpeg += static_cast<char>(1 + (i * 3) % 60);
  }
  jpeg +=
      std::string("\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
                  19);
  jpeg += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  // Entropy-coded data: no marker in it, a 0xFF byte is followed by zero.
  const size_t body = size > jpeg.size() + 2 ? size - jpeg.size() - 2 : 16;
  for (size_t i = 0; i < body; ++i) {
    const char byte = static_cast<char>(random() & 0xFF);
    jpeg += byte;
    if (byte == '\xFF') {
      jpeg += '\0';
      ++i;
    }
  }
  jpeg += "\xFF\xD9";
  return jpeg;
}

std::string MakePng(uint64_t seed, size_t size) {
  std::mt19937_64 random(seed);
  std::string png = "\x89PNG\r\n\x1A\n";
  png += PngChunk("IHDR",
                  BigEndian32(800) + BigEndian32(600) + std::string("\x08\x02\x00\x00\x00", 5));
  // The image data is a deflate stream; its compressed bytes are as good as
  // random.
  const size_t data = size > 64 ? size - 57 : 16;
  png += PngChunk("IDAT", std::string("\x78\x9C", 2) + RandomBytes(random, data));
  png += PngChunk("IEND", "");
  return png;
}

std::string MakeText(uint64_t seed, size_t size) {
  std::mt19937_64 random(seed);
  std::string text;
  bool sentenceStart = true;
  while (text.size() < size) {
    std::string word = kWords[random() % std::size(kWords)];
    if (sentenceStart) {
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    text += word;
    const uint64_t roll = random() % 100;
    sentenceStart = roll < 10;
    text += roll < 2 ? ".\n\n" : roll < 10 ? ". " : roll < 14 ? ", " : " ";
  }
  text.resize(size);
  text += "\n";
  return text;
}

std::string ZipOfficeCommand(const std::string& parts, const std::string& archive) {
  // -nw: the brackets of the name are no wildcard.
  return "cd " + ShellQuoted(parts) + " && zip -q -X -D -nw " + ShellQuoted(archive) +
         " '[Content_Types].xml' && zip -q -X -D -r " + ShellQuoted(archive) + " */";
}

void WriteOfficeParts(const std::string& folder, const std::string& text) {
  WriteOfficeKind(folder, "docx", text);
}

std::string ShellQuoted(const std::string& path) {
  std::string quoted = "'";
  for (const char c : path) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

double Entropy(const std::string& bytes) {
  if (bytes.empty()) {
    return 0;
  }
  std::array<size_t, 256> counts{};
  for (const char byte : bytes) {
    ++counts[static_cast<unsigned char>(byte)];
  }
  double bits = 0;
  for (const size_t n : counts) {
    if (n != 0) {
      const double p = static_cast<double>(n) / static_cast<double>(bytes.size());
      bits -= p * std::log2(p);
    }
  }
  return bits;
}

}  // namespace Vorn::Testing
