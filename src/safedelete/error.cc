#include "safedelete/error.h"

#include <cstring>

namespace klimora::safedelete {

Error errno_error(int code, const std::string& path) {
  return Error::system(code, std::string(std::strerror(code)) + ": '" + path + "'");
}

}  // namespace klimora::safedelete
