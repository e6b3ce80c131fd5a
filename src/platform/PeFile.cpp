/*
 * Reads executable headers and finds, reads and rewrites the version resource of PE images by
 * parsing the file bytes with pread. ReadPeLayout gathers the file size, the checksum's offset,
 * the resource directory's RVA and the section table. FindResourceIn walks the three directory
 * levels through ResourceDirectory, which keeps every read inside the declared directory. Each
 * public reader runs its parse inside ReadCompleteFileWith's callback and first resets its result,
 * since the callback may run more than once. VersionBlock parses a VS_VERSIONINFO tree held in a
 * byte vector and edits string values in place without changing any length.
 */
#include "PeFile.h"

#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "SysUtils.h"

namespace platform {

namespace {

// Reads up to n bytes at offset; returns how many were read.
size_t ReadAt(int fd, uint64_t offset, void* buf, size_t n) {
  // Retries on EINTR and stops at end of file (r == 0); on any other error it returns the partial
  // count, so callers detect failure by comparing the count with n.
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

bool ReadExact(int fd, uint64_t offset, void* buf, size_t n) { return ReadAt(fd, offset, buf, n) == n; }

// Little-endian decoding done byte by byte, so the result does not depend on the host's byte
// order.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Filled at the section table read from entry offsets 12, 8, 16 and 20 in field order.
struct Section {
  uint32_t VirtualAddress, VirtualSize, RawSize, RawPointer;
};

// The parsed headers of a PE image that the resource walk needs.
struct PeLayout {
  uint64_t FileSize = 0;
  uint64_t ChecksumOffset = 0;
  uint32_t ResourceRva = 0, ResourceSize = 0;
  std::vector<Section> Sections;

  // File offset of an RVA range that lies inside one section's raw data.
  std::optional<uint64_t> RvaToOffset(uint32_t rva, uint32_t size) const {
    for (const Section& s : Sections) {
      // The larger of the virtual and raw sizes decides which section holds the RVA, but the range
      // must still fit the raw data and the file. Example: VirtualAddress 0x1000, RawSize 0x400,
      // RawPointer 0x600; rva 0x1100 with size 0x40 gives delta 0x100, 0x140 <= 0x400, offset
      // 0x700.
      uint32_t span = std::max(s.VirtualSize, s.RawSize);
      if (rva >= s.VirtualAddress && static_cast<uint64_t>(rva) < static_cast<uint64_t>(s.VirtualAddress) + span) {
        uint64_t delta = rva - s.VirtualAddress;
        if (delta + size > s.RawSize) return std::nullopt;
        uint64_t off = static_cast<uint64_t>(s.RawPointer) + delta;
        if (off + size > FileSize) return std::nullopt;
        return off;
      }
    }
    return std::nullopt;
  }
};

std::optional<PeLayout> ReadPeLayout(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  PeLayout layout;
  layout.FileSize = static_cast<uint64_t>(st.st_size);
  // The first header is 64 bytes, and its word at offset 60 gives the file offset of the second
  // header.
  uint8_t dos[64];
  if (!ReadExact(fd, 0, dos, sizeof dos) || Le16(dos) != 0x5A4D) return std::nullopt;
  uint32_t peOffset = Le32(dos + 60);
  if (peOffset == 0 || peOffset > layout.FileSize) return std::nullopt;
  uint8_t coff[24];
  if (!ReadExact(fd, peOffset, coff, sizeof coff) || Le32(coff) != 0x00004550) return std::nullopt;
  uint16_t sectionCount = Le16(coff + 6);
  uint16_t optSize = Le16(coff + 20);
  uint64_t optOffset = static_cast<uint64_t>(peOffset) + 24;
  // At least 96 bytes, so the magic, the checksum at 64 and the smaller layout's directory count
  // at 92 lie inside; the larger layout's count at 108 is checked below.
  if (optSize < 96 || optOffset + optSize > layout.FileSize) return std::nullopt;
  std::vector<uint8_t> opt(optSize);  // at most 64 KiB: the size is a 16-bit word
  if (!ReadExact(fd, optOffset, opt.data(), optSize)) return std::nullopt;
  uint16_t magic = Le16(opt.data());
  size_t countAt, dirAt;
  if (magic == 0x10B) {
    countAt = 92;
    dirAt = 96;
  } else if (magic == 0x20B) {
    countAt = 108;
    dirAt = 112;
  } else {
    return std::nullopt;
  }
  // The checksum sits at offset 64 in both optional-header layouts.
  layout.ChecksumOffset = optOffset + 64;
  if (countAt + 4 > optSize) return std::nullopt;
  uint32_t dirCount = Le32(opt.data() + countAt);
  // More than two directories means entry index 2 (at dirAt + 16) exists and is read as the
  // resource directory; otherwise ResourceRva stays 0 and FindResourceIn finds nothing.
  if (dirCount > 2 && dirAt + 3 * 8 <= optSize) {
    layout.ResourceRva = Le32(opt.data() + dirAt + 16);
    layout.ResourceSize = Le32(opt.data() + dirAt + 20);
  }
  // The section table, 40 bytes a section, read a piece at a time: the count is the header's word,
  // and the file must hold the whole table before anything is kept of it.
  const uint64_t tableAt = optOffset + optSize;
  // sectionCount is at most 65535, so the product cannot overflow, and the table is checked
  // against the file before reserve sizes anything.
  if (tableAt + static_cast<uint64_t>(sectionCount) * 40 > layout.FileSize) return std::nullopt;
  layout.Sections.reserve(sectionCount);
  // Room for 64 entries per read; 100 sections are read as 64 and then 36.
  uint8_t piece[40 * 64];
  for (uint32_t first = 0; first < sectionCount; first += 64) {
    const uint32_t count = std::min<uint32_t>(64, sectionCount - first);
    if (!ReadExact(fd, tableAt + static_cast<uint64_t>(first) * 40, piece, static_cast<size_t>(count) * 40)) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* s = piece + static_cast<size_t>(i) * 40;
      layout.Sections.push_back({Le32(s + 12), Le32(s + 8), Le32(s + 16), Le32(s + 20)});
    }
  }
  return layout;
}

// The resource directory of a PE image, read where the walk looks: a directory's 16-byte header
// and its 8-byte entries, a data entry's 16 bytes. Nothing is read or kept beyond what the three
// levels (type, name, language) and the data entry need, whatever size the header declares.
class ResourceDirectory {
 public:
  // base_ is the directory's file offset and limit_ its bounded size; every offset passed in is
  // relative to base_.
  ResourceDirectory(int fd, uint64_t base, uint64_t limit) : fd_(fd), base_(base), limit_(limit) {}

  // Reads `n` bytes at `at` (from the directory's start) into `out`; false beyond the directory.
  bool Read(uint64_t at, uint8_t* out, size_t n) const {
    if (at + n > limit_) return false;
    return ReadExact(fd_, base_ + at, out, n);
  }

  // The entry of `wanted` (nullopt: the first entry) of the directory at `at`: {offset of its
  // target, whether the target is a directory}.
  std::optional<std::pair<uint32_t, bool>> FindEntry(uint32_t at, std::optional<uint16_t> wanted) const {
    uint8_t head[16];
    if (!Read(at, head, sizeof head)) return std::nullopt;
    // Named entries plus id entries (two 16-bit counts, up to 131070), read 128 at a time into a 1
    // KiB buffer.
    const uint32_t entries = static_cast<uint32_t>(Le16(head + 12)) + Le16(head + 14);
    uint8_t piece[8 * 128];
    for (uint32_t first = 0; first < entries; first += 128) {
      const uint32_t count = std::min<uint32_t>(128, entries - first);
      if (!Read(static_cast<uint64_t>(at) + 16 + static_cast<uint64_t>(first) * 8, piece, static_cast<size_t>(count) * 8))
        return std::nullopt;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t name = Le32(piece + i * 8);
        const uint32_t target = Le32(piece + i * 8 + 4);
        const bool byName = (name & 0x80000000u) != 0;
        // When an id is wanted, named entries never match; with nullopt the first entry of either
        // kind is returned.
        if (wanted && (byName || (name & 0xFFFF) != *wanted)) continue;
        // The target's high bit marks a subdirectory; callers mask it off with 0x7FFFFFFF before
        // using the offset.
        return std::make_pair(target, (target & 0x80000000u) != 0);
      }
    }
    return std::nullopt;
  }

 private:
  int fd_;
  uint64_t base_, limit_;
};

std::optional<PeResourceLocation> FindResourceIn(int fd, const PeLayout& layout, uint16_t type, uint16_t id) {
  // Fewer than 16 bytes cannot hold even a directory header.
  if (layout.ResourceRva == 0 || layout.ResourceSize < 16) return std::nullopt;
  auto base = layout.RvaToOffset(layout.ResourceRva, 16);
  if (!base) return std::nullopt;
  // The directory as declared, bounded by what the file holds.
  const ResourceDirectory dir(fd, *base, std::min<uint64_t>(layout.ResourceSize, layout.FileSize - *base));

  // The type and id levels must both lead to subdirectories.
  auto level1 = dir.FindEntry(0, type);
  if (!level1 || !level1->second) return std::nullopt;
  auto level2 = dir.FindEntry(level1->first & 0x7FFFFFFFu, id);
  if (!level2 || !level2->second) return std::nullopt;
  const uint32_t langDir = level2->first & 0x7FFFFFFFu;
  // FindEntry gives only the target, so the first entry's name (the language) is read here;
  // FindEntry with nullopt returns that same first entry.
  uint8_t first[24];  // the language directory's header and its first entry
  if (!dir.Read(langDir, first, sizeof first)) return std::nullopt;
  auto level3 = dir.FindEntry(langDir, std::nullopt);
  // The language level must lead to a data entry, not a further directory.
  if (!level3 || level3->second) return std::nullopt;
  const uint16_t language = static_cast<uint16_t>(Le32(first + 16) & 0xFFFF);
  uint8_t entry[16];
  if (!dir.Read(level3->first, entry, sizeof entry)) return std::nullopt;
  // The data entry stores the data's RVA at 0 and its size at 4.
  const uint32_t dataRva = Le32(entry);
  const uint32_t dataSize = Le32(entry + 4);
  // The whole resource must lie inside one section's raw data and the file.
  auto off = layout.RvaToOffset(dataRva, dataSize);
  if (!off) return std::nullopt;
  return PeResourceLocation{*off, dataSize, language};
}

// Sums 16-bit little-endian words with end-around carry, skipping the checksum field's two words,
// then adds the file length. Example: bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204, plus length 3
// = 0x0207.
uint32_t PeChecksum(const std::vector<uint8_t>& file, uint64_t checksumOffset) {
  uint64_t sum = 0;
  size_t n = file.size();
  for (size_t i = 0; i < n; i += 2) {
    if (i == checksumOffset || i == checksumOffset + 2) continue;
    uint32_t word = file[i];
    if (i + 1 < n) word |= static_cast<uint32_t>(file[i + 1]) << 8;
    sum += word;
    // Folding after every word keeps the sum below 0x20000.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + n);
}

// The bytes of a version resource that make its block: a VS_VERSIONINFO's length is a 16-bit
// word, so nothing past 64 KiB can belong to it, whatever the resource's data entry declares.
constexpr uint32_t kVersionBlockMax = 0x10000;
size_t VersionBlockBytes(const PeResourceLocation& loc) { return std::min(loc.Size, kVersionBlockMax); }

// Declared here because the public WriteVersionResource calls it before its definition.
bool RewriteVersionResource(const std::string& path, const std::vector<uint8_t>& block);

}  // namespace

namespace {

// ELF is recognised from 20 bytes (machine at 18 and 19, read in the byte order given by byte 5);
// a non-ELF file needs all 64 bytes, then 264 bytes at the offset stored at 60.
ExecutableHeader ReadExecutableHeaderOf(int fd) {
  uint8_t head[64];
  size_t got = ReadAt(fd, 0, head, sizeof head);
  if (got >= 20 && std::memcmp(head, "\x7F" "ELF", 4) == 0) {
    ExecutableHeader h;
    h.Format = ExecutableFormat::Elf;
    h.Is64Bit = head[4] == 2;
    bool bigEndian = head[5] == 2;
    h.Machine = bigEndian ? static_cast<uint16_t>((head[18] << 8) | head[19]) : Le16(head + 18);
    // The class byte must be 1 or 2; the fields set above are discarded when it throws.
    if (head[4] != 1 && head[4] != 2) throw Exception("Invalid executable");
    return h;
  }
  // A short file that is not ELF counts as a read error, not as an invalid executable.
  if (got < sizeof head) throw EInOutError("Stream read error");
  if (Le16(head) != 0x5A4D || Le32(head + 60) == 0) throw Exception("Invalid executable");
  uint32_t peOffset = Le32(head + 60);
  uint8_t nt[264];
  if (!ReadExact(fd, peOffset, nt, sizeof nt)) throw EInOutError("Stream read error");
  if (Le32(nt) != 0x00004550) throw Exception("Invalid executable");
  ExecutableHeader h;
  h.Format = ExecutableFormat::Pe;
  h.Machine = Le16(nt + 4);
  h.Is64Bit = Le16(nt + 24) == 0x20B;
  return h;
}

}  // namespace

ExecutableHeader ReadExecutableHeader(const std::string& path) {
  // The headers are never read half rewritten: a file that changed while it was read is read
  // again, and only the last reading's outcome counts.
  ExecutableHeader header;
  // The callback must return an int, so an exception is caught and kept; resetting it on each pass
  // makes only the last pass's outcome count.
  std::exception_ptr failure;
  const int err = ReadCompleteFileWith(path, [&](int fd) {
    failure = nullptr;
    try {
      header = ReadExecutableHeaderOf(fd);
    } catch (...) {
      failure = std::current_exception();
    }
    return 0;
  });
  // A failure to open wins over any parse error.
  if (err) throw EInOutError(u"Cannot open file \"" + Utf8ToWide(path) + u"\"");
  if (failure) std::rethrow_exception(failure);
  return header;
}

std::optional<PeResourceLocation> FindPeResource(const std::string& path, uint16_t type, uint16_t id) {
  try {
    std::optional<PeResourceLocation> found;
    // A rewrite in place is never seen half done.
    ReadCompleteFileWith(path, [&](int fd) {
      // Reset so that a repeated pass never returns a result from an earlier reading.
      found.reset();
      if (auto layout = ReadPeLayout(fd)) found = FindResourceIn(fd, *layout, type, id);
      return 0;
    });
    return found;
  } catch (...) {  // memory: nothing is raised
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> ReadVersionResource(const std::string& path) {
  try {
    std::optional<std::vector<uint8_t>> result;
    ReadCompleteFileWith(path, [&](int fd) {
      result.reset();
      auto layout = ReadPeLayout(fd);
      if (!layout) return 0;
      auto loc = FindResourceIn(fd, *layout, 16, 1);
      // An empty resource gives nullopt rather than an empty vector.
      if (!loc || loc->Size == 0) return 0;
      std::vector<uint8_t> block(VersionBlockBytes(*loc));
      // On a short read result stays empty.
      if (ReadExact(fd, loc->FileOffset, block.data(), block.size())) result = std::move(block);
      return 0;
    });
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

bool WriteVersionResource(const std::string& path, const std::vector<uint8_t>& block) {
  try {
    return RewriteVersionResource(path, block);
  } catch (...) {  // memory for the image: false, as for any other failure
    return false;
  }
}

namespace {

bool RewriteVersionResource(const std::string& path, const std::vector<uint8_t>& block) {
  std::vector<uint8_t> file;
  struct stat st {};
  PeResourceLocation loc;
  PeLayout layout;
  bool ok = false;
  // Taken first so the replacement keeps the original's permission bits.
  if (::stat(path.c_str(), &st) != 0) return false;
  ReadCompleteFileWith(path, [&](int fd) {
    ok = false;
    auto l = ReadPeLayout(fd);
    if (!l) return 0;
    layout = *l;
    auto found = FindResourceIn(fd, layout, 16, 1);
    // The block must match what ReadVersionResource gives: a resource of 0x12000 bytes requires a
    // block of exactly 0x10000.
    if (!found || VersionBlockBytes(*found) != block.size()) return 0;
    loc = *found;
    // The whole image is read into memory; layout and loc are copied out for use after the
    // callback.
    file.resize(static_cast<size_t>(layout.FileSize));
    ok = ReadExact(fd, 0, file.data(), file.size());
    return 0;
  });
  if (!ok) return false;
  // Fits: RvaToOffset checked FileOffset + Size <= FileSize, and the block is no larger than Size.
  std::memcpy(file.data() + loc.FileOffset, block.data(), block.size());
  // A stored checksum of zero is left as zero; only a nonzero one is recomputed.
  if (layout.ChecksumOffset + 4 <= file.size() && Le32(file.data() + layout.ChecksumOffset) != 0)
    PutLe32(file.data() + layout.ChecksumOffset, PeChecksum(file, layout.ChecksumOffset));

  // Temporary file beside the original, then rename over it; the original's permissions stay.
  const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
  return ReplaceFileContent(path, bytes, st.st_mode & 07777, true) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {
// Rounds up to a multiple of 4: 6 gives 8, 8 stays 8.
size_t Align4(size_t v) { return (v + 3) & ~static_cast<size_t>(3); }
}  // namespace

VersionBlock::VersionBlock(std::vector<uint8_t> data) : data_(std::move(data)) {
  // The whole tree is parsed at once, so a malformed block throws from the constructor.
  root_ = ParseNode(0, data_.size(), 0);
}

VersionNode VersionBlock::ParseNode(size_t offset, size_t limit, int depth) const {
  auto bad = [] { return Exception("invalid version resource"); };
  // The depth limit bounds the recursion; each node needs its 6 header bytes inside the parent's
  // limit.
  if (depth > 8 || offset + 6 > limit) throw bad();
  VersionNode node;
  node.Offset = offset;
  uint16_t length = Le16(data_.data() + offset);
  node.ValueLength = Le16(data_.data() + offset + 2);
  node.Type = Le16(data_.data() + offset + 4);
  // The length must cover the header and stay inside the parent, so no child can reach past its
  // parent.
  if (length < 6 || offset + length > limit) throw bad();
  node.End = offset + length;
  size_t p = offset + 6;
  for (;;) {
    // The key's terminating zero must lie inside the node.
    if (p + 2 > node.End) throw bad();
    char16_t c = static_cast<char16_t>(Le16(data_.data() + p));
    p += 2;
    if (c == 0) break;
    node.Key.push_back(c);
  }
  p = Align4(p);
  node.ValueOffset = std::min(p, node.End);
  // A text ValueLength counts UTF-16 characters (5 means 10 bytes); a text value running past the
  // node is cut at its end, while an overlong binary value makes the block invalid.
  size_t valueBytes = node.Type == 1 ? static_cast<size_t>(node.ValueLength) * 2 : node.ValueLength;
  if (node.ValueOffset + valueBytes > node.End) {
    if (node.Type != 1) throw bad();
    valueBytes = node.End - node.ValueOffset;
  }
  // With no value the children start right after the aligned key; otherwise after the value,
  // rounded up to 4 and capped at the node's end.
  size_t childStart = node.ValueLength == 0 ? node.ValueOffset : std::min(Align4(node.ValueOffset + valueBytes), node.End);
  size_t q = childStart;
  while (q + 6 <= node.End) {
    uint16_t childLength = Le16(data_.data() + q);
    // A zero length marks padding, which ends the child list.
    if (childLength == 0) break;
    VersionNode child = ParseNode(q, node.End, depth + 1);
    // The next sibling starts at this child's end rounded up to 4.
    q = Align4(child.End);
    node.Children.push_back(std::move(child));
  }
  // A text value owns the bytes up to its first child or the node's end, whether or not the
  // compiler counted the terminating zero in the stored length.
  if (node.Type == 1)
    node.ValueSpace = (node.Children.empty() ? node.End : node.Children.front().Offset) - node.ValueOffset;
  else
    node.ValueSpace = valueBytes;
  return node;
}

bool VersionBlock::FixedInfoOffset(size_t& offset) const {
  // The fixed part is 52 bytes and must begin with its signature word.
  if (root_.ValueLength < 52 || root_.ValueOffset + 52 > data_.size()) return false;
  if (ReadU32(root_.ValueOffset) != 0xFEEF04BDu) return false;
  offset = root_.ValueOffset;
  return true;
}

uint32_t VersionBlock::ReadU32(size_t offset) const { return Le32(data_.data() + offset); }
void VersionBlock::WriteU32(size_t offset, uint32_t value) { PutLe32(data_.data() + offset, value); }

namespace {
// The first child whose key matches ignoring case, or nullptr.
const VersionNode* Child(const VersionNode& node, std::u16string_view key) {
  for (const VersionNode& c : node.Children)
    if (SameTextW(c.Key, key)) return &c;
  return nullptr;
}
}  // namespace

std::vector<std::pair<uint16_t, uint16_t>> VersionBlock::Translations() const {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  const VersionNode* var = Child(root_, u"VarFileInfo");
  const VersionNode* tr = var ? Child(*var, u"Translation") : nullptr;
  if (!tr) return out;
  // The value's bytes, capped at the node's end, are read as 4-byte pairs: bytes 09 04 B0 04 give
  // (0x0409, 0x04B0).
  size_t bytes = std::min<size_t>(tr->ValueLength, tr->End - tr->ValueOffset);
  for (size_t i = 0; i + 4 <= bytes; i += 4)
    out.emplace_back(Le16(data_.data() + tr->ValueOffset + i), Le16(data_.data() + tr->ValueOffset + i + 2));
  return out;
}

const VersionNode* VersionBlock::FindString(uint16_t language, uint16_t codePage, std::u16string_view name) const {
  const VersionNode* sfi = Child(root_, u"StringFileInfo");
  if (!sfi) return nullptr;
  // Four hex digits each: language 0x0409 with code page 0x1200 gives "04091200".
  UnicodeString table = IntToHex(language, 4) + IntToHex(codePage, 4);
  const VersionNode* st = Child(*sfi, table);
  return st ? Child(*st, name) : nullptr;
}

UnicodeString VersionBlock::StringValue(const VersionNode& node) const {
  UnicodeString out;
  // Reads only within ValueSpace and stops at the first zero character.
  for (size_t p = node.ValueOffset; p + 2 <= node.ValueOffset + node.ValueSpace; p += 2) {
    char16_t c = static_cast<char16_t>(Le16(data_.data() + p));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

size_t VersionBlock::StringCapacity(const VersionNode& node) const { return node.ValueSpace / 2; }

bool VersionBlock::SetStringValue(const VersionNode& node, std::u16string_view text) {
  // Text plus its terminator must fit: a ValueSpace of 12 bytes holds 6 characters, so at most 5
  // of text.
  if (text.empty() && StringCapacity(node) == 0) return true;
  if (text.size() + 1 > StringCapacity(node)) return false;
  // The whole space is cleared so no old characters remain after the new terminator; only value
  // bytes change and no length field is rewritten.
  std::memset(data_.data() + node.ValueOffset, 0, node.ValueSpace);
  for (size_t i = 0; i < text.size(); ++i) {
    data_[node.ValueOffset + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    data_[node.ValueOffset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return true;
}

}  // namespace platform
