// Static files of the admin server, served from a directory.
#pragma once

#include <cstddef>
#include <string>

#include "client/admin/message.h"

namespace brindlow::admin {

class StaticFiles {
 public:
  // An empty root is the built-in set: the program carries no files, so every lookup
  // is "not found".
  // Files up to in_memory_bytes are read into the answer's body (and may be
  // compressed); larger ones are sent from the open file in pieces.
  explicit StaticFiles(std::string root, std::size_t in_memory_bytes = 1u << 20, bool list_directories = false);

  // The answer for a path below the root ("css/a.css", "" for the root itself; still
  // percent-encoded). ".." never leaves the root, nor does a symbolic link; a
  // directory is served by its index.html (or, when listing is on and it has none, by
  // a list of its entries), and asked for without a trailing slash it is redirected
  // to one.
  AdminResponse Serve(const std::string& raw_path) const;

 private:
  std::string root_;
  std::size_t in_memory_bytes_;
  bool list_directories_;
};

// The Content-Type for a file name, by extension.
std::string ContentTypeFor(const std::string& name);

}  // namespace brindlow::admin
