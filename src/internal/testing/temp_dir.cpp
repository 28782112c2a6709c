/*
 * Creates a uniquely named directory with mkdtemp and deletes its tree on destruction.
 */
#include "internal/testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>

#include "internal/utils/error.h"

namespace lumo {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error(SysError("mkdtemp", tmpl, errno).message());
  }
  // mkdtemp has replaced the X's in tmpl in place.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lumo
