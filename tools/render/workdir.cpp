/*
 * Probes the current folder and, when the show cannot write to it, moves the process into a fresh
 * temporary folder holding symlinks back to the assets. Relative paths are resolved first, since
 * they would mean something else after the chdir, and the chdir comes after every other step that
 * can fail. The new folder's path stays in a file-level string, which workdir_remove reads and
 * clears.
 */
#include "workdir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "assets/archive_format.h"
#include "show_folder.h"

namespace {

std::string work_folder;  // empty when the show runs in its own folder
const char* const kLinks[] = {kArchiveName, kDataFolder};

// An empty path stays empty, and one that cannot be resolved stays as it was.
void absolute(std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (!ec) path = full.string();
}

}  // namespace

bool workdir_prepare(RenderOptions& options, std::string& error) {
  const std::string why = show_folder_unwritable(".");
  if (why.empty()) return true;

  absolute(options.frames_dir);
  absolute(options.log_path);
  absolute(options.video_path);
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    std::string full = tmp;
    absolute(full);
    setenv("TMPDIR", full.c_str(), 1);
  }

  std::error_code ec;
  const std::filesystem::path show = std::filesystem::current_path(ec);
  if (ec) {
    error = "cannot tell the current folder: " + ec.message();
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/show-render-run-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
  if (!mkdtemp(pattern.data())) {
    error = "the show cannot write " + std::string(kShowLibraryFile) + " here (" + why +
            "), and no working folder can be made in " + (tmp && *tmp ? tmp : "/tmp") + ": " +
            std::strerror(errno);
    return false;
  }
  work_folder = pattern;
  for (const char* name : kLinks) {
    std::filesystem::path target = show / name;
    // symlink_status does not follow links, so a dangling link still counts as present; an absent
    // name is skipped.
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
    std::filesystem::create_symlink(target, std::filesystem::path(work_folder) / name, ec);
    if (ec) {
      error = "cannot link " + target.string() + " into the working folder: " + ec.message();
      workdir_remove();
      return false;
    }
  }
  if (chdir(work_folder.c_str()) != 0) {
    // The message is built before the cleanup, whose calls may change errno.
    error = "cannot enter the working folder " + work_folder + ": " + std::strerror(errno);
    workdir_remove();
    return false;
  }
  std::fprintf(stderr, "show-render: the show cannot write %s in %s (%s); rendering it from %s\n",
               kShowLibraryFile, show.c_str(), why.c_str(), work_folder.c_str());
  return true;
}

void workdir_remove() {
  if (work_folder.empty()) return;
  // unlink removes the links themselves, not what they point to.
  for (const char* name : kLinks) unlink((work_folder + "/" + name).c_str());
  if (rmdir(work_folder.c_str()) != 0) {
    std::fprintf(stderr, "show-render: the working folder %s is left behind: %s\n", work_folder.c_str(),
                 std::strerror(errno));
  }
  work_folder.clear();
}
