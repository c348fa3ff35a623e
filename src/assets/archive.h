// Named assets: first the archive "stuff.dat", else the loose files in "data/".
#pragma once

#include <cstdint>
#include <cstdio>

// A read stream at the asset's first byte (the archive itself, opened afresh, when
// the asset lies in it), or null. The caller closes it.
std::FILE* open_asset(const char* name);

// As open_asset, and the asset's length through size_out: the entry's size in the
// archive, the file's length in data/. The archive stream goes on past its entry
// into whatever follows; a reader that must stop at its asset's end counts bytes.
std::FILE* open_asset_sized(const char* name, std::uint64_t* size_out);

// The asset's bytes in a new block from malloc (freed with free), or null; the
// size is stored through size_out when given. An empty asset gives a block of size 0.
void* load_asset(const char* name, std::uint32_t* size_out);

// Where the show's start-up finds an asset, by the asset rules (rules_asset_falls_back):
// in the archive (the entry's offset and size), in data/ (the file's size), or nowhere,
// with the reason recorded in the words the start-up prints. Reads none of its bytes.
enum class AssetFrom { kNowhere, kArchive, kFolder };
struct AssetPlace {
  AssetFrom from = AssetFrom::kNowhere;
  bool missing = false;  // nowhere because neither place holds it (not damage, not a FIFO)
  std::uint32_t offset = 0;
  std::uint64_t size = 0;
};
AssetPlace asset_find(const char* name);
