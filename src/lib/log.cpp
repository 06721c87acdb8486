#include "lib/log.h"

#include <unistd.h>

#include <string>

#include "lib/file_io.h"

namespace velmora {

namespace {
// One write of the whole line (retried on EINTR and short writes), so lines
// from several threads do not interleave; a failure is dropped.
void write_line(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)files::write_all(fd, text);
}
}  // namespace

void log_line(std::string_view line) { write_line(2, line); }
void out_line(std::string_view line) { write_line(1, line); }

}  // namespace velmora
