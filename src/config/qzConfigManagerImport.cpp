// TqzConfigManager: import of export and package files (or of every ".xml" item of a zip
// archive) into the store, and the header and node list of such a file for display.
//
// Every file is read twice as a stream: first the whole document is checked and its header
// (root element, hash, required release), for every file before anything is written; then its
// nodes and values are written as the reading meets them, so no more than one value is held. A
// zip archive's item names and sizes are checked before any item is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <unordered_map>

#include "CaseMap.h"
#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "SysUtils.h"
#include "XmlStreamReader.h"
#include "Zip.h"
#include "qzBase64.h"
#include "qzConfigManager.h"
#include "qzConversion.h"
#include "qzFiles.h"
#include "qzKesta.h"
#include "qzStringsServices.h"
#include "qzToolsEvo2.h"
#include "qzVersionTools.h"
#include "qzXMLTools.h"
#include "qzXmlEncodingCheck.h"

namespace {

constexpr char16_t kCustomerHelpKey[] = u"/kesta/Classes/Help/Context/Customer";

// UTF-8 read leniently: a byte that does not begin a complete, valid sequence stands for the
// character of the same code, a sequence cut short by the end ends the text with the character of
// its first byte, and a sequence for a character above U+FFFF gives U+0000.
UnicodeString LenientUtf8(std::string_view bytes) {
  UnicodeString out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    uint32_t code = 0;
    uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    }
    if (length == 0) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    if (i + length > bytes.size()) {
      out += static_cast<char16_t>(lead);
      break;
    }
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (c & 0x3F);
    }
    if (!valid || code < minimum || code > 0x10FFFF) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    out += code > 0xFFFF ? u'\0' : static_cast<char16_t>(code);
    i += length;
  }
  return out;
}

// The format-1.2 text rule backwards: the text as 8-bit (ANSI code page), decoded as UTF-8.
UnicodeString DecodeV12(const UnicodeString& text) { return LenientUtf8(platform::WideToAnsi(text)); }

// LF turned into CR LF when the text holds no CR LF pair.
UnicodeString CrLf(UnicodeString text) {
  if (text.find(u"\r\n") != UnicodeString::npos || text.find(u'\n') == UnicodeString::npos) return text;
  UnicodeString out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'\n') out += u'\r';
    out += c;
  }
  return out;
}

// "yyyy-mm-dd hh:nn:ss" (or the date alone); 0 when the text is not of that form.
TDateTime ReadPackageDate(const UnicodeString& text) {
  const std::string t = platform::ToAscii(platform::Trim(text));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  const int n = std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if (n != 3 && n != 6) return 0;
  TDateTime date = 0;
  if (!platform::TryEncodeDate(y, mo, d, date)) return 0;
  if (n == 6) {
    if (h > 23 || mi > 59 || s > 59) return 0;
    date += platform::EncodeTime(h, mi, s, 0);
  }
  return date;
}

bool IsTrueText(const std::optional<UnicodeString>& text) {
  return text && TqzConversion::StrToBool(*text);
}

UnicodeString ElementName(const platform::XmlNode& node) { return UpperCaseStr(platform::Trim(node.Name())); }

// The path of a "Node" element below the path of its parent (prepared form): a node without a
// name stands for its parent's path itself.
UnicodeString ChildPath(const UnicodeString& parent, const platform::XmlNode& node) {
  const UnicodeString name = node.Attribute(u"Name").value_or(u"");
  return name.empty() ? parent : parent + name + u"/";
}

// A file's bytes to `sink` in pieces of 64 KiB; "streaming file ... failed!" when it cannot be read.
void ReadFileInPieces(const UnicodeString& fileName, const std::function<void(std::string_view)>& sink) {
  UnicodeString native = fileName;
  std::replace(native.begin(), native.end(), u'\\', u'/');
  const auto failed = [&] { return Exception(u"streaming file " + fileName + u" failed!"); };
  platform::UniqueFd fd(::open(platform::WideToUtf8(native).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw failed();
  std::string piece(std::size_t{64} << 10, '\0');
  for (;;) {
    const ssize_t r = ::read(fd.get(), piece.data(), piece.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw failed();
    }
    if (r == 0) break;
    sink(std::string_view(piece.data(), static_cast<std::size_t>(r)));
  }
}

// Feeds what `read` gives to a streaming reader over `handler`, each piece checked against the
// document's encoding first: bytes that are not UTF-8 in a UTF-8 document (or a lone surrogate in
// a UTF-16 one) refuse the document with their place, where the reader would put U+FFFD for them.
// Both readings of an import go through here, the first before anything is written.
void StreamDocument(const std::function<void(const std::function<void(std::string_view)>&)>& read,
                    platform::XmlStreamReader::Handler& handler) {
  platform::XmlStreamReader reader(handler, TqzConfigManager::kMaxPackageElementDepth);
  TqzXmlEncodingCheck check;
  const TqzXmlEncodingCheck::Sink feed = [&](std::string_view piece) { reader.Feed(piece); };
  read([&](std::string_view piece) { check.Feed(piece, feed); });
  check.Finish(feed);
  reader.Finish();
}

// The first reading of a file: its root element with its first "Info" child, kept as a small
// document for the header, whether any node holds a value, and, when asked, the node list.
//   <root ...> <Info/> <Content RootNode=".."> <Property/> <Node Name=".."> ... </Node> </Content> </root>
class TqzPackageScan : public platform::XmlStreamReader::Handler {
 public:
  using Action = platform::XmlStreamReader::Action;
  TqzPackageScan(std::function<UnicodeString(const UnicodeString&)> prepareKey, std::vector<TqzPackageNode>* nodes,
                 bool properties)
      : prepareKey_(std::move(prepareKey)), nodes_(nodes), properties_(properties) {}

  pugi::xml_document Header;
  bool HasValues = false;

  Action Start(const platform::XmlNode& element, int level) override {
    if (level == 1) {
      Header.append_copy(element.Raw());
      return Action::Enter;
    }
    if (level == 2) {
      if (!infoSeen_ && element.NameIs(u"Info")) {
        infoSeen_ = true;
        return Action::Capture;
      }
      if (!element.NameIs(u"Content")) return Action::Skip;
      Begin(prepareKey_(element.Attribute(u"RootNode").value_or(u"")), element, level);
      return Action::Enter;
    }
    const UnicodeString kind = ElementName(element);
    if (kind == u"NODE") {
      if (nodes_) (*nodes_)[open_.back()].HasSubNodes = true;
      const UnicodeString& parent = nodes_ ? (*nodes_)[open_.back()].NodeName : UnicodeString();
      Begin(ChildPath(parent, element), element, level);
      return Action::Enter;
    }
    if (kind == u"PROPERTY") {
      HasValues = true;
      if (nodes_ && properties_) {
        (*nodes_)[open_.back()].Properties.push_back(DecodeV12(element.Attribute(u"Name").value_or(u"")));
      }
      return Action::Capture;  // read whole, so that its content is checked
    }
    return kind == u"INFO" ? Action::Capture : Action::Skip;
  }
  void Element(const platform::XmlNode& element, int level) override {
    if (level == 2) Header.document_element().append_copy(element.Raw());
  }
  void End(int level) override {
    if (level >= 2) open_.pop_back();
  }

 private:
  // A Content (level 2) or Node element opened.
  void Begin(const UnicodeString& path, const platform::XmlNode& element, int level) {
    // Content is the tree's root (level 2): its deepest node's element is one above the Property.
    if (level >= TqzConfigManager::kMaxPackageElementDepth) {
      throw Exception(u"the package nests nodes more than 256 levels deep");
    }
    if (!nodes_) {
      open_.push_back(0);
      return;
    }
    TqzPackageNode node;
    node.NodeName = path;
    node.RootNode = level == 2;
    const std::optional<UnicodeString> complete = element.Attribute(u"Complete");
    node.Complete = !complete || IsTrueText(complete);
    open_.push_back(nodes_->size());
    nodes_->push_back(std::move(node));
  }

  std::function<UnicodeString(const UnicodeString&)> prepareKey_;
  std::vector<TqzPackageNode>* nodes_;
  bool properties_;
  bool infoSeen_ = false;
  std::vector<std::size_t> open_;  // the open Content and Node elements' entries
};

// One file of an import: a plain file, or an item of the zip archive.
struct TqzImportSource {
  UnicodeString Name;
  int64_t ZipIndex = -1;
  Tn7PackageInformation Info;
  std::vector<platform::XmlAttribute> RootAttributes;  // as the first reading saw them
};

}  // namespace

// =============================================================================================
// Package information

bool TqzConfigManager::ReadPackageInformation(platform::XmlDocument& XMLDoc, Tn7PackageInformation& Info) {
  return ReadPackageInformation(XMLDoc.DocumentElement(), Info);
}

bool TqzConfigManager::ReadPackageInformation(const platform::XmlNode& root, Tn7PackageInformation& Info) {
  if (!root || !root.NameIs(u"n7Document")) {
    Message = u"Unknown XML filetype!";
    RaiseException(Message);
    return false;
  }
  Info.NodeList.clear();
  auto attribute = [&](const char16_t* name) { return TqzIXMLDocumentTools::GetAttribute(root, name, u""); };
  const UnicodeString name = attribute(u"PackageName");
  const UnicodeString version = attribute(u"PackageVersion");
  const UnicodeString id = attribute(u"PackageId");
  const UnicodeString date = attribute(u"PackageDate");
  Info.FormatVersion = GetExportFormatVersion(attribute(u"FormatVersion"));
  Info.IsPackage = UpperCaseStr(attribute(u"Type")) == u"PACKAGE";
  Info.Name = name;
  Info.Id = TIdType(platform::WideToAnsi(id));
  Info.Hash = TIdType(platform::WideToAnsi(attribute(u"Hash")));
  Info.Date = ReadPackageDate(date);
  Info.Description.clear();
  Info.DescriptionType = qzPDT_MarkDown;
  if (const platform::XmlNode info = root.ChildElement(u"Info")) {
    Info.Description = info.Text();
    Info.DescriptionType = GetPackageDescriptionType(TqzIXMLDocumentTools::GetAttribute(info, u"Contains", u"MarkDown"));
  }
  Info.Version = TqzVersionTools::GetVersionFromStr(version);
  Info.ReleaseRequired = TqzVersionTools::GetVersionFromStr(attribute(u"ReleaseRequired"));
  // The hash covers the header texts exactly as the file holds them.
  if (Info.IsPackage && !platform::Trim(platform::AnsiToWide(Info.Hash.str())).empty()) {
    const AnsiString expected = GetPackageHash(name, version, platform::AnsiToWide(Info.Id.str()), date);
    if (expected != Info.Hash.str()) {
      Message = u"Package hash mismatch (" + platform::AnsiToWide(Info.Hash.str()) + u")!";
      RaiseException(Message);
      return false;
    }
  }
  Info.Description = CrLf(Info.Description);
  return true;
}

bool TqzConfigManager::ScanPackage(const std::function<void(const std::function<void(std::string_view)>&)>& Read,
                                   Tn7PackageInformation& Info, std::vector<TqzPackageNode>* Nodes, bool Properties,
                                   bool& HasValues, std::vector<platform::XmlAttribute>* RootAttributes) {
  std::vector<TqzPackageNode> nodes;
  TqzPackageScan scan([](const UnicodeString& key) { return PrepareKey(key); }, Nodes ? &nodes : nullptr,
                      Properties);
  StreamDocument(Read, scan);
  HasValues = scan.HasValues;
  if (RootAttributes) *RootAttributes = platform::XmlNode(scan.Header.document_element()).Attributes();
  const bool known = ReadPackageInformation(platform::XmlNode(scan.Header.document_element()), Info);
  if (Nodes) *Nodes = std::move(nodes);
  return known;
}

Tn7PackageInformation TqzConfigManager::GetPackageInformation(platform::XmlDocument& XMLDoc) {
  Tn7PackageInformation info;
  ReadPackageInformation(XMLDoc, info);
  return info;
}

Tn7PackageInformation TqzConfigManager::GetPackageInformation(const UnicodeString& FileName) {
  Tn7PackageInformation info;
  try {
    if (!TqzFiles::FileExists(FileName)) return info;
    bool values = false;
    ScanPackage([&](const auto& sink) { ReadFileInPieces(FileName, sink); }, info, nullptr, false, values);
    info.FileName = FileName;
  } catch (const Exception& e) {
    Message = e.Message;
    RaiseException(Message);
  }
  return info;
}

Tn7PackageInformation TqzConfigManager::GetPackageDetails(const UnicodeString& FileName, bool IncludeProperties) {
  Tn7PackageInformation info;
  try {
    if (!TqzFiles::FileExists(FileName)) return info;
    bool values = false;
    std::vector<TqzPackageNode> nodes;
    ScanPackage([&](const auto& sink) { ReadFileInPieces(FileName, sink); }, info, &nodes, IncludeProperties, values);
    info.FileName = FileName;
    info.NodeList = std::move(nodes);
    Message.clear();
  } catch (const Exception& e) {
    Message = e.Message;
    RaiseException(Message);
  }
  return info;
}

bool TqzConfigManager::GetPackageDetails(const UnicodeString& FileName, bool& IsPackage, UnicodeString& InfoText,
                                         UnicodeString& InfoTextType, UnicodeString& PackageName,
                                         UnicodeString& PackageVersion, UnicodeString& PackageId,
                                         std::vector<TqzPackageNode>& NodeList) {
  const Tn7PackageInformation info = GetPackageDetails(FileName, true);
  IsPackage = info.IsPackage;
  PackageName = info.Name;
  PackageVersion = TqzVersionTools::GetVersionStr(info.Version);
  PackageId = platform::AnsiToWide(info.Id.str());
  InfoText = info.Description;
  InfoTextType = GetPackageDescriptionTypeStr(info.DescriptionType);
  NodeList = info.NodeList;
  return true;
}

// =============================================================================================
// Import

bool TqzConfigManager::Import(const UnicodeString& RootKey, const UnicodeString& FileName, UnicodeString& InfoText,
                              const TProgressCallBackProc& CallBack, bool Overwrite, bool UploadPackageData,
                              bool OnlyNodeCallback, bool KeepUserContent, bool IgnoreReleaseWarning) {
  if (!TqzFiles::FileExists(FileName)) return false;
  const UnicodeString rootKey = RootKey.empty() ? UnicodeString() : PrepareKey(RootKey);
  InfoText.clear();
  const bool savedTracking = TrackChanges;
  const UnicodeString savedUser = Username;
  TrackChanges = true;
  Username.clear();
  struct Restore {
    TqzConfigManager& store;
    bool tracking;
    UnicodeString user;
    ~Restore() {
      store.TrackChanges = tracking;
      store.Username = user;
    }
  } restore{*this, savedTracking, savedUser};

  try {
    // The files, each read once to check the whole document and its header before anything is
    // written.
    std::vector<TqzImportSource> files;
    UnicodeString extension;
    {
      const std::size_t dot = FileName.rfind(u'.');
      const std::size_t slash = FileName.find_last_of(u"/\\");
      if (dot != UnicodeString::npos && (slash == UnicodeString::npos || dot > slash)) {
        extension = platform::LowerAscii(FileName.substr(dot));
      }
    }
    std::unique_ptr<platform::ZipArchive> archive;
    if (extension == u".zip") {
      archive = std::make_unique<platform::ZipArchive>(platform::WideToUtf8(FileName), platform::ZipArchive::Mode::Read);
      for (int64_t i = 0; i < archive->Count(); ++i) {
        const platform::ZipItem item = archive->Item(i);
        if (item.IsFolder()) continue;
        const std::string& name = item.Name;
        const std::size_t slash = name.find_last_of("/\\");
        const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        const bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\' ||
                                                (name.size() > 1 && name[1] == ':'));
        bool parent = false;  // a ".." part
        for (std::size_t start = 0; start <= name.size();) {
          const std::size_t end = name.find_first_of("/\\", start);
          const std::size_t stop = end == std::string::npos ? name.size() : end;
          if (name.compare(start, stop - start, "..") == 0 && stop - start == 2) parent = true;
          start = stop + 1;
        }
        if (name.empty() || base.empty() || absolute || parent) {
          throw Exception(u"the archive item \"" + platform::Utf8ToWide(name) + u"\" has no acceptable name");
        }
        if (item.Size > MaxPackageItemSize) {
          throw Exception(u"the archive item \"" + platform::Utf8ToWide(name) + u"\" is larger than " +
                          platform::ToU16(std::to_string(MaxPackageItemSize)) + u" bytes");
        }
        if (platform::LowerAscii(std::string_view(base)).ends_with(".xml") == false) continue;
        TqzImportSource file;
        file.Name = platform::Utf8ToWide(base);
        file.ZipIndex = i;
        files.push_back(std::move(file));
      }
    } else {
      TqzImportSource file;
      file.Name = FileName;
      files.push_back(std::move(file));
    }
    // A file's bytes in pieces: an archive item unpacked (each reading one extraction against the
    // archive's limits, the item's size counted as it comes), or the file read.
    auto readSource = [&](const TqzImportSource& file, const std::function<void(std::string_view)>& sink) {
      if (file.ZipIndex < 0) {
        ReadFileInPieces(file.Name, sink);
        return;
      }
      const std::string name = archive->Item(file.ZipIndex).Name;
      uint64_t total = 0;
      uint64_t size = 0;
      archive->Read(file.ZipIndex, [&](const char* data, size_t length) {
        size += length;
        if (size > MaxPackageItemSize) {
          throw Exception(u"the archive item \"" + platform::Utf8ToWide(name) + u"\" is larger than " +
                          platform::ToU16(std::to_string(MaxPackageItemSize)) + u" bytes");
        }
        sink(std::string_view(data, length));
      }, total);
    };
    const TqzVersion product = TqzKesta::GetProductTqzVersion();
    for (TqzImportSource& file : files) {
      bool values = false;
      const bool known = ScanPackage([&](const auto& sink) { readSource(file, sink); }, file.Info, nullptr, false, values,
                                     &file.RootAttributes);
      if (!known && Message != u"Unknown XML filetype!") throw Exception(Message);
      if (values && file.Info.FormatVersion == qzEFV_Unknown) throw Exception(u"unknown n7 import format version");
      if (!IgnoreReleaseWarning &&
          TqzVersionTools::CompareVersions(file.Info.ReleaseRequired, product) == qzVC_Newer) {
        throw Exception(u"importing this package requires release " +
                        TqzVersionTools::GetVersionStr(file.Info.ReleaseRequired) + u" or higher!");
      }
    }

    // The second reading writes: each node as its element opens, each value as its element ends.
    const UnicodeString scriptsPrefix = UpperCaseStr(PrepareKey(u"/kesta/Scripts"));
    class Writer : public platform::XmlStreamReader::Handler {
     public:
      using Action = platform::XmlStreamReader::Action;
      Writer(TqzConfigManager& store, const TqzImportSource& file, const UnicodeString& rootKey,
             const UnicodeString& scriptsPrefix, UnicodeString& infoText, const TProgressCallBackProc& callBack,
             bool overwrite, bool onlyNodeCallback, bool keepUserContent, TqzWriteBatches& batches)
          : store_(store), file_(file), info_(file.Info), rootKey_(rootKey), scriptsPrefix_(scriptsPrefix),
            infoText_(infoText), callBack_(callBack), overwrite_(overwrite), onlyNodeCallback_(onlyNodeCallback),
            keepUserContent_(keepUserContent), batches_(batches) {}

      UnicodeString LastRoot;

      Action Start(const platform::XmlNode& element, int level) override {
        Flush();
        if (level == 1) {
          const std::vector<platform::XmlAttribute> attributes = element.Attributes();
          const bool same = attributes.size() == file_.RootAttributes.size() &&
                            std::equal(attributes.begin(), attributes.end(), file_.RootAttributes.begin(),
                                       [](const platform::XmlAttribute& a, const platform::XmlAttribute& b) {
                                         return a.Name == b.Name && a.Value == b.Value;
                                       });
          if (!same) throw Exception(u"the file " + file_.Name + u" changed while it was imported");
          return Action::Enter;
        }
        if (level == 2) {
          if (!element.NameIs(u"Content")) return Action::Skip;
          const UnicodeString contentRoot = store_.PrepareKey(element.Attribute(u"RootNode").value_or(u""));
          LastRoot = store_.Convert2VisKey(contentRoot);
          Begin(!rootKey_.empty() && info_.Name.empty() ? rootKey_ : contentRoot, level);
          return Action::Enter;
        }
        const UnicodeString kind = ElementName(element);
        if (kind == u"NODE") {
          Begin(ChildPath(nodes_.back().key, element), level);
          return Action::Enter;
        }
        return kind == u"PROPERTY" || kind == u"INFO" ? Action::Capture : Action::Skip;
      }

      void Element(const platform::XmlNode& element, int) override {
        Flush();
        if (ElementName(element) == u"INFO") {
          infoText_ = element.Text();
          return;
        }
        if (info_.FormatVersion == qzEFV_Unknown) throw Exception(u"unknown n7 import format version");
        // Written at the next report (or at the end), when the reader has let go of the element's
        // text: a long value is never held beside its text in the file while it is written.
        pending_ = TProperty();
        pendingIsText_ = false;
        pending_.Value = ReadValue(element, pending_);
        hasPending_ = true;
      }

      void End(int level) override {
        Flush();
        if (level >= 2) nodes_.pop_back();
      }

      // Writes the value read last, if it is not written yet.
      void Flush() {
        if (!hasPending_) return;
        hasPending_ = false;
        const TProperty value = std::move(pending_);
        pending_ = TProperty();
        UnicodeString text = std::move(pendingText_);
        pendingText_ = UnicodeString();
        Write(nodes_.back(), value, pendingIsText_ ? &text : nullptr);
      }

     private:
      // The value of a "Property" element (its name and type into `value`); what the reading
      // makes on the way is gone before the value is written.
      Variant ReadValue(const platform::XmlNode& element, TProperty& value) {
        if (info_.FormatVersion == qzEFV_V1_2) {
          value.Name = DecodeV12(element.Attribute(u"Name").value_or(u""));
          value.DataType = platform::Trim(element.Attribute(u"DataType").value_or(u"")).substr(0, 8);
          return TqzTypes::StrToVarExt(CrLf(DecodeV12(element.Text())), value.DataType);
        }
        value.Name = element.Attribute(u"Name").value_or(u"");
        value.DataType = UpperCaseStr(platform::Trim(element.Attribute(u"DataType").value_or(u""))).substr(0, 8);
        value.User = element.Attribute(u"User").value_or(u"");
        value.Changed = ReadPackageDate(element.Attribute(u"Date").value_or(u""));
        if (value.DataType != u"BINARY") {
          const bool stringType = value.DataType == u"UCS2STR" || value.DataType == u"USTRARG" ||
                                  value.DataType == u"STRING" || value.DataType == u"UCS4STR";
          UnicodeString text = element.Text();
          // The string types' value is the text itself (as StrToVarExt makes it): kept as the text
          // and written as it is, so that a long value is held once.
          pendingIsText_ = stringType;
          if (stringType) {
            pendingText_ = CrLf(std::move(text));
            return Variant();
          }
          return TqzTypes::StrToVarExt(text, value.DataType);
        }
        // Base64 text: taken as it stands when it is ASCII (the 8-bit form of its characters),
        // else through UTF-16 into the ANSI code page.
        AnsiString bytes;
        for (pugi::xml_node c = element.Raw().first_child(); c; c = c.next_sibling()) {
          if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) bytes += c.value();
        }
        if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
          bytes = platform::WideToAnsi(element.Text());
        }
        if (IsTrueText(element.Attribute(u"Compressed"))) {
          AnsiString packed = TqzBase64::Base64ToStr(bytes);
          AnsiString().swap(bytes);
          AnsiString plain = TqzStringsServices::DecompressString(packed, store_.MaxPackageItemSize);
          AnsiString().swap(packed);
          bytes = TqzBase64::StrToBase64(plain, false);
        }
        return Variant::FromAnsi(std::move(bytes));
      }

      struct Node {
        UnicodeString key;  // prepared form
        UnicodeString visKey;
        bool scripts = false;
        bool read = false;  // its stored values looked at (before its first value is written)
        bool cleaned = false;  // its "Include" values removed (a package's script node)
        uint64_t batch = 0;  // the write batch in which they were looked at
        TIdType id;  // the node's row, as the stored values were looked up
        bool undecided = false;  // a stored name the table may join with other names than the fold does
        // Its stored values (names as the table compares them, and whether a user changed them).
        std::unordered_map<UnicodeString, bool> stored;
      };

      // A Content's root or a node: created (or found) before anything below it.
      void Begin(const UnicodeString& key, int level) {
        if (level >= kMaxPackageElementDepth) throw Exception(u"the package nests nodes more than 256 levels deep");
        Node node;
        node.key = key;
        node.visKey = store_.Convert2VisKey(key);
        node.scripts = UpperCaseStr(key).starts_with(scriptsPrefix_);
        if (callBack_ && onlyNodeCallback_) callBack_(node.visKey);
        if (!store_.SetConfigValue(node.visKey, UnicodeString(), Variant(u""))) throw Exception(store_.Message);
        nodes_.push_back(std::move(node));
        batches_.Due();
      }

      // `text`: the value's text, for a value of a string type read as its text (value.Value then
      // stays empty); handed over to the store (empty once written).
      void Write(Node& node, const TProperty& value, UnicodeString* text) {
        if (!node.cleaned) {
          node.cleaned = true;
          if (info_.IsPackage && node.scripts) store_.DeleteConfigValue(node.visKey, u"Include", true);
        }
        // Looked at again in each batch: between two, other writers may have changed them.
        if (!node.read || node.batch != batches_.Generation()) {
          node.read = true;
          node.batch = batches_.Generation();
          node.stored.clear();
          node.undecided = false;
          if (!overwrite_ || keepUserContent_) {
            node.id = store_.GetParentTreeId(node.visKey, false, false);
            TProperties current;
            if (!IsTIdStringEmpty(node.id)) {
              store_.ReadNodeProperties(node.id, node.visKey, current, false, false, UnicodeString(), false, true, true);
            }
            for (const TProperty& c : current) {
              const bool byUser = store_.TableStructureType == TST_V2 && !c.User.empty();
              auto [it, added] = node.stored.emplace(store_.CacheFold(c.Name), byUser);
              if (!added) it->second = it->second || byUser;
              if (!store_.FoldDecides(c.Name)) node.undecided = true;
            }
          }
        }
        if (node.scripts && value.Name == u"Redirect") return;
        const UnicodeString name = platform::Trim(value.Name);
        const UnicodeString folded = store_.CacheFold(name);
        auto found = node.stored.find(folded);
        if (found == node.stored.end() && (!overwrite_ || keepUserContent_) &&
            (node.undecided || !store_.FoldDecides(name)) && !IsTIdStringEmpty(node.id)) {
          // A name the table may take for a stored one that folds otherwise: the table answers.
          const bool v2 = store_.TableStructureType == TST_V2;
          TqzQuery q(store_,
                     u"SELECT " + UnicodeString(v2 ? u"CHANGEUSER" : u"ID") + u" FROM " + store_.Table() +
                         u" WHERE KEYNAME = :KEYNAME AND PARENTID = :PARENTID AND NOT DATATYPE = :TREEDATATYPE",
                     {{u"KEYNAME", Variant(name)}, {u"PARENTID", IdVariant(node.id)}, {u"TREEDATATYPE", Variant(u"TREE")}});
          bool byUser = false;
          for (q->First(); !q->Eof(); q->Next()) byUser = byUser || (v2 && !q->Fields(0).AsString().empty());
          if (q.Found()) found = node.stored.emplace(folded, byUser).first;
        }
        bool write = true;
        if (!overwrite_) {
          write = found == node.stored.end();
        } else if (keepUserContent_) {
          write = found == node.stored.end() || !found->second;
        }
        if (!write) return;
        node.stored[folded] = store_.TableStructureType == TST_V2 && !value.User.empty();
        if (!store_.FoldDecides(name)) node.undecided = true;
        if (callBack_ && !onlyNodeCallback_) callBack_(node.visKey + u"/" + value.Name);
        const bool isDescription = value.Name == u"Description";
        const UnicodeString description =
            !isDescription ? UnicodeString() : text ? *text : TqzTypes::VarToStrExt(value.Value);
        // Over values no user changed: the store tests that again where it writes, in one step with
        // the write, since another process may change the value after the look above.
        const bool keepUser = overwrite_ && keepUserContent_;
        const bool written =
            text ? store_.SetConfigText(node.visKey, value.Name, std::move(*text), value.DataType, value.User,
                                        value.Changed, keepUser)
                 : store_.SetTypedValue(node.visKey, value.Name, value.Value, value.DataType, value.User,
                                        value.Changed, true, keepUser);
        if (!written) {
          throw Exception(store_.Message);
        }
        if (isDescription) {
          if (!description.empty() && !store_.SetConfigValue(kCustomerHelpKey, node.visKey + u"/", Variant(description))) {
            throw Exception(store_.Message);
          }
        }
        batches_.Due();
      }

      TqzConfigManager& store_;
      const TqzImportSource& file_;
      const Tn7PackageInformation& info_;
      const UnicodeString& rootKey_;
      const UnicodeString& scriptsPrefix_;
      UnicodeString& infoText_;
      const TProgressCallBackProc& callBack_;
      bool overwrite_, onlyNodeCallback_, keepUserContent_;
      TqzWriteBatches& batches_;
      std::vector<Node> nodes_;  // the open Content and Node elements
      TProperty pending_;
      bool hasPending_ = false;
      UnicodeString pendingText_;
      bool pendingIsText_ = false;
    };

    // The writes under the store's creation lock, given back between batches of bounded length
    // (SQLite: one transaction each), so that other writers are not held for the whole import.
    TqzWriteBatches batches(*this);
    batches.Begin();
    {
      for (const TqzImportSource& file : files) {
        const Tn7PackageInformation& info = file.Info;
        Writer writer(*this, file, rootKey, scriptsPrefix, InfoText, CallBack, Overwrite, OnlyNodeCallback,
                      KeepUserContent, batches);
        StreamDocument([&](const auto& sink) { readSource(file, sink); }, writer);
        writer.Flush();

        if (info.IsPackage) {
          const UnicodeString version = TqzVersionTools::GetVersionStr(info.Version);
          const UnicodeString details = u"/kesta/Classes/Packages/Details" + Convert2VisKey(info.Name) + u"/" + version;
          bool written = SetConfigValue(details, u"PackageName", Variant(info.Name)) &&
                         SetConfigValue(details, u"PackageVersion", Variant(version)) &&
                         SetConfigValue(details, u"PackageId", Variant::FromAnsi(info.Id.str())) &&
                         SetConfigValue(details, u"RootNode", Variant(writer.LastRoot)) &&
                         SetConfigValue(details, u"ImportDate", Variant::FromDate(platform::Now()));
          if (written && UploadPackageData) {
            // The package's own bytes, read once more.
            std::string bytes;
            readSource(file, [&](std::string_view piece) { bytes.append(piece); });
            written = SetConfigValue(details, u"PackageData", Variant::FromAnsi(TqzBase64::StrToBase64(bytes, false)),
                                     TDataTypeStr(u"BINARY"));
          }
          if (written) written = SetConfigValue(u"/kesta/Classes/Packages/Summary", info.Name, Variant(version));
          if (!written) throw Exception(Message);
        }
      }
    }
    batches.Commit();
    Message.clear();
    return true;
  } catch (const Exception& e) {
    HandleError(e.Message);
    return false;
  }
}
