// stuffpack: make, list, unpack and check the show's asset archive "stuff.dat".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "check_dir.h"
#include "grouped.h"
#include "show_folder.h"
#include "stuffpack_archive.h"
#include "text_utf8.h"

namespace {

// The help texts are printed with fputs or through a %s, not as a format, so a percent sign in
// them needs no doubling.
const char kHelp[] =
    "usage: stuffpack COMMAND ...\n"
    "\n"
    "Makes, lists, unpacks and checks the show's asset archive (stuff.dat).\n"
    "\n"
    "  stuffpack create ARCHIVE FILE...           pack files in order (NAME=FILE to name one)\n"
    "  stuffpack create ARCHIVE --from DIR        pack the eight assets in DIR\n"
    "  stuffpack text UTF8FILE [-o FILE] [--glyphs FAN] ...  results text from UTF-8\n"
    "  stuffpack list ARCHIVE [--json]            name, offset and size of every entry\n"
    "  stuffpack extract ARCHIVE [NAME...|--all] [-C DIR]  unpack entries into DIR\n"
    "  stuffpack check ARCHIVE                    is the archive sound?\n"
    "  stuffpack check DIR                        would the show start in this folder?\n"
    "\n"
    "`stuffpack COMMAND --help` tells more; `stuffpack --version` says the version.\n"
    "Exit status 0 on success, 1 when something is wrong (a damaged archive, a failed\n"
    "check), 2 on a usage error.\n";

const char kCreateHelp[] =
    "usage: stuffpack create ARCHIVE [--keep-duplicates] FILE...\n"
    "       stuffpack create ARCHIVE --from DIR\n"
    "\n"
    "--from DIR packs the eight assets of a show from the folder DIR (usually data/):\n"
    "lmvend.jpg, kobu.jpg, nax.jpg, font.bmp, font.bmp.fan, lmv26.txt, lmvend.mp3 and\n"
    "bass.dll, in that order; all eight must be there.\n"
    "\n"
    "Packs the files into ARCHIVE: \"DATA\", the entry count, one 32-byte directory\n"
    "entry per file (name, offset, size), then the files' bytes in the order given.\n"
    "An asset's name is the file's base name, or NAME when given as NAME=FILE.\n"
    "Names are at most 23 characters with no folder part; two names that differ only\n"
    "in the case of ASCII letters are the same name to the show and are refused, unless\n"
    "--keep-duplicates is given: then both are packed in the order given, and the show\n"
    "reads the first (the first wins), as in an archive extracted with --all.\n"
    "A file that is an archive itself (an old stuff.dat in data/) is refused.\n"
    "The same files give the same archive byte for byte. The archive is written to a\n"
    "temporary file next to it and renamed, so a failed run leaves no half archive.\n";

const char kListHelp[] =
    "usage: stuffpack list ARCHIVE [--json]\n"
    "\n"
    "Prints every directory entry: name, offset and size in bytes, in directory order.\n"
    "--json prints a JSON array of {\"name\", \"offset\", \"size\", \"reached\"} objects;\n"
    "\"reached\" is false for an entry hidden by an earlier one of the same name.\n"
    "A damaged archive: what can be read is listed, the damage reported, status 1.\n";

// The promises made here are kept in several places: extract_files lists differing files before
// writing, shadowed_file_name names the hidden ones, and command_extract refuses bad names and
// outside data. A change to one of them belongs in this text too.
const char kExtractHelp[] =
    "usage: stuffpack extract ARCHIVE [NAME...] [-C DIR] [--force]\n"
    "       stuffpack extract ARCHIVE --all [-C DIR] [--force]\n"
    "\n"
    "Writes the named assets (all, when no NAME is given) as files into DIR (default:\n"
    "the current folder; made when missing). Names match as the show matches them,\n"
    "without regard to the case of ASCII letters, and the first entry of a name wins.\n"
    "Nothing is written outside DIR: an entry whose name has a folder part, is empty,\n"
    "\".\" or \"..\" is refused, as is an entry whose data lies outside the archive.\n"
    "A file in DIR that differs from the entry it would be replaced by (an edited\n"
    "asset in data/) is kept: such files are listed and nothing at all is written,\n"
    "unless --force is given. Files equal to their entry are left as they are.\n"
    "--all writes the entries the show never reaches too (hidden by an earlier one of\n"
    "the same name) as NAME.shadowed, and prints the `stuffpack create` command that\n"
    "packs every file again into the same entries in the same order.\n"
    "Status 1 when anything was refused or not found.\n";

const char kCheckHelp[] =
    "usage: stuffpack check ARCHIVE\n"
    "       stuffpack check DIR\n"
    "\n"
    "ARCHIVE: checks the magic \"DATA\", that the directory and every entry's data lie\n"
    "inside the file, that every name ends with a NUL within its 24 bytes, offsets\n"
    "below 2^31, and reports entries that an earlier one of the same name hides.\n"
    "\n"
    "DIR: checks a whole show folder as the show reads it: each of the eight assets\n"
    "(lmvend.jpg, kobu.jpg, nax.jpg, font.bmp, font.bmp.fan, lmv26.txt, lmvend.mp3,\n"
    "bass.dll) found by the show's own rules (stuff.dat first; the pictures, glyphs\n"
    "and text fall back to data/ when the archive lacks them, the tune and the\n"
    "library only when there is no stuff.dat), where each comes from, and that each\n"
    "passes the show's start-up checks: background 800 wide with at least 344 rows,\n"
    "closing pictures 128 wide with at least 128 rows, font image 256 wide, every glyph\n"
    "rectangle inside it, line height 1 to 128, the tune decodable, bass.dll a loadable\n"
    "library with the eight BASS_ entry points, and that the show can write sound.dll\n"
    "in DIR. Names results lines by their number in the file and warns of lines wider\n"
    "than the 416-pixel strip (their traces stay to the end of the show), of lines\n"
    "longer than 58 characters (which the show splits), of lines past the 1000th\n"
    "(which the show never shows), of characters without a glyph (tabs, control\n"
    "codes; UTF-8 or UTF-16: see `stuffpack text`), of CR LF line ends, of a text\n"
    "without its [EOF] line or with fewer empty lines in front than fill the band, of\n"
    "closing messages too wide for the screen or drawn over their pictures in the\n"
    "font, of a scroll slower than 5 or faster than about 120 pixels a second, and of\n"
    "files in data/ that differ from the copy in stuff.dat (the show uses the\n"
    "archive's). What goes wrong many times is told once per kind, with a count.\n"
    "Status 0 when the show would start, 1 otherwise.\n";

// Goes to stderr, while help that was asked for goes to stdout. The result is the exit status for
// a usage error, so a command can return this call directly.
int usage(const char* help, const std::string& message) {
  std::fprintf(stderr, "stuffpack: %s\n\n%s", message.c_str(), help);
  return 2;
}

// Starts after the command word. The commands here ask this before parsing anything, so --help
// wins wherever it stands, even among arguments that would otherwise be a usage error.
bool wants_help(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c >= 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);  // bytes above 127 as Latin-1
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Reads and parses an archive; false (with the damage printed) when it is damaged.
bool load_archive(const std::string& path, StuffBytes& bytes, std::vector<StuffEntry>& entries) {
  std::string error;
  if (!stuffpack_read_file(path, bytes, error)) {
    std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
    // The caller may print the entries even after a failure, so they must not hold anything from
    // before.
    entries.clear();
    return false;
  }
  std::vector<std::string> problems;
  // Entries and problems are filled side by side: the entries stay filled when this function
  // returns false, which lets command_list print what could be read.
  stuffpack_parse(bytes, entries, problems);
  grouped_tell(problems, [&](const std::string& p) { std::fprintf(stderr, "stuffpack: %s: %s\n", path.c_str(), p.c_str()); });
  return problems.empty();
}

// A run that was killed left its temporary file; this run of the same target clears it.
void report_removed_leftovers(const std::string& target) {
  // Callers run this right before their own write to the same target, so a removal is reported
  // ahead of the result of the write.
  for (const StuffLeftover& l : stuffpack_remove_leftovers(target)) {
    std::printf("stuffpack: removed %s (%llu bytes), left over from a write of %s that was stopped\n",
                l.path.c_str(), static_cast<unsigned long long>(l.size), target.c_str());
  }
}

// A usage error answered with the one command that was probably meant, not the
// whole help.
int usage_hint(const std::string& message, const std::string& meant) {
  std::fprintf(stderr, "stuffpack: %s\nusage: %s\n(see stuffpack create --help)\n", message.c_str(), meant.c_str());
  return 2;
}

// An archive packed as an asset is an old stuff.dat swept up with data/*: the show
// never reads an archive inside an archive.
bool is_an_archive(const std::string& name, const StuffBytes& data) {
  // The name alone is enough to refuse, whatever the bytes are.
  if (archive_names_match(name.c_str(), kArchiveName)) return true;
  // The magic is the cheap test and sorts out ordinary assets. A file that has it is parsed as
  // well, and counts as an archive only when no problem turns up, so an asset that merely begins
  // with the same bytes can still be packed.
  if (!archive_has_magic(data.data(), data.size())) return false;
  std::vector<StuffEntry> entries;
  std::vector<std::string> problems;
  stuffpack_parse(data, entries, problems);
  return problems.empty();
}

// Both ways of calling are turned into one list of FILE or NAME=FILE words. All files are then
// read into memory and the archive is built there, and only after that is the target touched, so a
// bad input leaves an existing archive as it was.
int command_create(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kCreateHelp, stdout);
    return 0;
  }
  std::vector<std::string> args;
  bool keep_duplicates = false;
  // The flag is taken out wherever it stands, so that afterwards args[0] is the archive and
  // args[1] either --from or the first file.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep-duplicates") == 0) {
      keep_duplicates = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) return usage(kCreateHelp, "create needs an archive name");
  // Tested ahead of the option check below, which would call --from unknown. The hint repeats the
  // folder when one was given and otherwise proposes kDataFolder.
  if (args[0] == "--from") {
    return usage_hint("create needs the archive's name before --from",
                      std::string("stuffpack create ") + kArchiveName + " --from " +
                          (args.size() > 1 ? args[1] : std::string(kDataFolder)));
  }
  // A lone "-" has size 1 and passes as a name. A file whose name starts with a dash can be given
  // as ./-name.
  if (args[0].size() > 1 && args[0][0] == '-') return usage(kCreateHelp, "unknown option " + args[0]);
  std::string archive = args[0];
  std::vector<StuffAsset> assets;
  std::vector<std::string> files;
  if (args.size() > 1 && args[1] == "--from") {
    // Exactly three words: the archive, --from and the folder.
    if (args.size() != 3) return usage(kCreateHelp, "--from takes one folder and nothing after it");
    const std::string dir = args[2];
    std::string missing;
    std::error_code ec;
    // Goes on after the first absent file so that one message can name them all.
    for (const char* name : kShowAssetNames) {
      const std::string file = dir + "/" + name;
      if (!std::filesystem::is_regular_file(file, ec)) missing += std::string(missing.empty() ? "" : ", ") + name;
      // Naming the asset explicitly keeps an '=' in the folder's name harmless: for the folder a=b
      // this gives nax.jpg=a=b/nax.jpg, which the split below cuts at the first '='.
      files.push_back(std::string(name) + "=" + file);
    }
    if (!missing.empty()) {
      std::fprintf(stderr,
                   "stuffpack: %s lacks %s; a show needs all eight assets (give the files one by one "
                   "to pack fewer); %s not written\n",
                   dir.c_str(), missing.c_str(), archive.c_str());
      return 1;
    }
  } else {
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::error_code ec;
      if (args[i].size() > 1 && args[i][0] == '-') return usage(kCreateHelp, "unknown option " + args[i]);
      // Reading a folder as a file would only fail later, and with a vaguer message. What was
      // meant is clear enough here to give the whole command.
      if (std::filesystem::is_directory(args[i], ec)) {
        return usage_hint(args[i] + " is a folder; to pack the show's assets in it",
                          "stuffpack create " + archive + " --from " + args[i]);
      }
      files.push_back(args[i]);
    }
  }
  for (const std::string& arg : files) {
    std::string name, file = arg;
    // Only the first '=' can divide, and only with a non-empty part without a slash before it. So
    // nax.jpg=old/n.jpg packs old/n.jpg as nax.jpg, while ./a=b.jpg remains a path whose asset is
    // called a=b.jpg. That prefix is the way to pack a file with '=' in its own name.
    std::size_t eq = arg.find('=');
    if (eq != std::string::npos && eq > 0 && arg.substr(0, eq).find('/') == std::string::npos) {
      name = arg.substr(0, eq);
      file = arg.substr(eq + 1);
    } else {
      name = std::filesystem::path(arg).filename().string();
    }
    StuffAsset asset{name, {}};
    std::string error;
    if (!stuffpack_read_file(file, asset.data, error)) {
      std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
      return 1;
    }
    if (is_an_archive(name, asset.data)) {
      std::fprintf(stderr,
                   "stuffpack: %s is an asset archive itself (an old %s?), not an asset; leave it out; %s "
                   "not written\n",
                   file.c_str(), kArchiveName, archive.c_str());
      return 1;
    }
    // Moved, since the asset carries the file's whole contents.
    assets.push_back(std::move(asset));
  }
  StuffBytes bytes;
  std::string error;
  const bool built = stuffpack_build(assets, bytes, error, keep_duplicates);
  // Waits until the build has succeeded: a run that is refused before this point writes nothing
  // and also removes nothing.
  if (built) report_removed_leftovers(archive);
  // The write is not tried after a failed build, so error holds the message of whichever step
  // failed.
  if (!built || !stuffpack_write_file(archive, bytes, error)) {
    std::fprintf(stderr, "stuffpack: %s; %s not written\n", error.c_str(), archive.c_str());
    return 1;
  }
  // Kept duplicates as the show will treat them.
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // Looks from the front and stops at the first match, so each duplicate is told once and
    // against the entry that wins. With one name at 0, 1 and 2, both 1 and 2 are reported as
    // having the name of entry 0.
    for (std::size_t j = 0; j < i; ++j) {
      if (!archive_names_match(assets[i].name.c_str(), assets[j].name.c_str())) continue;
      std::printf("stuffpack: entry %zu \"%s\" has the name of entry %zu \"%s\" to the show: the first wins, so "
                  "the show never reads entry %zu\n",
                  i, stuffpack_printable(assets[i].name).c_str(), j, stuffpack_printable(assets[j].name).c_str(), i);
      break;
    }
  }
  std::printf("stuffpack: wrote %s: %zu entries, %zu bytes\n", archive.c_str(), assets.size(), bytes.size());
  return 0;
}

// Lists in two forms from the same entries. The archive's state decides only the exit status, so
// damage does not stop the listing.
int command_list(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kListHelp, stdout);
    return 0;
  }
  std::string archive;
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage(kListHelp, "unknown option " + arg);
    } else if (archive.empty()) {
      // An empty string stands for "not given yet", here and in the check after the loop.
      archive = arg;
    } else {
      return usage(kListHelp, "list takes one archive");
    }
  }
  if (archive.empty()) return usage(kListHelp, "list needs an archive");
  StuffBytes bytes;
  std::vector<StuffEntry> entries;
  // Kept until the end: the problems have already gone to stderr, so stdout holds nothing but the
  // listing, which matters to a reader of the JSON.
  bool sound = load_archive(archive, bytes, entries);
  if (json) {
    std::printf("[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The comma comes before each object but the first, so none trails after the last. With no
      // entries, this and the line after the loop print [] on one line.
      std::printf("%s\n  {\"name\": %s, \"offset\": %u, \"size\": %u, \"reached\": %s}", i ? "," : "",
                  json_string(entries[i].name).c_str(), entries[i].offset, entries[i].size,
                  entries[i].reachable ? "true" : "false");
    }
    std::printf("%s]\n", entries.empty() ? "" : "\n");
  } else {
    for (const StuffEntry& e : entries) {
      // The plain listing passes names through stuffpack_printable, while the JSON form takes the
      // raw name and does its own escaping. The 24 columns leave a space after the longest name
      // create accepts, 23 characters.
      std::printf("%-24s %10u %10u%s\n", stuffpack_printable(e.name).c_str(), e.offset, e.size,
                  e.reachable ? "" : "  (hidden by an earlier entry)");
    }
  }
  return sound ? 0 : 1;
}

// One entry to write and where, and what stands there now.
enum class Standing { kNothing, kSame, kDiffers };
// entry points into the vector of entries in command_extract, which must neither grow nor go away
// while a plan is in use. The standing is filled in by extract_files, not when the plan is made.
struct ExtractFile {
  const StuffEntry* entry;
  std::string name;  // the file's name in the folder
  std::string path;
  Standing standing = Standing::kNothing;
};

// A regular file at path with other bytes is an edit that writing would lose. A link
// or anything else there is replaced, never written through, so it loses nothing.
Standing standing_at(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a regular file is not a regular file
  // here. The error_code form reports an absent path through its result instead of throwing.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return Standing::kNothing;
  StuffBytes existing;
  std::string ignored;
  // A file that cannot be read cannot be shown to be equal, so it counts as an edit and is kept
  // unless --force is given.
  if (!stuffpack_read_file(path, existing, ignored)) return Standing::kDiffers;
  // The sizes must be compared first: std::equal reads as many bytes from data as the existing
  // file has, and would run past the entry if that file were longer.
  return existing.size() == size && std::equal(existing.begin(), existing.end(), data) ? Standing::kSame
                                                                                       : Standing::kDiffers;
}

// Writes the planned files; when any would replace a file that differs and force is not
// given, lists those and writes none. False when nothing was written for that reason or
// a write failed.
bool extract_files(const std::string& archive, const StuffBytes& bytes, std::vector<ExtractFile>& plan,
                   bool force) {
  // This first pass only looks. The decision is made for the whole plan before the first write, so
  // one edited file among eight leaves the other seven unwritten too.
  std::size_t differing = 0;
  for (ExtractFile& f : plan) {
    // Offset and size are used unchecked here and in the write below. The caller must plan only
    // entries whose data lies inside the bytes, as command_extract does by testing inside.
    f.standing = standing_at(f.path, bytes.data() + f.entry->offset, f.entry->size);
    if (f.standing == Standing::kDiffers) ++differing;
  }
  if (differing > 0 && !force) {
    for (const ExtractFile& f : plan) {
      if (f.standing != Standing::kDiffers) continue;
      std::fprintf(stderr, "stuffpack: %s differs from the %s in %s\n", f.path.c_str(),
                   stuffpack_printable(f.entry->name).c_str(), archive.c_str());
    }
    std::fprintf(stderr,
                 "stuffpack: nothing written: %zu file%s would be replaced; give --force to replace %s with the "
                 "archive's, or -C another folder\n",
                 differing, differing == 1 ? "" : "s", differing == 1 ? "it" : "them");
    return false;
  }
  bool ok = true;
  for (const ExtractFile& f : plan) {
    // An equal file is not written again, so repeating an extraction leaves it untouched.
    if (f.standing == Standing::kSame) {
      std::printf("%s (unchanged)\n", stuffpack_printable(f.name).c_str());
      continue;
    }
    const std::uint8_t* data = bytes.data() + f.entry->offset;
    std::string error;
    report_removed_leftovers(f.path);
    if (!stuffpack_write_file(f.path, StuffBytes(data, data + f.entry->size), error)) {
      std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
      ok = false;
      // One failed write does not stop the others; the failure is carried in ok to the return
      // value.
      continue;
    }
    // A differing file gets this far only with force, so "(replaced)" marks exactly the edits that
    // were given up.
    std::printf("%s%s\n", stuffpack_printable(f.name).c_str(), f.standing == Standing::kDiffers ? " (replaced)" : "");
  }
  return ok;
}

// A hidden entry's file: its name and ".shadowed" (".shadowed-2", ... for further ones
// of that name), so that it stands beside the entry that hides it even where file
// names ignore case, and says what it is.
std::string shadowed_file_name(const StuffEntry& entry, const std::vector<ExtractFile>& plan) {
  // Counts hidden entries of this name already in the plan, so the caller must add each file
  // before asking for the next name. The first hidden nax.jpg finds 0 and becomes
  // nax.jpg.shadowed, the next finds 1 and becomes nax.jpg.shadowed-2.
  int earlier = 0;
  for (const ExtractFile& f : plan) {
    if (!f.entry->reachable && archive_names_match(f.entry->name.c_str(), entry.name.c_str())) ++earlier;
  }
  return entry.name + ".shadowed" + (earlier > 0 ? "-" + std::to_string(earlier + 1) : "");
}

// A word for a command line: as it is when the shell leaves it alone, else quoted.
std::string shell_word(const std::string& word) {
  // Only characters on this list go unquoted, so anything unexpected gets quotes. An empty word
  // needs them too, or it would vanish from the command line.
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789._-/=+,:@") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  // Nothing is special inside single quotes except the quote that ends them. It is written by
  // closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that packs the extracted files into the same entries in the same order.
void print_pack_again(const std::string& archive, const std::string& dir, const std::vector<ExtractFile>& plan) {
  bool duplicates = false;
  std::string files;
  for (const ExtractFile& f : plan) {
    // A hidden entry shares its name with an earlier one, and create refuses such a pair unless
    // told to keep duplicates.
    duplicates = duplicates || !f.entry->reachable;
    const std::string path = (dir == "." ? "" : dir + "/") + f.name;
    // A file that bears its entry's name needs no NAME=, because create takes the base name. A
    // hidden one does: nax.jpg=out/nax.jpg.shadowed puts the entry's own name back.
    files += " " + shell_word(f.name == f.entry->name ? path : f.entry->name + "=" + path);
  }
  std::printf("stuffpack: to pack them again as they were: stuffpack create %s%s%s\n", shell_word(archive).c_str(),
              duplicates ? " --keep-duplicates" : "", files.c_str());
}

// Runs in stages: parse the arguments, read the archive, choose entries, turn those that may be
// written into a plan, then hand the plan to extract_files. A refused or unknown entry sets the
// status to 1 but does not keep the rest from being extracted.
int command_extract(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kExtractHelp, stdout);
    return 0;
  }
  std::string archive, dir = ".";
  std::vector<std::string> names;
  bool force = false, all = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--force") {
      force = true;
    } else if (arg == "--all") {
      all = true;
    } else if (arg == "-C") {
      if (i + 1 >= argc) return usage(kExtractHelp, "-C needs a folder");
      // Steps over the folder too, so that it is not taken for the archive or a name in the next
      // round.
      dir = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage(kExtractHelp, "unknown option " + arg);
    } else if (archive.empty()) {
      archive = arg;
    } else {
      names.push_back(arg);
    }
  }
  if (archive.empty()) return usage(kExtractHelp, "extract needs an archive");
  if (all && !names.empty()) return usage(kExtractHelp, "--all extracts every entry; give no names with it");

  StuffBytes bytes;
  std::vector<StuffEntry> entries;
  std::string error;
  // Reads and parses here instead of through load_archive, because the number of problems is
  // needed below and a damaged archive is not the end of the run.
  if (!stuffpack_read_file(archive, bytes, error)) {
    std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> problems;
  stuffpack_parse(bytes, entries, problems);
  // A damaged archive still gives up what lies safely inside it, but reports the damage.
  grouped_tell(problems,
               [&](const std::string& p) { std::fprintf(stderr, "stuffpack: %s: %s\n", archive.c_str(), p.c_str()); });
  // Comes after the problems have been told, so the user has seen why. Without the magic, no entry
  // is extracted at all.
  if (!archive_has_magic(bytes.data(), bytes.size())) return 1;
  int status = problems.empty() ? 0 : 1;
  // With --all the hidden entries are written too: each made one problem, now answered.
  std::size_t hidden = 0;
  for (const StuffEntry& e : entries) hidden += e.reachable ? 0 : 1;
  // Equal counts mean that hidden entries were the only problems. With two hidden entries and two
  // problems the status becomes 0; a third problem keeps it at 1.
  if (all && problems.size() == hidden) status = 0;
  // Silent when names were given, since the user then chose what to extract, and with --all, which
  // leaves no hidden entry out.
  if (!all && hidden > 0 && names.empty()) {
    std::fprintf(stderr, "stuffpack: hidden entries are left out; --all writes them too, as NAME.shadowed\n");
  }

  // The entries to write: the ones asked for (first of each name), or every one the show
  // reaches, or with --all every one.
  std::vector<const StuffEntry*> chosen;
  if (names.empty()) {
    for (const StuffEntry& e : entries) {
      if (e.reachable || all) chosen.push_back(&e);
    }
  } else {
    for (const std::string& name : names) {
      const StuffEntry* found = nullptr;
      for (const StuffEntry& e : entries) {
        // The search goes in directory order and stops at the first match, the entry the show
        // would read for that name.
        if (archive_names_match(e.name.c_str(), name.c_str())) {
          found = &e;
          break;
        }
      }
      if (!found) {
        std::fprintf(stderr, "stuffpack: %s has no entry \"%s\"\n", archive.c_str(), stuffpack_printable(name).c_str());
        status = 1;
      } else {
        chosen.push_back(found);
      }
    }
  }

  std::error_code ec;
  // The error is not looked at: the test that follows answers for a folder just made, one that was
  // already there and one that could not be made.
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    std::fprintf(stderr, "stuffpack: cannot make the folder \"%s\"\n", dir.c_str());
    return 1;
  }
  std::vector<ExtractFile> plan;
  for (const StuffEntry* e : chosen) {
    // An empty text means the name is acceptable. This must be settled before the name is joined
    // to dir below, since a name with a folder part could lead out of it.
    std::string problem = stuffpack_name_problem(e->name);
    if (!problem.empty()) {
      std::fprintf(stderr, "stuffpack: refused to extract: %s\n", problem.c_str());
      status = 1;
      continue;
    }
    // Entries failing this must not reach the plan, because extract_files reads their bytes
    // without a further check.
    if (!e->inside) {
      std::fprintf(stderr, "stuffpack: refused to extract \"%s\": its data lies outside the archive\n",
                   stuffpack_printable(e->name).c_str());
      status = 1;
      continue;
    }
    // The plan is passed as far as it is filled, which is what numbers several hidden entries of
    // one name.
    const std::string file = e->reachable ? e->name : shadowed_file_name(*e, plan);
    plan.push_back({e, file, dir + "/" + file, Standing::kNothing});
  }
  // Edits that were kept and failed writes both end here, before a command is printed that would
  // name files not written.
  if (!extract_files(archive, bytes, plan, force)) return 1;
  if (all) print_pack_again(archive, dir, plan);
  return status;
}

int command_check(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kCheckHelp, stdout);
    return 0;
  }
  // The program, the command and one target make three; check has no options besides help.
  if (argc != 3) return usage(kCheckHelp, "check takes one archive or folder");
  std::string target = argv[2];
  std::error_code ec;
  // A folder is judged by the show's start-up rules, and that result is the exit status. Anything
  // else, even a path that does not exist, is treated as an archive, so the read below reports
  // what is wrong.
  if (std::filesystem::is_directory(target, ec)) return stuffpack_check_dir(target);
  // A killed create's file is worth naming whatever became of the archive.
  auto report_leftovers = [&] {
    // Check only names these files. Removing them is left to create and extract, which do it
    // through report_removed_leftovers.
    for (const StuffLeftover& l : stuffpack_leftovers(target)) {
      std::printf("stuffpack: %s\n", stuffpack_leftover_words(l, target).c_str());
    }
  };
  StuffBytes bytes;
  std::vector<StuffEntry> entries;
  if (!load_archive(target, bytes, entries)) {
    std::fprintf(stderr, "stuffpack: %s is damaged\n", target.c_str());
    report_leftovers();
    return 1;
  }
  std::printf("stuffpack: %s is sound: %zu entries, %zu bytes\n", target.c_str(), entries.size(), bytes.size());
  // Called on this path as well as the damaged one, and after the verdict in both. A leftover does
  // not change the exit status.
  report_leftovers();
  return 0;
}

}  // namespace

// The first argument picks the command, which gets argc and argv whole; the commands in this file
// therefore start reading at index 2. What a command returns becomes the exit status.
int main(int argc, char** argv) {
  descriptors_fill_standard();
  if (argc < 2) return usage(kHelp, "no command given");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("stuffpack %s\n", SHOW_VERSION);
    return 0;
  }
  if (command == "create") return command_create(argc, argv);
  if (command == "list") return command_list(argc, argv);
  if (command == "extract") return command_extract(argc, argv);
  if (command == "check") return command_check(argc, argv);
  if (command == "text") return stuffpack_text_command(argc, argv);
  return usage(kHelp, "unknown command " + command);
}
