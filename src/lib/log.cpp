#include "lib/log.h"

#include <unistd.h>

#include <string>

namespace velmora {

namespace {
void write_all(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void log_line(std::string_view line) { write_all(2, line); }
void out_line(std::string_view line) { write_all(1, line); }

}  // namespace velmora
