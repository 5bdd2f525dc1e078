#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vorn::Testing {

// The kinds of document a user's folder holds, each told by its first bytes.
enum class DocumentKind { kText, kPdf, kOffice, kJpeg, kPng, kUnknown };

// The kind the first bytes of `content` show (an office document is a ZIP
// whose first entry is "[Content_Types].xml").
DocumentKind KindOf(const std::string& content);
const char* KindName(DocumentKind kind);

// A folder of `count` documents as a user keeps them: text, PDF, office
// documents (ZIP, written by the zip program), JPEG and PNG photos, of 1 to
// 48 KiB, in folders two and three deep. The same `count` gives the same
// documents, byte for byte. Made once per process and `count` in a temporary
// folder; copies it below `destination` (which must not exist). False with
// `whyNot` when this machine cannot make them (no zip program).
bool CopyDocuments(size_t count, const std::string& destination, std::string& whyNot);

// Parts of a document, for workloads that make their own: a JPEG or a PNG
// photo of about `size` bytes, text of about `size` bytes, and the parts of
// a word-processing document below `folder` ("[Content_Types].xml", _rels/,
// docProps/, word/) whose text is `text`.
std::string MakeJpeg(uint64_t seed, size_t size);
std::string MakePng(uint64_t seed, size_t size);
std::string MakeText(uint64_t seed, size_t size);
void WriteOfficeParts(const std::string& folder, const std::string& text);
// The shell command that packs the parts below `parts` into the ZIP
// `archive` (replacing what it holds of them), the content types first, as
// office programs write them.
std::string ZipOfficeCommand(const std::string& parts, const std::string& archive);

// `path` between single quotes, for a shell command.
std::string ShellQuoted(const std::string& path);

// The Shannon entropy of `bytes`, in bits per byte (0 to 8).
double Entropy(const std::string& bytes);

}  // namespace Vorn::Testing
