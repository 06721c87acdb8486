/*
 * Checks a zip archive and unpacks its top folder with libzip. extract_archive goes in fixed
 * steps: open the file, find the top folder, check every entry, and only then make `dest` and
 * write the marked entries, so an archive refused by the checks leaves nothing on disk. The byte
 * cap comes from the archive's real size and is applied twice, to the declared sizes and to the
 * bytes that come out. read_top_folder stops after the second step.
 */
#include "room_share/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "room/file_io.h"
#include "room_share/zip_error_text.h"

namespace velmora::room_share {

namespace fs = std::filesystem;

uint64_t ExtractLimits::unpacked_cap(uint64_t archive_bytes) const {
  // With the defaults an archive of 100 KiB may unpack to 64 MiB (the floor), one of 10 MiB to
  // 1000 MiB and one of 100 MiB to 8 GiB (the ceiling). The division tests for overflow before
  // multiplying, and its max() keeps a ratio of 0 from dividing by zero.
  uint64_t scaled = archive_bytes > UINT64_MAX / std::max<uint64_t>(max_ratio, 1) ? UINT64_MAX : archive_bytes * max_ratio;
  return std::min(max_unpacked_bytes, std::max(min_unpacked_cap, scaled));
}

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const {
    if (f) zip_fclose(f);
  }
};

struct Opened {
  ZipPtr zip;
  uint64_t archive_bytes = 0;
};

// The stat comes first so that only a regular file within the limit reaches libzip. The size goes
// along with the handle because unpacked_cap needs it.
Result<Opened> open_archive(const fs::path& archive, const ExtractLimits& limits) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) return fail("打开 zip 失败: " + room::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("打开 zip 失败: 不是普通文件");
  if (static_cast<uint64_t>(st.st_size) > limits.max_archive_bytes) return fail("打开 zip 失败: 压缩包过大");
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) return fail("打开 zip 失败: " + zip_code_text(err));
  return Opened{ZipPtr(z), static_cast<uint64_t>(st.st_size)};
}

Result<std::string> find_top(zip_t* z) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n <= 0) return fail("空压缩包");
  for (zip_int64_t i = 0; i < n; ++i) {
    // The same name flag as in check_directory, so that both get the same text when an entry is
    // compared with `top`.
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!name) return fail("读 zip 项失败: " + zip_reason_text(zip_get_error(z)));
    std::string_view sv(name);
    std::string_view first = sv.substr(0, sv.find('/'));
    if (!first.empty()) return std::string(first);
  }
  return fail("空压缩包");
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", which check_name then refuses. The result has
// at least one element, so front() is valid. The views point into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

struct Entry {
  zip_uint64_t index = 0;
  std::string path;  // without a trailing "/"
  bool dir = false;
  uint64_t size = 0;
  bool write = false;  // inside the top folder and not a dot-entry
};

Status refuse(const std::string& why) { return fail("解压失败: " + why); }

// Checks one name; fills `e` (path, dir).
Status check_name(std::string_view name, Entry& e) {
  if (name.empty()) return refuse("空文件名");
  if (name.find('\\') != std::string_view::npos) return refuse("文件名含反斜杠：" + std::string(name));
  if (name.front() == '/') return refuse("绝对路径：" + std::string(name));
  // A trailing "/" marks a folder, and just one is cut: "a/b/" becomes the folder "a/b", while
  // "a//" keeps an empty piece and is refused below.
  e.dir = name.back() == '/';
  std::string_view body = e.dir ? name.substr(0, name.size() - 1) : name;
  auto parts = components(body);
  if (is_drive(parts.front())) return refuse("含盘符：" + std::string(name));
  for (std::string_view c : parts)
    if (c.empty() || c == "." || c == "..") return refuse("路径段非法：" + std::string(name));
  e.path = std::string(body);
  return {};
}

Status check_directory(zip_t* z, const std::string& top, uint64_t cap, const ExtractLimits& limits,
                       std::vector<Entry>& out) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) return refuse(zip_reason_text(zip_get_error(z)));
  if (static_cast<uint64_t>(n) > limits.max_entries) return refuse("项数过多（" + std::to_string(n) + "）");
  std::set<std::string> files, dirs;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return refuse(zip_reason_text(zip_get_error(z)));
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    if (Status s = check_name(st.name, e); !s) return s;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return refuse("不支持加密项：" + e.path);
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
      return refuse("不支持的压缩方法：" + e.path);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, e.index, 0, &opsys, &attr) != 0) return refuse(zip_reason_text(zip_get_error(z)));
    if (opsys == ZIP_OPSYS_UNIX) {
      // The high 16 bits hold the Unix mode. A link (type 0120000) is refused; type 0 means none
      // was recorded, and the name's ending alone decides.
      const unsigned type = (attr >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return refuse("不支持链接或特殊文件：" + e.path);
      if ((type == S_IFDIR && !e.dir) || (type == S_IFREG && e.dir)) return refuse("项类型不一致：" + e.path);
    }
    // An undeclared size counts as 0, so write_entry refuses the entry if any byte comes out.
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (e.dir && e.size != 0) return refuse("目录项带数据：" + e.path);
    // Testing e.size alone first keeps the sum within twice the cap, so with the 8 GiB default it
    // can't wrap around.
    if (e.size > cap || total + e.size > cap) return refuse("解压后过大");
    total += e.size;
    // Duplicates, also a file and a folder (explicit or implied) of one name.
    auto parts = components(e.path);
    std::string prefix;
    // "room/a/b.txt" records the folders "room" and "room/a". A file of either name is caught here
    // if it came earlier, and by the `dirs` test below if it comes later.
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      prefix += (k ? "/" : "") + std::string(parts[k]);
      if (files.count(prefix)) return refuse("同名文件与目录：" + prefix);
      dirs.insert(prefix);
    }
    if (e.dir) {
      if (files.count(e.path)) return refuse("同名文件与目录：" + e.path);
      // A folder may be in `dirs` only because a file below it came first, which is allowed. A
      // second folder entry, looked up in `out`, is the duplicate.
      if (!dirs.insert(e.path).second && std::any_of(out.begin(), out.end(), [&](const Entry& o) { return o.dir && o.path == e.path; }))
        return refuse("重复项：" + e.path);
    } else {
      if (dirs.count(e.path)) return refuse("同名文件与目录：" + e.path);
      if (!files.insert(e.path).second) return refuse("重复项：" + e.path);
    }
    // What is written: the top folder's tree without dot-entries, but its .state.json.
    if (parts.front() == top) {
      bool dot = false;
      // Starts at 1, as the top folder's own name may begin with a dot.
      for (size_t k = 1; k < parts.size(); ++k)
        if (parts[k].front() == '.') dot = true;
      if (dot && parts.size() == 2 && parts[1] == ".state.json" && !e.dir) dot = false;
      e.write = !dot;
    }
    // The views in `parts` point into e.path, so they must not be used after this move.
    out.push_back(std::move(e));
  }
  return {};
}

// Accepts a level that exists, since files of one folder come through here again and again. lstat
// doesn't follow links, so only a real folder passes.
Status make_dirs(const fs::path& dest, const std::string& rel) {
  fs::path p = dest;
  for (std::string_view c : components(rel)) {
    p /= std::string(c);
    if (::mkdir(p.c_str(), 0755) != 0) {
      if (errno != EEXIST) return refuse(room::name_error_text(p, errno));
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("同名文件与目录：" + rel);
    }
  }
  return {};
}

Status write_entry(zip_t* z, const Entry& e, const fs::path& dest, uint64_t cap, uint64_t& total) {
  const size_t slash = e.path.rfind('/');
  // An archive need not have entries for its folders, so the parents are made from the file's own
  // path.
  if (slash != std::string::npos)
    if (Status s = make_dirs(dest, e.path.substr(0, slash)); !s) return s;
  const fs::path target = dest / e.path;
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, e.index, 0));
  if (!in) return refuse(e.path + ": " + zip_reason_text(zip_get_error(z)));
  // O_EXCL refuses an existing target, for example where the file system takes "A.txt" and "a.txt"
  // for one name.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return refuse(e.path + ": " + room::name_error_text(target, errno));
  std::vector<char> buf(1 << 16);
  uint64_t written = 0;
  Status result;
  while (true) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) {
      result = refuse(e.path + ": " + zip_reason_text(zip_file_get_error(in.get())));
      break;
    }
    if (n == 0) break;
    // Counted before writing, so a block that goes past the declared length or the cap isn't
    // written. `total` runs on over all entries.
    written += static_cast<uint64_t>(n);
    total += static_cast<uint64_t>(n);
    if (written > e.size) {
      result = refuse("数据超出声明长度：" + e.path);
      break;
    }
    if (total > cap) {
      result = refuse("解压后过大");
      break;
    }
    size_t off = 0;
    // write may take part of the block or be interrupted, so the loop goes on from `off`. Its
    // break leaves this loop only; the test of `result` after it ends the outer one.
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = refuse(e.path + ": " + room::os_error_text(errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!result) break;
  }
  if (result && written != e.size) result = refuse("数据短于声明长度：" + e.path);
  // The descriptor is closed whatever happened, but a close error is told only when nothing failed
  // before it.
  if (::close(fd) != 0 && result) result = refuse(e.path + ": " + room::os_error_text(errno));
  return result;
}

}  // namespace

Result<ExtractedArchive> read_top_folder(const fs::path& archive, const ExtractLimits& limits) {
  auto opened = open_archive(archive, limits);
  if (!opened) return fail(opened.error());
  auto top = find_top(opened->zip.get());
  if (!top) return fail(top.error());
  return ExtractedArchive{*top};
}

Result<ExtractedArchive> extract_archive(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits) {
  auto opened = open_archive(archive, limits);
  if (!opened) return fail(opened.error());
  zip_t* z = opened->zip.get();
  auto top = find_top(z);
  if (!top) return fail(top.error());
  const uint64_t cap = limits.unpacked_cap(opened->archive_bytes);
  std::vector<Entry> entries;
  if (Status s = check_directory(z, *top, cap, limits, entries); !s) return fail(s.error());
  // mkdir fails on an existing `dest`, so the tree never mixes with older files.
  if (::mkdir(dest.c_str(), 0700) != 0) return fail("解压失败: " + room::os_error_text(errno));
  uint64_t total = 0;
  for (const Entry& e : entries) {
    if (!e.write) continue;
    if (e.dir) {
      if (Status s = make_dirs(dest, e.path); !s) return fail(s.error());
    } else if (Status s = write_entry(z, e, dest, cap, total); !s) {
      return fail(s.error());
    }
  }
  return ExtractedArchive{*top};
}

}  // namespace velmora::room_share
