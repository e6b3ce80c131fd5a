#include "Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <type_traits>

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "SysUtils.h"
#include "TextFile.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Keys

// Copying and freeing walk the tree with a stack of their own: a chain of keys as deep as a file
// can describe must not exhaust the call stack.
RegKey::RegKey(const RegKey& other) : Name(other.Name), Values(other.Values) {
  std::vector<std::pair<const RegKey*, RegKey*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    for (const auto& [folded, key] : from->SubKeys) {
      auto copy = std::make_unique<RegKey>(key->Name);
      copy->Values = key->Values;
      pending.emplace_back(key.get(), copy.get());
      to->SubKeys.emplace(folded, std::move(copy));
    }
  }
}

RegKey::~RegKey() {
  std::vector<std::unique_ptr<RegKey>> pending;
  for (auto& [folded, key] : SubKeys) pending.push_back(std::move(key));
  while (!pending.empty()) {
    std::unique_ptr<RegKey> key = std::move(pending.back());
    pending.pop_back();
    for (auto& [folded, sub] : key->SubKeys) pending.push_back(std::move(sub));
    key->SubKeys.clear();  // only empty slots left: the key dies without recursing
  }
}

RegValueList::RegValueList(const RegValueList& other) {
  for (const RegValue& v : other.items_) Set(v);
}

RegValueList& RegValueList::operator=(const RegValueList& other) {
  if (this != &other) {
    RegValueList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void RegValueList::clear() {
  index_.clear();
  items_.clear();
}

const RegValue* RegValueList::Find(std::u16string_view name) const {
  auto it = index_.find(UpperW(name));
  return it == index_.end() ? nullptr : &*it->second;
}

RegValue* RegValueList::Find(std::u16string_view name) {
  return const_cast<RegValue*>(static_cast<const RegValueList*>(this)->Find(name));
}

void RegValueList::Set(RegValue value) {
  auto [slot, added] = index_.try_emplace(UpperW(value.Name), items_.end());
  if (!added) {
    slot->second->Type = value.Type;
    slot->second->Data = std::move(value.Data);
    return;
  }
  try {
    slot->second = items_.insert(items_.end(), std::move(value));
  } catch (...) {
    index_.erase(slot);
    throw;
  }
}

bool RegValueList::Erase(std::u16string_view name) {
  auto it = index_.find(UpperW(name));
  if (it == index_.end()) return false;
  items_.erase(it->second);
  index_.erase(it);
  return true;
}

const RegValue* RegKey::FindValue(std::u16string_view name) const { return Values.Find(name); }

RegValue* RegKey::FindValue(std::u16string_view name) { return Values.Find(name); }

const RegKey* RegKey::FindSubKey(std::u16string_view name) const {
  auto it = SubKeys.find(UpperW(name));
  return it == SubKeys.end() ? nullptr : it->second.get();
}

RegKey* RegKey::FindSubKey(std::u16string_view name) {
  return const_cast<RegKey*>(static_cast<const RegKey*>(this)->FindSubKey(name));
}

RegKey& RegKey::SubKey(std::u16string_view name) {
  auto& slot = SubKeys[UpperW(name)];
  if (!slot) slot = std::make_unique<RegKey>(UnicodeString(name));
  return *slot;
}

void RegKey::SetValue(RegValue value) { Values.Set(std::move(value)); }

bool RegKey::DeleteValue(std::u16string_view name) { return Values.Erase(name); }

bool RegKey::DeleteSubKey(std::u16string_view name) { return SubKeys.erase(UpperW(name)) > 0; }

std::vector<UnicodeString> SplitKeyPath(std::u16string_view path) {
  std::vector<UnicodeString> parts;
  UnicodeString cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// ---------------------------------------------------------------------------------------------
// Hive files

UnicodeString RootKeyName(RootKey root) {
  switch (root) {
    case RootKey::ClassesRoot: return u"HKEY_CLASSES_ROOT";
    case RootKey::CurrentUser: return u"HKEY_CURRENT_USER";
    case RootKey::LocalMachine: return u"HKEY_LOCAL_MACHINE";
  }
  return u"";
}

namespace {

const char* HiveFileName(RootKey root) {
  switch (root) {
    case RootKey::ClassesRoot: return "HKCR.reg";
    case RootKey::CurrentUser: return "HKCU.reg";
    case RootKey::LocalMachine: return "HKLM.reg";
  }
  throw ERegistryException("unknown registry root key");
}

// $HOME, else the home folder the user database names for this user.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  throw ERegistryException("cannot find the home folder for the user hive: HOME is not set and the user database has none");
}

}  // namespace

std::string HiveFilePath(RootKey root) {
  std::string file = HiveFileName(root);
  if (const char* dir = std::getenv("KESTA_REGISTRY_DIR"); dir && *dir) return std::string(dir) + "/" + file;
  if (root == RootKey::CurrentUser) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string config = xdg && *xdg ? std::string(xdg) : HomeFolder() + "/.config";
    return config + "/kesta/registry/" + file;
  }
  return "/etc/kesta/registry/" + file;
}

// ---------------------------------------------------------------------------------------------
// Cache and file access

namespace {

struct FileIdentity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec MTime{};
  timespec CTime{};
  bool operator==(const FileIdentity& o) const {
    return Dev == o.Dev && Ino == o.Ino && Size == o.Size && MTime.tv_sec == o.MTime.tv_sec &&
           MTime.tv_nsec == o.MTime.tv_nsec && CTime.tv_sec == o.CTime.tv_sec && CTime.tv_nsec == o.CTime.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct CacheEntry {
  bool Missing = false;
  FileIdentity Id;
  std::shared_ptr<const RegKey> Tree;
  // How the file is laid out: kept only by writers (a reader's entry has none, as readers never
  // need it); empty when missing.
  std::shared_ptr<const RegFileLayout> Layout;
  std::optional<HiveSum> Sum;               // the file's checksum line, when it has one
  std::string Tail;                         // the file's last bytes (kHiveSumTail), which hold that line
  std::shared_ptr<const std::string> Text;  // the bytes parsed, kept only for a writer's file without one
  // Why the file in this state (Id) cannot be read (its checksum lines do not match: edited by
  // hand, or torn where no journal is seen): every later read of that state fails at once with it.
  std::string Refused;
};

// Never destroyed: other threads may still read or write the registry while exit() runs the
// destructors of statics. Both live in static storage (libstdc++'s mutex has no destructor); only
// the cached entries are dropped then, under the lock, so that an unloaded library (the plug-in)
// leaves no heap object behind, while a thread that reads on meets an empty cache, never a freed
// one.
std::mutex& CacheMutex() {
  static_assert(std::is_trivially_destructible_v<std::mutex>);
  static std::mutex m;
  return m;
}

using CacheMap = std::map<std::string, CacheEntry>;

CacheMap& Cache() {
  alignas(CacheMap) static unsigned char storage[sizeof(CacheMap)];
  static CacheMap* const c = new (storage) CacheMap;
  static const struct Dropper {
    ~Dropper() {
      std::lock_guard lock(CacheMutex());
      c->clear();
    }
  } dropper;
  return *c;
}

[[noreturn]] void FailIo(const std::string& what, const std::string& path) {
  int err = errno;
  throw ERegistryException(Utf8ToWide(what + " \"" + path + "\": " + std::strerror(err)));
}

// Parses a hive file's bytes (`sum`: its checksum line, left out of the text parsed) into a cache
// entry; `writer` keeps the layout a write needs, `inPlace` says the file may be written in place.
CacheEntry ParseHive(RootKey root, const std::string& path, std::string bytes, const FileIdentity& id,
                     const std::optional<HiveSum>& sum, bool writer, bool inPlace) {
  auto tree = std::make_shared<RegKey>(RootKeyName(root));
  auto layout = std::make_shared<RegFileLayout>();
  std::string tail = bytes.substr(bytes.size() - std::min(bytes.size(), kHiveSumTail));
  if (sum) bytes.resize(static_cast<size_t>(sum->At));  // the text before the checksum line, not copied
  if (const auto first = FindHiveSumFollows(bytes)) bytes.erase(first->first, first->second - first->first);
  ParseRegFile(bytes, root, *tree, path, layout.get());
  CacheEntry entry{false, id, std::move(tree), nullptr, sum, std::move(tail), nullptr};
  if (writer) entry.Layout = std::move(layout);
  // Without a checksum line, the bytes tell whether a file that may be written in place changed.
  if (!sum && (writer || inPlace)) entry.Text = std::make_shared<const std::string>(std::move(bytes));
  return entry;
}

constexpr auto kTornReadWait = std::chrono::milliseconds(2000);

// The checksum line at the end of `bytes`, a whole file.
std::optional<HiveSum> SumOf(const std::string& bytes) {
  const size_t tail = std::min(bytes.size(), kHiveSumTail);
  return FindHiveSum(std::string_view(bytes).substr(bytes.size() - tail), bytes.size());
}

void ReportToStandardError(const std::string& text) {
  const std::string line = "kesta registry: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::atomic<void (*)(const std::string&)> refusalReporter{&ReportToStandardError};

// Reads the hive file open as `fd` whole (`st`: its status, kept up to date), as its last complete
// write left it: a file that may be written in place through its journal (FileIo.h). A file whose
// checksum line does not match the bytes before it, or that begins with the line saying that a
// checksum line ends it and has none (cut short while it grew), is torn, whatever name it is read
// by (a second hard link, a bind mount's source: no journal is seen there), or was edited by hand
// without removing those lines. Only a file that may be written in place can be met half written
// (`mayWait`: a reader of one): it is read again until it is whole, for a bounded time. Any other
// (a file replaced only by renames; a writer's file, which it reads under the writers' lock) is
// refused at once. A refusal returns nullopt with `refusal` saying why; a file with neither line
// (written elsewhere, or edited by hand with both removed) is read as it is. `lasting`: the
// refusal is about the file's content in state `st` (its lines do not match it), not a read that
// could not settle (writes kept overlapping it, or a journal beside it could not be read).
std::optional<std::string> ReadHiveBytes(int fd, const std::string& path, struct stat& st, bool inPlace, bool mayWait,
                                         std::optional<HiveSum>& sum, std::string& refusal, bool& lasting) {
  const auto deadline = std::chrono::steady_clock::now() + kTornReadWait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    std::string bytes;
    const int err = inPlace ? ReadCompleteFile(fd, path, bytes, &st) : ReadWholeFile(fd, bytes, st.st_size);
    if (err && err != EAGAIN) {
      errno = err;
      FailIo("cannot read registry file", path);
    }
    if (!err) {
      sum = SumOf(bytes);
      if (sum ? HiveSumMatches(bytes, *sum) : !FindHiveSumFollows(bytes)) return bytes;
    }
    if (!mayWait || std::chrono::steady_clock::now() >= deadline) {
      lasting = !err;
      refusal = "cannot read registry file \"" + path + "\": " +
                (err ? std::string("a write in place kept changing it") :
                       std::string("its checksum lines (the one after the header and the last one) do not match its "
                                   "content: it was edited by hand without removing them, or a write was interrupted "
                                   "where no journal of it can be seen. Remove both lines after checking the file, or "
                                   "write it again"));
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    inPlace = StatMayBeWrittenInPlace(fd, st);
    mayWait = mayWait && inPlace;
  }
}

// The hive as it is in its file now (from the cache when the file did not change). No lock is
// taken: a hive that may be written in place (a second hard link, or bind-mounted over its name)
// is told whole by its checksum line (ReadHiveBytes). The file's identity and times tell a
// change, except where a write in place keeps the inode and, within one tick of the file
// system's clock, may keep the size and times too: for such a file the checksum line at its end
// must be the cached one too. A writer (`writer`, under the hive's lock) always reads the file,
// and reuses the cached tree and layout only when the content is the same.
CacheEntry LoadHive(RootKey root, const std::string& path, bool writer = false) {
  // O_NONBLOCK: a FIFO under the name never stops the open; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      std::lock_guard lock(CacheMutex());
      CacheEntry& e = Cache()[path];
      if (!e.Missing || !e.Tree) e = CacheEntry{true, {}, std::make_shared<const RegKey>(RootKeyName(root)),
                                                std::make_shared<const RegFileLayout>(), std::nullopt, {}, nullptr};
      return e;
    }
    FailIo("cannot open registry file", path);
  }
  struct stat st {};
  const bool inPlace = StatMayBeWrittenInPlace(fd.get(), st);
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    FailIo("registry file is no regular file", path);
  }
  if (!writer) {
    std::string cachedTail;
    {
      std::lock_guard lock(CacheMutex());
      auto it = Cache().find(path);
      if (it != Cache().end() && !it->second.Refused.empty() && it->second.Id == IdentityOf(st)) {
        // The same file state was refused before: at once, without reading it again.
        throw ERegistryException(Utf8ToWide(it->second.Refused));
      } else if (it == Cache().end() || it->second.Missing || !it->second.Tree || !(it->second.Id == IdentityOf(st))) {
        // not cached: read below
      } else if (!inPlace || !it->second.Sum) {
        // Unchanged identity and times. (A file without a checksum line was not written in place
        // here since it was cached: that write would have added the line, changing its size.)
        return it->second;
      } else {
        cachedTail = it->second.Tail;
      }
    }
    if (!cachedTail.empty()) {
      // The last bytes, which hold the checksum line, as cached: the same content.
      char tail[kHiveSumTail];
      const size_t want = static_cast<size_t>(std::min<off_t>(st.st_size, sizeof tail));
      const ssize_t got = ::pread(fd.get(), tail, want, st.st_size - static_cast<off_t>(want));
      if (got == static_cast<ssize_t>(want) && std::string_view(tail, want) == cachedTail) {
        std::lock_guard lock(CacheMutex());
        auto it = Cache().find(path);
        if (it != Cache().end() && !it->second.Missing && it->second.Tree && it->second.Id == IdentityOf(st) &&
            it->second.Tail == cachedTail)
          return it->second;
      }
    }
  }
  std::optional<HiveSum> sum;
  std::string refusal;
  bool lasting = false;
  std::optional<std::string> read =
      ReadHiveBytes(fd.get(), path, st, inPlace, inPlace && !writer, sum, refusal, lasting);
  if (!read) {
    // A refusal of the content is remembered for this file state, and said once (the host's log
    // shows which hive and why); the caller sees the refusal, never a default in its place. One
    // that could not settle is said and raised, not remembered: the next read tries again.
    const FileIdentity id = IdentityOf(st);
    bool known = false;
    {
      std::lock_guard lock(CacheMutex());
      CacheEntry& e = Cache()[path];
      known = e.Refused == refusal && e.Id == id;
      if (lasting) {
        e = CacheEntry{};
        e.Id = id;
        e.Refused = refusal;
      }
    }
    if (!known)
      if (auto report = refusalReporter.load()) report(refusal + "; values read from it count as missing until then");
    throw ERegistryException(Utf8ToWide(refusal));
  }
  std::string bytes = std::move(*read);
  const FileIdentity id = IdentityOf(st);
  {
    // The same content as cached (a write in place may have kept the file's times): no new parse.
    std::lock_guard lock(CacheMutex());
    auto it = Cache().find(path);
    if (it != Cache().end() && !it->second.Missing && it->second.Tree && (it->second.Layout || !writer) &&
        (sum ? it->second.Sum == sum && HiveSumMatches(bytes, *sum) : it->second.Text && *it->second.Text == bytes)) {
      it->second.Id = id;
      return it->second;
    }
  }
  CacheEntry entry = ParseHive(root, path, std::move(bytes), id, sum, writer, inPlace);
  std::lock_guard lock(CacheMutex());
  Cache()[path] = entry;
  return entry;
}

}  // namespace

std::shared_ptr<const RegKey> Registry::Read(RootKey root) { return LoadHive(root, HiveFilePath(root)).Tree; }

bool Registry::Modify(RootKey root, const std::function<bool(RegKey&)>& change) {
  std::string path = HiveFilePath(root);
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw ERegistryException(Utf8ToWide("cannot create registry folder \"" + dir.string() + "\": " + ec.message()));

  // Writers serialize through the hive's one writers' lock (FileIo.h), which exactly the users who
  // may write the hive can open, so that nobody else can hold it and stop the writes; the wait for
  // another writer has a bound. It is held for the whole read, change and write.
  WritersLock held;
  const int locked = LockWritersOf(path, kRegistryLockWaitMs, held);
  if (locked != 0) {
    // Refused, saying why: the lock cannot be had, or who may write the hive cannot be read.
    if (locked == ENOLCK || (locked == EACCES && !LastWriteRefusal().empty()))
      throw ERegistryException(Utf8ToWide(LastWriteRefusal()));
    errno = locked;
    if (locked == EWOULDBLOCK)
      FailIo("another writer held the registry lock longer than " + std::to_string(kRegistryLockWaitMs / 1000) +
                 " seconds",
             path);
    FailIo("cannot lock registry", path);
  }
  // Under the lock the file on disk is the truth: a cached tree is used only when it is current.
  CacheEntry current = LoadHive(root, path, true);
  auto work = std::make_shared<RegKey>(*current.Tree);
  if (!change(*work)) return false;

  const RegFileLayout& layout = *current.Layout;
  std::string text = WithHiveSum(RewriteRegFile(layout, *current.Tree, *work, root),
                                 layout.Lines.empty() ? RegFileLayout::Encoding::Utf8 : layout.TextEncoding,
                                 layout.Lines.empty() ? std::u16string_view(u"\n") : std::u16string_view(layout.LineEnd));
  // The tree before the change is not needed any more.
  current = CacheEntry{};
  {
    std::lock_guard lock(CacheMutex());
    Cache().erase(path);
  }
  mode_t mode = 0644;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  struct stat st {};
  if (int err = ReplaceFileContent(path, text, mode, false, &st, &held)) {
    if (!LastWriteRefusal().empty()) throw ERegistryException(Utf8ToWide(LastWriteRefusal()));
    errno = err;
    FailIo("cannot write registry file", path);
  }
  // The file written keeps its inode, size and times: cache the tree written under them, without
  // parsing the text again (the next write parses it for its layout).
  const size_t tail = std::min(text.size(), kHiveSumTail);
  CacheEntry written{false, IdentityOf(st), std::move(work), nullptr,
                     FindHiveSum(std::string_view(text).substr(text.size() - tail), text.size()),
                     text.substr(text.size() - tail), nullptr};
  std::lock_guard lock(CacheMutex());
  Cache()[path] = std::move(written);
  return true;
}

const RegKey* Registry::Find(const RegKey& hiveRoot, std::u16string_view path) {
  const RegKey* key = &hiveRoot;
  for (const UnicodeString& part : SplitKeyPath(path)) {
    key = key->FindSubKey(part);
    if (!key) return nullptr;
  }
  return key;
}

RegKey* Registry::Find(RegKey& hiveRoot, std::u16string_view path) {
  return const_cast<RegKey*>(Find(static_cast<const RegKey&>(hiveRoot), path));
}

RegKey& Registry::Create(RegKey& hiveRoot, std::u16string_view path) {
  std::vector<UnicodeString> parts = SplitKeyPath(path);
  if (parts.size() > kMaxKeyDepth)
    throw ERegistryException(u"key path deeper than " + ToU16(std::to_string(kMaxKeyDepth)) + u" levels");
  RegKey* key = &hiveRoot;
  for (const UnicodeString& part : parts) key = &key->SubKey(part);
  return *key;
}

void Registry::SetRefusalReporter(void (*report)(const std::string& text)) { refusalReporter = report; }

void Registry::ClearCache() {
  std::lock_guard lock(CacheMutex());
  Cache().clear();
}

// ---------------------------------------------------------------------------------------------

RegBytes RegSzBytes(std::u16string_view text) {
  RegBytes out;
  out.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

RegBytes RegDwordBytes(uint32_t value) {
  return RegBytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)};
}

RegBytes RegQwordBytes(uint64_t value) {
  RegBytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

RegBytes RegMultiSzBytes(const std::vector<UnicodeString>& texts) {
  RegBytes out;
  for (const UnicodeString& t : texts) {
    RegBytes one = RegSzBytes(t);
    out.insert(out.end(), one.begin(), one.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace platform
