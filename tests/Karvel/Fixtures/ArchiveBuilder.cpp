// Building a whole archive file.
//
// Layout, in file order: the leading bytes (padded to 512), the user-data
// block when asked for, then the archive: its header, every file's stored
// bytes each followed by its MD5 list, "(listfile)", "(attributes)", the
// extended tables, the hash table, the block table and the hi-block table.
// The classic tables come last because the opener derives the block table's
// stored size from the archive's end for the older versions; this is also
// the order in which the engine's writer commits them.
//
// Files take the first empty hash slot from their start slot, in recipe order,
// after the explicit `hashSlots` are in place; deleted slots are not reused,
// so a recipe can put a deleted entry in front of a name in its probe chain.
#include "FixtureDetail.h"

#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Cipher/KeyTable.h"

#include <algorithm>

namespace KarvelFixtures {

using namespace Detail;

namespace {

constexpr uint64_t kSearchStep = 512;

// A table as stored: compressed with zlib when asked and that shrinks it,
// then encrypted with its key.
Bytes StoreTable(Bytes plain, bool compress, uint32_t key) {
  if (compress) plain = CompressBlock(plain.data(), plain.size(), {{Tarnwick::Karvel::kTypeZlib, 0}});
  System_KVLEncrypt::Encrypt(plain.data(), static_cast<uint32_t>(plain.size()), key);
  return plain;
}

// The attribute values of one block entry.
struct EntryAttributes {
  uint32_t crc = 0;
  uint64_t time = 0;
  Digest md5{};
  bool delta = false;
};

EntryAttributes AttributesOf(const FileRecipe& file) {
  EntryAttributes a;
  if (!file.data.empty()) {
    a.crc = Tarnwick::Util::CRC32(file.data.data(), static_cast<uint32_t>(file.data.size()), 0);
    a.md5 = Md5(file.data.data(), file.data.size());
  }
  if (file.crc) a.crc = *file.crc;
  if (file.md5) a.md5 = *file.md5;
  a.time = file.fileTime;
  a.delta = file.delta;
  return a;
}

// "(attributes)" for n entries plus its own (all zero): each array is written
// when one of its values is not zero, delta bits for the first n entries.
Bytes AttributesFile(const std::vector<EntryAttributes>& entries, uint32_t arrays) {
  uint32_t flags = 0;
  for (const EntryAttributes& a : entries) {
    if (a.crc) flags |= 1;
    if (a.time) flags |= 2;
    if (a.md5 != Digest::k_invalid) flags |= 4;
    if (a.delta) flags |= 8;
  }
  flags &= arrays;
  Bytes out;
  if (!flags) return out;
  const size_t n = entries.size();
  Append32(out, 100);
  Append32(out, flags);
  if (flags & 1) {
    for (const EntryAttributes& a : entries) Append32(out, a.crc);
    Append32(out, 0);
  }
  if (flags & 2) {
    for (const EntryAttributes& a : entries) Append64(out, a.time);
    Append64(out, 0);
  }
  if (flags & 4) {
    for (const EntryAttributes& a : entries) out.insert(out.end(), a.md5.bytes, a.md5.bytes + 16);
    out.insert(out.end(), 16, 0);
  }
  if (flags & 8) {
    Bytes bits((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i)
      if (entries[i].delta) bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    Append(out, bits);
  }
  return out;
}

// The classic lookup over a table being built (locale 0, platform 0).
uint32_t NeutralLookup(const std::vector<HashEntry>& table, std::string_view name) {
  const uint32_t mask = static_cast<uint32_t>(table.size()) - 1;
  const uint32_t start = StartSlot(name, static_cast<uint32_t>(table.size()));
  const HashEntry wanted = HashEntryFor(name, 0);
  uint32_t i = start;
  do {
    const HashEntry& e = table[i];
    if (e.blockIndex == kHashEmpty) break;
    if (e.blockIndex != kHashDeleted && e.nameA == wanted.nameA && e.nameB == wanted.nameB && e.locale == 0 &&
        e.platform == 0)
      return e.blockIndex;
    i = (i + 1) & mask;
  } while (i != start);
  return kHashEmpty;
}

}  // namespace

BuiltArchive Build(const ArchiveRecipe& recipe) {
  BuiltArchive out;
  const uint32_t headerSize = recipe.headerSize ? recipe.headerSize : DefaultHeaderSize(recipe.version);
  const uint32_t chunkSize = recipe.md5ChunkSize;

  // Leading bytes and user data.
  Bytes file = recipe.leading;
  file.resize(RoundUp(file.size(), kSearchStep), 0);
  uint64_t archiveStart = file.size();
  if (recipe.userData) {
    const Bytes& data = *recipe.userData;
    const uint64_t natural = RoundUp(12 + data.size(), kSearchStep);
    const uint32_t offset = recipe.userDataOffset.value_or(static_cast<uint32_t>(natural));
    // With MD5 chunks the engine's creator announces room for MD5s of the
    // area before the archive, but no layout says which bytes they cover or
    // who writes them; the builder writes none (`userDataSize` can announce
    // more).
    out.userDataPosition = file.size();
    Append32(file, kUserDataMagic);
    Append32(file, recipe.userDataSize.value_or(static_cast<uint32_t>(data.size())));
    Append32(file, offset);
    Append(file, data);
    // An offset that does not leave room for the data is a fault of the
    // recipe; the archive then goes where the data ends.
    archiveStart = out.userDataPosition + (offset >= 12 + data.size() ? offset : natural);
  }
  out.archiveStart = archiveStart;

  // The files, each at the end of what is written so far.
  Bytes arch(headerSize, 0);
  std::vector<EntryAttributes> attributes;
  const FileContext baseContext{recipe.sectorSize, 0, archiveStart, chunkSize, recipe.adjustedKey};
  auto place = [&](const std::string& name, const Bytes& data, uint32_t flags, const StoreOptions& store,
                   const std::function<void(BlockEntry&)>& patch) {
    PlacedFile placed;
    placed.name = name;
    placed.blockIndex = static_cast<uint32_t>(out.files.size());
    FileContext context = baseContext;
    context.dataPosition = data.empty() ? 0 : arch.size();  // as the writer leaves empty files
    placed.stored = StoreFile(name, data, flags, store, context);
    Append(arch, placed.stored.stored);
    Append(arch, placed.stored.md5List);
    placed.block = {context.dataPosition, placed.stored.stored.size(), data.size(), flags};
    if (patch) patch(placed.block);
    out.files.push_back(std::move(placed));
  };
  for (const FileRecipe& f : recipe.files) {
    place(f.name, f.data, f.flags, f.store, f.patchBlock);
    attributes.push_back(AttributesOf(f));
  }

  // "(listfile)": the listed names sorted without regard to ASCII case, equal
  // names by block index, each followed by CR LF.
  std::vector<std::pair<std::string, uint32_t>> listed;
  for (size_t i = 0; i < recipe.files.size(); ++i)
    if (recipe.files[i].listed && recipe.files[i].hashEntry) listed.emplace_back(recipe.files[i].name, uint32_t(i));
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    const int c = CompareNoCase(a.first, b.first);
    return c < 0 || (c == 0 && a.second < b.second);
  });
  Bytes listText;
  for (const auto& [name, index] : listed) {
    listText.insert(listText.end(), name.begin(), name.end());
    listText.push_back('\r');
    listText.push_back('\n');
  }
  if (recipe.listFileText) listText = *recipe.listFileText;
  if (recipe.listFile) {
    FileRecipe internal{.name = kListFileName, .data = listText};
    place(internal.name, listText, recipe.listFileFlags, {}, nullptr);
    attributes.push_back(AttributesOf(internal));
  }
  if (recipe.attributes) {
    const Bytes attributeBytes = recipe.attributesBytes.value_or(AttributesFile(attributes, recipe.attributeArrays));
    if (!attributeBytes.empty()) place(kAttributesName, attributeBytes, recipe.attributesFlags, {}, nullptr);
  }

  // Hash table: explicit slots first, then one entry per named file.
  const uint32_t blockCount = static_cast<uint32_t>(out.files.size());
  const uint32_t hashCount = recipe.hashTableSize ? recipe.hashTableSize : HashTableSizeFor(blockCount);
  std::vector<HashEntry> hashTable(hashCount, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashEmpty});
  for (const HashSlot& s : recipe.hashSlots) hashTable[s.slot & (hashCount - 1)] = s.entry;
  for (size_t i = 0; i < out.files.size(); ++i) {
    PlacedFile& placed = out.files[i];
    const FileRecipe* f = i < recipe.files.size() ? &recipe.files[i] : nullptr;
    if (f && !f->hashEntry) continue;
    const uint32_t start = StartSlot(placed.name, hashCount);
    for (uint32_t probe = 0; probe < hashCount; ++probe) {
      const uint32_t slot = (start + probe) & (hashCount - 1);
      if (hashTable[slot].blockIndex != kHashEmpty) continue;
      hashTable[slot] = HashEntryFor(placed.name, placed.blockIndex, f ? f->locale : 0, f ? f->platform : 0);
      placed.hashIndex = slot;
      break;
    }
  }

  std::vector<BlockEntry> blockTable;
  for (const PlacedFile& placed : out.files) blockTable.push_back(placed.block);

  // Extended tables, from the names as the list file gives them and then
  // the internal files, each with the block a neutral lookup finds. A name
  // listed twice (one name in several locales) goes in once: the engine's
  // conversion would refuse the second insertion, cannot widen a 64-bit key,
  // and would then write no extended hash table at all.
  Header h;
  if (recipe.extendedTables) {
    std::vector<std::pair<std::string, uint32_t>> names;
    for (const std::string& name : ParseListFileLines(listText)) names.emplace_back(name, 0);
    for (const char* special : {kSignatureName, kListFileName, kAttributesName})
      if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return n.first == special; }))
        names.emplace_back(special, 0);
    std::vector<std::pair<std::string, uint32_t>> found;
    for (auto& [name, block] : names)
      if ((block = NeutralLookup(hashTable, name)) != kHashEmpty) found.emplace_back(name, block);
    const HetBuild het = BuildHetData(found, blockCount);
    const Bytes hetStored =
        WrapExtendedTable(kHetMagic, het.data, recipe.compressTables, System_KVLEncrypt::kHashTableKey);
    const Bytes betStored = WrapExtendedTable(kBetMagic, BuildBetData(blockTable, het.hashChecks, recipe.betOpenFlags),
                                              recipe.compressTables, System_KVLEncrypt::kBlockTableKey);
    h.hetPosition = arch.size();
    h.hetSize = hetStored.size();
    h.hetMd5 = Md5(hetStored.data(), hetStored.size());
    Append(arch, hetStored);
    // The writer puts MD5 lists behind the extended tables, which the loader
    // never reads (it checks the header's digest of the whole table).
    Append(arch, Md5List(hetStored.data(), hetStored.size(), chunkSize));
    h.betPosition = arch.size();
    h.betSize = betStored.size();
    h.betMd5 = Md5(betStored.data(), betStored.size());
    Append(arch, betStored);
    Append(arch, Md5List(betStored.data(), betStored.size(), chunkSize));
  }

  // Classic tables.
  if (recipe.patchHashTable) recipe.patchHashTable(hashTable);
  if (recipe.patchBlockTable) recipe.patchBlockTable(blockTable);
  Bytes hashPlain(16 * hashTable.size());
  for (size_t i = 0; i < hashTable.size(); ++i) PutHashEntry(hashPlain.data() + 16 * i, hashTable[i]);
  Bytes blockPlain(16 * blockTable.size());
  bool needsHighWords = false;
  for (size_t i = 0; i < blockTable.size(); ++i) {
    PutBlockEntry(blockPlain.data() + 16 * i, blockTable[i]);
    needsHighWords |= (blockTable[i].position >> 32) != 0;
  }
  const Bytes hashStored = StoreTable(hashPlain, recipe.compressTables, System_KVLEncrypt::kHashTableKey);
  const Bytes blockStored = StoreTable(blockPlain, recipe.compressTables, System_KVLEncrypt::kBlockTableKey);
  const uint64_t hashAt = arch.size();
  Append(arch, hashStored);
  const uint64_t blockAt = arch.size();
  Append(arch, blockStored);
  uint64_t hiBlockAt = 0;
  Bytes hiBlock;
  if (recipe.version >= 1 && (recipe.hiBlockTable || needsHighWords)) {
    std::vector<uint16_t> high;
    for (const BlockEntry& b : blockTable) high.push_back(static_cast<uint16_t>(b.position >> 32));
    if (recipe.patchHiBlockTable) recipe.patchHiBlockTable(high);
    hiBlock.resize(2 * high.size());
    for (size_t i = 0; i < high.size(); ++i) Put16(hiBlock.data() + 2 * i, high[i]);
    hiBlockAt = arch.size();
    Append(arch, hiBlock);
  }
  const uint64_t end = arch.size();

  // Header.
  h.headerSize = headerSize;
  h.archiveSize32 = static_cast<uint32_t>(end);
  h.version = recipe.version;
  h.sectorShift = SectorShift(recipe.sectorSize);
  h.hashTablePosition = static_cast<uint32_t>(hashAt);
  h.hashTablePositionHigh = static_cast<uint16_t>(hashAt >> 32);
  h.blockTablePosition = static_cast<uint32_t>(blockAt);
  h.blockTablePositionHigh = static_cast<uint16_t>(blockAt >> 32);
  h.hashCount = hashCount;
  h.blockCount = static_cast<uint32_t>(blockTable.size());
  h.hiBlockPosition = hiBlockAt;
  h.archiveSize64 = end;
  h.hashTableSize = hashStored.size();
  h.blockTableSize = blockStored.size();
  h.hiBlockSize = hiBlock.size();
  h.md5ChunkSize = chunkSize;
  h.hashTableMd5 = Md5(hashStored.data(), hashStored.size());
  h.blockTableMd5 = Md5(blockStored.data(), blockStored.size());
  if (hiBlockAt) h.hiBlockMd5 = Md5(hiBlock.data(), hiBlock.size());
  h.headerMd5 = HeaderDigest(h);
  if (recipe.patchHeader) {
    recipe.patchHeader(h);
    if (recipe.refreshHeaderMd5) h.headerMd5 = HeaderDigest(h);
  }
  Bytes headerBytes = SerializeHeader(h);
  headerBytes.resize(headerSize, 0);
  std::copy(headerBytes.begin(), headerBytes.end(), arch.begin());

  file.resize(std::max<uint64_t>(file.size(), archiveStart), 0);
  file.resize(archiveStart);
  Append(file, arch);
  if (recipe.patchFile) recipe.patchFile(file);

  out.bytes = std::move(file);
  out.header = h;
  out.hashTable = std::move(hashTable);
  out.blockTable = std::move(blockTable);
  out.hashTableAt = archiveStart + hashAt;
  out.hashTableStored = hashStored.size();
  out.blockTableAt = archiveStart + blockAt;
  out.blockTableStored = blockStored.size();
  out.hiBlockTableAt = hiBlockAt ? archiveStart + hiBlockAt : 0;
  out.hetAt = h.hetPosition ? archiveStart + h.hetPosition : 0;
  out.hetStored = h.hetSize;
  out.betAt = h.betPosition ? archiveStart + h.betPosition : 0;
  out.betStored = h.betSize;
  out.archiveEnd = archiveStart + end;
  return out;
}

const PlacedFile* BuiltArchive::Find(std::string_view name, uint16_t locale, uint8_t platform) const {
  for (const PlacedFile& f : files) {
    if (f.name != name || f.hashIndex == kHashEmpty) continue;
    const HashEntry& e = hashTable[f.hashIndex];
    if (e.locale == locale && e.platform == platform) return &f;
  }
  return nullptr;
}

Bytes Concatenate(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.resize(RoundUp(out.size(), kSearchStep), 0);
    Append(out, part);
  }
  return out;
}

}  // namespace KarvelFixtures
