# Inlines the remote page's style and scripts into one document:
#   cmake -DWEB_DIR=<web> -DOUT=<file> -P inline_page.cmake
# index.html names style.css with one <link> and the scripts with <script src>;
# each is replaced by the file's text inside <style> or <script>.
file(READ ${WEB_DIR}/index.html page)
file(READ ${WEB_DIR}/style.css css)
string(REPLACE "<link rel=\"stylesheet\" href=\"style.css\">" "<style>\n${css}</style>" page "${page}")
foreach(js logic.js page.js)
  file(READ ${WEB_DIR}/${js} text)
  string(FIND "${text}" "</script" bad)
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "${js} contains </script")
  endif()
  string(REPLACE "<script src=\"${js}\"></script>" "<script>\n${text}</script>" page "${page}")
endforeach()
string(FIND "${page}" " src=\"" left)
string(FIND "${page}" " href=\"" left2)
if(NOT left EQUAL -1 OR NOT left2 EQUAL -1)
  message(FATAL_ERROR "the remote page still names an external file")
endif()
file(WRITE ${OUT}.tmp "${page}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
